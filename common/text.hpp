// Text helpers shared by the parsers of device replies: UTF-8 checks and lossy
// decoding, Unicode white space, line splitting and ASCII lower case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace zx {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The code point at the start of non-empty `text` and its length in bytes, or nothing
// when the bytes there are not valid UTF-8.
[[nodiscard]] std::optional<std::pair<char32_t, std::size_t>> next_utf8_char(std::string_view text);

// Every invalid UTF-8 sequence becomes U+FFFD, one per maximal invalid subpart (the
// usual "lossy" rule), so that text from phones is always valid UTF-8.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Trims characters with the Unicode White_Space property, encoded in UTF-8.
[[nodiscard]] std::string_view trim_ws(std::string_view text);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Splits at runs of Unicode white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> split_ws(std::string_view text);

// Splits at line feeds; a carriage return just before a line feed belongs to the line
// ending; a last line without a line feed counts; nothing follows a final line feed.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Decimal unsigned 32-bit number: digits only, an optional leading '+', not empty.
[[nodiscard]] bool parse_u32(std::string_view text, unsigned& out);

// 'A'..'Z' to 'a'..'z', every other byte as it is: for protocol tokens such as header
// names, whatever the locale.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace zx
