/*
 * Turns raw bytes from a phone into a request head (method, target, headers in order) and answers
 * route questions about it: whether it is a runner bundle GET or a hub join upgrade, what a query
 * parameter or header holds, and whether a header may go on to the hub. The request line and
 * target are checked strictly, while header lines without a colon are skipped. No function keeps
 * state between calls.
 */
#include "bridge/src/forward/heads.hpp"

#include "common/text.hpp"

namespace zx::bridge {

namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, so the two lowered copies are made only for strings of equal length.
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Visible ASCII only: what a request target may hold on the wire.
bool is_plain_target(std::string_view target) {
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    // Space is already impossible after splitting on spaces; this catches control bytes, DEL and
    // every byte above ASCII.
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

std::optional<HttpRequestHead> parse_http_request_head(std::string_view bytes) {
  // Only bytes before the first blank line count; a body or a second request after it is ignored.
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = bytes.substr(0, end);
  if (!is_valid_utf8(text)) return std::nullopt;

  const auto line_end = text.find(kCrlf);
  const std::string_view request_line = text.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);

  std::vector<std::string_view> pieces;
  // At most three space-separated pieces are taken, and anything after a third space is dropped,
  // so "GET / HTTP/1.1 x" still parses. A double space gives an empty target, which then fails the
  // '/' test.
  for (std::string_view line = request_line; pieces.size() < 3;) {
    const auto space = line.find(' ');
    pieces.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (pieces.size() < 3) return std::nullopt;
  const std::string_view target = pieces[1];
  const std::string_view version = pieces[2];
  if (!target.starts_with('/') || version.size() < 7 || !version.starts_with("HTTP/1.")) return std::nullopt;
  if (!is_plain_target(target)) return std::nullopt;

  HttpRequestHead head{std::string(pieces[0]), std::string(target), {}};
  if (line_end == std::string_view::npos) return head;
  for (;;) {
    const auto next = rest.find(kCrlf);
    const std::string_view line = rest.substr(0, next);
    // Duplicate names are all kept in order; names are lower-cased so find_header can compare
    // exactly.
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      head.headers.emplace_back(lower_ascii(trim_ws(line.substr(0, colon))), std::string(trim_ws(line.substr(colon + 1))));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  return head;
}

std::optional<std::string> match_bundle_request(const HttpRequestHead& head) {
  if (head.method != "GET") return std::nullopt;
  const std::string_view path = path_of(head.target);
  constexpr std::size_t kDigits = 64;
  constexpr std::string_view kSuffix = ".zip";
  // With the 29-byte prefix, 64 digits and ".zip", only a 97-byte path can match; path_of has
  // already cut off any query.
  if (path.size() != kBundlePathPrefix.size() + kDigits + kSuffix.size()) return std::nullopt;
  if (!path.starts_with(kBundlePathPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = path.substr(kBundlePathPrefix.size(), kDigits);
  for (const char c : digits)
    if (!is_hex_digit(c)) return std::nullopt;
  return std::string(digits);
}

bool is_hub_join_upgrade(const HttpRequestHead& head) {
  if (head.method != "GET" || path_of(head.target) != kJoinPath) return false;
  const auto upgrade = find_header(head, "upgrade");
  // The whole value must be "websocket" in any case; a list such as "websocket, h2c" does not
  // match.
  return upgrade && equals_ignoring_ascii_case(*upgrade, "websocket");
}

std::optional<std::string> query_param(const HttpRequestHead& head, std::string_view name) {
  const std::string_view target = head.target;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A piece without '=' never matches, so "?phone" gives nothing while "?phone=" gives an empty
    // string.
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name)
      return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> find_header(const HttpRequestHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers)
    if (key == name) return value;
  return std::nullopt;
}

bool passes_header_filter(std::string_view name, std::string_view value) {
  // The name must already be lower case, as the parser stores it; "Authorization" fails here.
  if (name != "authorization" && name != "user-agent" && !name.starts_with("x-")) return false;
  if (name.empty()) return false;
  for (const char c : name)
    if (!is_token_char(c)) return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // CR and LF would end the header line early; bytes of 0x80 and above pass, so UTF-8 values are
    // carried on.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace zx::bridge
