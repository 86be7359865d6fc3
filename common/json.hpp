// The one strict JSON reader of the program, and small helpers for reading records
// out of JSON values.
//
// Reading: one value, with only JSON white space (blank, tab, line feed, carriage
// return) around it; arrays and objects may nest 127 levels, not 128; strings must be
// valid UTF-8; numbers must be finite (1e400 is refused, never read as infinity). A key repeated within an object keeps its last value, in the place of
// its first appearance, unless the options reject it.
//
// Writing needs no helper of its own: boost::json::serialize writes compact JSON, keeps
// the insertion order of objects, escapes only the quotation mark, the backslash and
// U+0000..U+001F (\b \t \n \f \r, else \u00xx in lower-case hex) and writes every
// other character as UTF-8 — the form every file and message of the program uses.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonReadOptions {
  // A key repeated within any object makes the text unreadable.
  bool reject_duplicate_keys = false;
  // Keys of the outermost object that may appear only once: the fields of a record read
  // straight from text. Other repeated keys keep their last value.
  std::span<const std::string_view> unique_keys{};
  // When set, every repeated key that was let through is noted here as a JSON Pointer
  // (RFC 6901, e.g. "/ranges/0/host"), so that a record reader can refuse the ones it
  // reads and ignore repeats among the members it does not know.
  std::vector<std::string>* repeated_keys = nullptr;
};

struct JsonError {
  std::string message;
  // Where reading stopped: the line (from 1) and the bytes of that line read so far.
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string text() const;
};

std::expected<boost::json::value, JsonError> read_json(std::string_view text, const JsonReadOptions& options = {});

// Levels of arrays and objects in `value`: 0 for a scalar, 1 for [] or [1], 2 for [[1]].
// Values read by read_json are at most kJsonMaxDepth deep, so the recursion is bounded.
[[nodiscard]] std::size_t json_depth(const boost::json::value& value);

// Error texts of record readers. `expected` names what was wanted, e.g. "a string",
// "u16" or "struct Welcome".
[[nodiscard]] std::string json_kind_text(const boost::json::value& value);
[[nodiscard]] std::string json_invalid_type(const boost::json::value& value, std::string_view expected);
[[nodiscard]] std::string json_missing_field(std::string_view key);
[[nodiscard]] std::string json_duplicate_field(std::string_view key);

// Typed reads of one value; null is a wrong type for all of them.
std::expected<std::string, std::string> json_to_string(const boost::json::value& value);
std::expected<bool, std::string> json_to_bool(const boost::json::value& value);
// A JSON integer (no fraction, no exponent) from 0 to 65535.
std::expected<std::uint16_t, std::string> json_to_u16(const boost::json::value& value);
// A JSON integer (no fraction, no exponent) from 0 to 18446744073709551615.
std::expected<std::uint64_t, std::string> json_to_u64(const boost::json::value& value);
// An array whose elements are all strings.
std::expected<std::vector<std::string>, std::string> json_to_string_list(const boost::json::value& value);

// Reads `key` of `object` into `out` with `convert` when the key is present; an absent
// key leaves `out` as it is. Fails with the converter's text.
template <typename T, typename Convert>
std::expected<void, std::string> json_read_field(const boost::json::object& object, std::string_view key, T& out,
                                                 Convert convert) {
  const boost::json::value* value = object.if_contains(key);
  if (!value) return {};
  auto converted = convert(*value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  out = std::move(*converted);
  return {};
}

}  // namespace zx
