#include "shell/authority.hpp"

#include "common/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zx::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "ftp") return "21";
  return {};
}

// Boost.URL 1.81 reads a host that starts with a dotted quad ("127.0.0.1t8080",
// "1.2.3.4.evil.example") as that address followed by a path without its leading '/'. A
// URL with an authority has no such path, so one is a misread host: nothing matches it.
bool has_sound_path(std::string_view path) { return path.empty() || path.front() == '/'; }

// Labels are compared by characters, so that '?' stands for one character however many
// bytes it takes. When the pattern or the label is not valid UTF-8 both are compared byte
// by byte, bytes above 0x7F as values no character has (U+DC80 and up).
std::u32string characters(std::string_view text, bool by_bytes) {
  std::u32string out;
  out.reserve(text.size());
  if (by_bytes) {
    for (const char byte : text) {
      const auto value = static_cast<unsigned char>(byte);
      out.push_back(value < 0x80 ? value : 0xDC00 + value);
    }
    return out;
  }
  while (!text.empty()) {
    const auto c = next_utf8_char(text);
    out.push_back(c->first);
    text.remove_prefix(c->second);
  }
  return out;
}

// A piece of a pattern between stars: '?' stands for any one character.
bool piece_equals(std::u32string_view piece, std::u32string_view text) {
  if (piece.size() != text.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i)
    if (piece[i] != U'?' && piece[i] != text[i]) return false;
  return true;
}

// Where `piece` first matches in text[from..], or npos. Shift-and over the piece's
// positions: one pass over the text, ceil(piece/64) words of work per character.
std::size_t find_piece(std::u32string_view piece, std::u32string_view text, std::size_t from) {
  const std::size_t length = piece.size();
  if (length == 0) return from;
  const std::size_t words = (length + 63) / 64;
  using Mask = std::vector<std::uint64_t>;
  Mask any(words, 0);  // positions any character matches
  for (std::size_t i = 0; i < length; ++i)
    if (piece[i] == U'?') any[i / 64] |= std::uint64_t{1} << (i % 64);
  std::unordered_map<char32_t, Mask> masks;  // positions each character of the piece matches
  for (std::size_t i = 0; i < length; ++i) {
    if (piece[i] == U'?') continue;
    auto [entry, fresh] = masks.try_emplace(piece[i], any);
    entry->second[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  Mask state(words, 0);
  const std::uint64_t last_bit = std::uint64_t{1} << ((length - 1) % 64);
  for (std::size_t t = from; t < text.size(); ++t) {
    const auto found = masks.find(text[t]);
    const Mask& mask = found == masks.end() ? any : found->second;
    std::uint64_t carry = 1;  // a match may start at every character
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t next_carry = state[w] >> 63;
      state[w] = ((state[w] << 1) | carry) & mask[w];
      carry = next_carry;
    }
    if (state[words - 1] & last_bit) return t + 1 - length;
  }
  return std::u32string_view::npos;
}

// '*' matches any run of characters, '?' any one, everything else itself; a '*' in the
// text is an ordinary character. The pieces between stars are matched leftmost-first,
// which is enough: a piece found earlier never leaves less room for the ones after it.
bool glob_match(std::string_view pattern_bytes, std::string_view text_bytes) {
  const bool by_bytes = !is_valid_utf8(pattern_bytes) || !is_valid_utf8(text_bytes);
  const std::u32string pattern_chars = characters(pattern_bytes, by_bytes);
  const std::u32string text_chars = characters(text_bytes, by_bytes);
  const std::u32string_view pattern = pattern_chars;
  const std::u32string_view text = text_chars;
  const std::size_t first_star = pattern.find(U'*');
  if (first_star == std::u32string_view::npos) return piece_equals(pattern, text);
  const std::size_t last_star = pattern.rfind(U'*');
  const std::u32string_view head = pattern.substr(0, first_star);
  const std::u32string_view tail = pattern.substr(last_star + 1);
  if (text.size() < head.size() + tail.size()) return false;
  if (!piece_equals(head, text.substr(0, head.size()))) return false;
  if (!piece_equals(tail, text.substr(text.size() - tail.size()))) return false;

  const std::u32string_view middle_text = text.substr(0, text.size() - tail.size());
  std::size_t at = head.size();
  std::size_t piece_start = first_star + 1;
  while (piece_start <= last_star) {
    const std::size_t piece_end = pattern.find(U'*', piece_start);
    const std::u32string_view piece = pattern.substr(piece_start, piece_end - piece_start);
    const std::size_t found = find_piece(piece, middle_text, at);
    if (found == std::u32string_view::npos) return false;
    at = found + piece.size();
    piece_start = piece_end + 1;
  }
  return true;
}

}  // namespace

bool GlobPattern::matches(std::string_view text) const { return glob_match(pattern_, text); }

std::optional<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->has_query() || parsed->has_fragment() ||
      parsed->has_userinfo())
    return std::nullopt;
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = lower(parsed->scheme());
  pattern.host_ = lower(parsed->encoded_host());
  pattern.port_ = std::string(parsed->port());
  if (pattern.port_ == default_port(pattern.scheme_)) pattern.port_.clear();
  std::string path(parsed->encoded_path());
  if (!has_sound_path(path)) return std::nullopt;
  if (path.empty()) path = "/";
  if (path.find('*') != std::string::npos) {
    if (path.find('*') != path.size() - 1) return std::nullopt;
    path.pop_back();
    pattern.path_prefix_ = true;
  }
  pattern.path_ = std::move(path);
  if (pattern.host_.empty()) return std::nullopt;
  return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  if (lower(parsed->scheme()) != scheme_) return false;
  if (lower(parsed->encoded_host()) != host_) return false;
  std::string port(parsed->port());
  if (port == default_port(scheme_)) port.clear();
  if (port != port_) return false;
  std::string path(parsed->encoded_path());
  if (!has_sound_path(path)) return false;
  if (path.empty()) path = "/";
  return path_prefix_ ? path.starts_with(path_) : path == path_;
}

std::optional<std::string> CommandAuthority::check(std::string_view command, std::string_view window,
                                                   std::string_view webview, const PageOrigin& origin) const {
  auto refused = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };
  auto grant_matches = [&](const CommandGrant& grant) {
    bool context = grant.remote ? (!origin.local && grant.remote->matches(origin.url)) : origin.local;
    if (!context) return false;
    auto label = [](std::string_view text) { return [text](const GlobPattern& g) { return g.matches(text); }; };
    return std::ranges::any_of(grant.webviews, label(webview)) || std::ranges::any_of(grant.windows, label(window));
  };
  if (auto denied = grants_.denied.find(command); denied != grants_.denied.end())
    if (std::ranges::any_of(denied->second, grant_matches)) return refused();
  auto allowed = grants_.allowed.find(command);
  if (allowed == grants_.allowed.end() || !std::ranges::any_of(allowed->second, grant_matches)) return refused();
  return std::nullopt;
}

}  // namespace zx::shell
