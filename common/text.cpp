/*
 * Checks, decodes and repairs UTF-8, and uses that decoding to find Unicode white space for
 * trimming and splitting. utf8_sequence is the one validator: is_valid_utf8, utf8_lossy and decode
 * all call it, and the white-space helpers build on decode. split_lines, parse_u32 and utf8_prefix
 * work on raw bytes and do no decoding.
 */
#include "common/text.hpp"

#include <cstdint>
#include <limits>

namespace zx {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if it is invalid. When
// invalid, `bad` receives the length of the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte gets a narrower range. E0 needs A0..BF and F0 needs 90..BF,
  // which rules out overlong forms. ED stops at 9F, which rules out surrogates. F4 stops at 8F,
  // which rules out values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, stray continuation bytes 80..BF and F5..FF never start a sequence, so `bad` stays 1.
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char x = b(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // `bad` grows with each accepted continuation byte. For E2 82 'A', the scan stops at 'A' with
    // bad = 2, so 'A' is left for the next scan. A sequence cut off at the end of `s` reports the
    // bytes it did accept.
    bad = i + 1;
  }
  return need;
}

// Decodes one code point at `s`; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, char32_t& cp) {
  std::size_t bad;
  const std::size_t n = utf8_sequence(s, bad);
  if (n == 0) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  char32_t cp;
  const std::size_t n = decode(s, cp);
  return n && is_white_space(cp) ? n : 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  // Tries suffixes of 1 to 4 bytes, and the first one that decodes to exactly its own length is
  // the last character. For a trailing C2 A0, the 1-byte tail A0 fails and the 2-byte tail decodes
  // to U+00A0.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    char32_t cp;
    // An invalid tail, or one that is not white space, returns 0, so trim_ws stops there.
    if (decode(tail, cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad;
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence(bytes, bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::optional<std::pair<char32_t, std::size_t>> next_utf8_char(std::string_view text) {
  // `text` must be non-empty. Any lead byte maps to a length; an invalid lead such as 0x80 gets n
  // = 2 and is then rejected by is_valid_utf8.
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (n > text.size() || !is_valid_utf8(text.substr(0, n))) return std::nullopt;
  char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return std::pair{cp, n};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad;
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence(bytes, bad);
    if (n == 0) {
      // U+FFFD encoded in UTF-8. One replacement covers all `bad` bytes.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = white_space_before_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    // Invalid bytes are never white space, so they stay inside words. Word bytes advance one at a
    // time, so multi-byte characters pass byte by byte.
    const std::size_t n = white_space_at(text.substr(i));
    if (n) {
      if (in_word) out.push_back(text.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return is dropped only before a line feed, so "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    // Empty lines in the middle are kept: "a\n\nb" gives "a", "", "b". After a final line feed the
    // text is empty, and the loop ends without an empty line.
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool parse_u32(std::string_view text, unsigned& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The value is held in 64 bits and checked after each digit, so "4294967296" fails at its last
    // digit without wrapping. `out` is left untouched on any failure.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<unsigned>(value);
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts characters by their lead bytes. A `count` past the number of characters returns the
  // whole text.
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    ++at;  // past the lead byte, then past its continuation bytes
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace zx
