#include "shell/authority.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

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

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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
