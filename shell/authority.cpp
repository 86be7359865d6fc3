/*
 * Decides whether a named command may run from a given window, webview and page origin. A command
 * needs a matching allowed grant and no matching denied grant. A grant matches when its context
 * fits the origin and one of its window or webview glob patterns fits the caller's label. The
 * context is a local page, or a remote page whose URL fits the grant's URL pattern. Globs use '*'
 * and '?' with a bit-parallel piece search, and URL patterns compare a normalised scheme, host,
 * port and path, the path optionally as a prefix.
 */
#include "shell/authority.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace zx::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Bytes are cast to unsigned char before tolower, as the C library requires for values above
  // 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view default_port(std::string_view scheme) {
  // Only these schemes have a default port dropped; for any other scheme an explicit port must
  // match as written.
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "ftp") return "21";
  return {};
}

// A piece of a pattern between stars: '?' stands for any one character.
bool piece_equals(std::string_view piece, std::string_view text) {
  // Only the piece's '?' is a wildcard; a '?' in the text is an ordinary character.
  if (piece.size() != text.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i)
    if (piece[i] != '?' && piece[i] != text[i]) return false;
  return true;
}

// Where `piece` first matches in text[from..], or npos. Shift-and over the piece's
// positions: one pass over the text, ceil(piece/64) words of work per character.
std::size_t find_piece(std::string_view piece, std::string_view text, std::size_t from) {
  const std::size_t length = piece.size();
  // An empty piece, as between the stars of "**", matches where the search stands.
  if (length == 0) return from;
  const std::size_t words = (length + 63) / 64;
  // For each byte value, the bits of the piece positions it may fill; a '?' position accepts every
  // byte.
  std::vector<std::uint64_t> masks(256 * words, 0);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (piece[i] == '?') {
      for (std::size_t c = 0; c < 256; ++c) masks[c * words + i / 64] |= bit;
    } else {
      masks[static_cast<unsigned char>(piece[i]) * words + i / 64] |= bit;
    }
  }
  std::vector<std::uint64_t> state(words, 0);
  const std::uint64_t last_bit = std::uint64_t{1} << ((length - 1) % 64);
  for (std::size_t t = from; t < text.size(); ++t) {
    const std::uint64_t* mask = &masks[static_cast<unsigned char>(text[t]) * words];
    std::uint64_t carry = 1;  // a match may start at every character
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t next_carry = state[w] >> 63;
      // Bit i of state is set when piece[0..i] ends at text[t]: each step moves every partial
      // match on by one, starts a new one at bit 0 and keeps only what the current byte allows,
      // with bit 63 carrying into the next word. For piece "a?c" in "xabc", bit 0 is set at 'a',
      // bit 1 at 'b' and bit 2 at 'c', giving 3 + 1 - 3 = 1.
      state[w] = ((state[w] << 1) | carry) & mask[w];
      carry = next_carry;
    }
    if (state[words - 1] & last_bit) return t + 1 - length;
  }
  return std::string_view::npos;
}

// '*' matches any run of characters, '?' any one, everything else itself; a '*' in the
// text is an ordinary character. The pieces between stars are matched leftmost-first,
// which is enough: a piece found earlier never leaves less room for the ones after it.
bool glob_match(std::string_view pattern, std::string_view text) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return piece_equals(pattern, text);
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  // Head and tail are pinned to the two ends, and the length check keeps them from overlapping, so
  // "a*a" does not match "a".
  if (text.size() < head.size() + tail.size()) return false;
  if (!piece_equals(head, text.substr(0, head.size()))) return false;
  if (!piece_equals(tail, text.substr(text.size() - tail.size()))) return false;

  // Middle pieces are searched only in front of the tail, starting after the head; with a single
  // star the loop does not run. "a*b*c" on "axbyc" finds "b" at 2 in "axby" and succeeds.
  const std::string_view middle_text = text.substr(0, text.size() - tail.size());
  std::size_t at = head.size();
  std::size_t piece_start = first_star + 1;
  while (piece_start <= last_star) {
    const std::size_t piece_end = pattern.find('*', piece_start);
    const std::string_view piece = pattern.substr(piece_start, piece_end - piece_start);
    const std::size_t found = find_piece(piece, middle_text, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
    piece_start = piece_end + 1;
  }
  return true;
}

}  // namespace

bool GlobPattern::matches(std::string_view text) const { return glob_match(pattern_, text); }

std::optional<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // A query, fragment, user info or missing authority makes the pattern invalid.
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
  if (path.empty()) path = "/";
  if (path.find('*') != std::string::npos) {
    if (path.find('*') != path.size() - 1) return std::nullopt;
    path.pop_back();
    pattern.path_prefix_ = true;
  }
  pattern.path_ = std::move(path);
  // An authority with an empty host is refused.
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
  if (path.empty()) path = "/";
  return path_prefix_ ? path.starts_with(path_) : path == path_;
}

std::optional<std::string> CommandAuthority::check(std::string_view command, std::string_view window,
                                                   std::string_view webview, const PageOrigin& origin) const {
  auto refused = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };
  auto grant_matches = [&](const CommandGrant& grant) {
    // A grant without a remote pattern applies only to local origins; one with a pattern applies
    // only to remote origins whose URL fits it.
    bool context = grant.remote ? (!origin.local && grant.remote->matches(origin.url)) : origin.local;
    if (!context) return false;
    auto label = [](std::string_view text) { return [text](const GlobPattern& g) { return g.matches(text); }; };
    return std::ranges::any_of(grant.webviews, label(webview)) || std::ranges::any_of(grant.windows, label(window));
  };
  // Denial is checked first and wins over any allowing grant.
  if (auto denied = grants_.denied.find(command); denied != grants_.denied.end())
    if (std::ranges::any_of(denied->second, grant_matches)) return refused();
  auto allowed = grants_.allowed.find(command);
  // A command with no allowed grants is refused, as is one none of whose allowed grants match.
  if (allowed == grants_.allowed.end() || !std::ranges::any_of(allowed->second, grant_matches)) return refused();
  return std::nullopt;
}

}  // namespace zx::shell
