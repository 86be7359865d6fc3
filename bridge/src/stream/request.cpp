// Reading a request head and a bench log body as the stream server receives them.
#include "bridge/src/stream/server.hpp"

#include "common/text.hpp"

#include <limits>

namespace zx::stream {

// Offset just past the blank line: for GET / HTTP/1.1 followed by two CRLFs and a body, 18.
std::optional<std::size_t> find_head_end(std::string_view received) {
  const auto at = received.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::optional<StreamRequest> parse_stream_head(std::string_view head) {
  if (!is_valid_utf8(head)) return std::nullopt;
  StreamRequest request;
  bool first = true;
  std::size_t at = 0;
  while (at <= head.size()) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // With no CRLF left, at goes past the end, so the last line is handled once and the loop
    // stops; empty lines are skipped below.
    at = end == std::string_view::npos ? head.size() + 1 : end + 2;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      request.method = line.substr(0, space);
      std::string_view target = line.substr(space + 1);
      target = target.substr(0, target.find(' '));
      // The query is dropped: /live?tier=2 gives the path /live.
      request.path = target.substr(0, target.find('?'));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim_ws(line.substr(0, colon)));
    for (char& c : name) c = ascii_lower(c);
    // Names are trimmed and lowercased; a repeated header keeps its last value.
    request.headers.insert_or_assign(std::move(name), std::string(trim_ws(line.substr(colon + 1))));
  }
  return request;
}

std::uint64_t parse_content_length(const std::string* value) {
  if (!value) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t out = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the sum cannot wrap; overflow, a non-digit or a lone plus
    // sign give 0, the same as no header.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    out = out * 10 + d;
  }
  return out;
}

std::string bench_log_text(std::string_view body) {
  const std::string text = utf8_lossy(body);
  std::string out;
  std::size_t count = 0;
  for (std::string_view line : split_lines(text)) {
    // At most kBenchLogLines lines are kept; a trailing CR is dropped from each.
    if (count++ == kBenchLogLines) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append("[bench] ").append(line).push_back('\n');
  }
  return out;
}

}  // namespace zx::stream
