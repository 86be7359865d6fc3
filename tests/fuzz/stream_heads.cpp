// The request heads viewers and bench pages send to the stream server, and the bench log
// bodies. What must hold before the server routes a head: the head ends at the first
// blank line, header names are trimmed lower case, the path holds no '?', values are
// trimmed; the log text has at most 2000 lines, each with its prefix, and says no more
// lines than the body has.
#include "bridge/src/stream/server.hpp"
#include "tests/fuzz/check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

using namespace zx::stream;
using zx::fuzz::check;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The same reading done by the standard library: an optional '+', then decimal digits
// that fit 64 bits; anything else counts as no body.
std::uint64_t decimal_or_zero(const std::string* value) {
  if (!value) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zx::fuzz::as_text(data, size);
  if (const auto end = find_head_end(bytes)) {
    check(*end >= 4 && *end <= bytes.size() && bytes.substr(*end - 4, 4) == "\r\n\r\n",
          "a head ends with its blank line", bytes);
    check(bytes.substr(0, *end - 2).find("\r\n\r\n") == std::string_view::npos, "the first blank line ends the head",
          bytes);
    if (const auto request = parse_stream_head(bytes.substr(0, *end))) {
      check(request->path.find('?') == std::string::npos, "a path holds no query", request->path);
      for (const auto& [name, value] : request->headers) {
        check(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
              "header names are lower case", name);
        check(name.empty() || (!blank(name.front()) && !blank(name.back())), "header names are trimmed", name);
        check(value.empty() || (!blank(value.front()) && !blank(value.back())), "header values are trimmed", value);
      }
      const auto length = request->headers.find("content-length");
      const std::string* value = length == request->headers.end() ? nullptr : &length->second;
      check(parse_content_length(value) == decimal_or_zero(value),
            "the body length is the header's decimal value, or 0 when it is not one", value ? *value : "");
    }
  }
  const std::string log = bench_log_text(bytes);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < log.size();) {
    const auto newline = log.find('\n', at);
    check(newline != std::string::npos, "every log line ends with LF", log);
    const std::string_view line(log.data() + at, newline - at);
    check(line.starts_with("[bench] "), "every log line has its prefix", line);
    ++lines;
    at = newline + 1;
  }
  check(lines <= 2000, "at most 2000 log lines", log);
  const auto body_lines = std::count(bytes.begin(), bytes.end(), '\n') + (bytes.empty() || bytes.back() == '\n' ? 0 : 1);
  check(lines == std::min<std::size_t>(2000, static_cast<std::size_t>(body_lines)), "one log line per body line", log);
  return 0;
}
