/*
 * Reads JSON text by driving Boost.JSON's basic_parser with Builder as its handler. Builder
 * assembles values on a stack of open arrays and objects, refuses or notes repeated keys as the
 * options ask, and rereads floating-point text with the C library. read_json turns the parser's
 * stopping point into a line and column through error_at. The remaining functions build error
 * texts and convert single values into typed fields.
 */
#include "common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <utility>

namespace zx {

namespace {

namespace json = boost::json;

// A JSON number's text (already checked by the parser) as the nearest double; overflow
// gives infinity. Always in the "C" locale: the window's toolkit sets the user's locale,
// whose decimal separator may be a comma.
double read_double(const std::string& text) {
  // Made once on the first call and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Builds the value itself rather than through boost::json::parser, whose objects drop
// repeated keys silently: a typed record must be able to refuse them.
class Builder {
 public:
  // basic_parser takes its size limits from the handler; every one is set to the largest size, so
  // only the depth in parse_options bounds the input.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(const JsonReadOptions& options) : options_(options) {}

  // Meaningful only after the parser has finished a whole value.
  json::value take() { return std::move(root_); }
  // Empty unless Builder itself stopped the parse.
  const std::string& refusal() const { return refusal_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // Each array or object opens a frame; its end event pops the frame and hands the finished
  // container to put for the enclosing frame.
  bool on_array_begin(json::error_code&) {
    frames_.push_back(Frame{.is_object = false});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code& ec) {
    json::value done(std::move(frames_.back().array));
    frames_.pop_back();
    return put(std::move(done), ec);
  }
  bool on_object_begin(json::error_code&) {
    frames_.push_back(Frame{.is_object = true});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    json::value done(std::move(frames_.back().object));
    frames_.pop_back();
    return put(std::move(done), ec);
  }

  // A string may arrive in pieces; text_ gathers them until on_string brings the last one.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    text_.append(s.data(), s.size());
    // The value owns a copy of the text, so text_ can be cleared for the next string.
    auto v = json::value(json::string_view(text_));
    text_.clear();
    return put(std::move(v), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    frames_.back().key.append(s.data(), s.size());
    return true;
  }
  // The key stays in the frame until put stores its value, so pointer_to_key can still see it.
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    Frame& frame = frames_.back();
    frame.key.append(s.data(), s.size());
    // Only keys whose values were already stored are found; the current key has not been inserted
    // yet.
    if (frame.object.contains(frame.key)) {
      if (refuses_repeat(frame.key)) {
        refusal_ = json_duplicate_field(frame.key);
        ec = make_error_code(boost::system::errc::invalid_argument);
        return false;
      }
      // E.g. "host" repeated in the first element of a "ranges" array is noted as
      // "/ranges/0/host".
      if (options_.repeated_keys) options_.repeated_keys->push_back(pointer_to_key());
    }
    return true;
  }

  // Number pieces are buffered so the handlers below see the whole text.
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
    // "-0" reads as the floating-point minus zero, so it never passes as an integer.
    const bool negative = number_.empty() ? (!s.empty() && s.front() == '-') : number_.front() == '-';
    number_.clear();
    if (i == 0 && negative) return put(json::value(-0.0), ec);
    return put(json::value(i), ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    // Cleared so the next number starts from an empty buffer.
    number_.clear();
    return put(json::value(u), ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    // Boost.JSON 1.81 can be one unit in the last place off for long mantissas and large
    // exponents; the C library reads the same text correctly rounded, so a value read,
    // written and read again stays the same.
    number_.append(s.data(), s.size());
    const double d = read_double(number_);
    number_.clear();
    // Out-of-range numbers (1e400) come out as infinity, which no JSON text can hold: a
    // value read here must always write back as JSON.
    if (!std::isfinite(d)) {
      refusal_ = "number out of range";
      ec = make_error_code(boost::system::errc::result_out_of_range);
      return false;
    }
    return put(json::value(d), ec);
  }
  bool on_bool(bool b, json::error_code& ec) { return put(json::value(b), ec); }
  bool on_null(json::error_code& ec) { return put(json::value(nullptr), ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Only the container named by is_object is in use; `key` is the object's pending key.
  struct Frame {
    bool is_object = false;
    json::array array;
    json::object object;
    std::string key;
  };

  // The JSON Pointer of the key just read: each enclosing object's pending key, each
  // enclosing array's next index.
  std::string pointer_to_key() const {
    std::string pointer;
    for (const Frame& frame : frames_) {
      // An array frame contributes its current size, which is the index its next element will
      // take: in [{"a":1},{"a":1,"a":2}] the repeat is noted as "/1/a".
      pointer += '/';
      if (!frame.is_object) {
        pointer += std::to_string(frame.array.size());
        continue;
      }
      // RFC 6901 escaping: the key "a/b" becomes "a~1b" and "a~b" becomes "a~0b".
      for (char c : frame.key) {
        if (c == '~')
          pointer += "~0";
        else if (c == '/')
          pointer += "~1";
        else
          pointer += c;
      }
    }
    return pointer;
  }

  bool refuses_repeat(std::string_view key) const {
    if (options_.reject_duplicate_keys) return true;
    // A single open frame means the key belongs to the outermost object, the only place
    // unique_keys apply.
    return frames_.size() == 1 && std::ranges::find(options_.unique_keys, key) != options_.unique_keys.end();
  }

  bool put(json::value v, json::error_code&) {
    // No open frame: this value is the whole document.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = frames_.back();
    if (!frame.is_object) {
      frame.array.push_back(std::move(v));
      return true;
    }
    // A repeated key that is allowed keeps its first place and takes the new value.
    frame.object[frame.key] = std::move(v);
    // Clearing the key readies the frame for the next member.
    frame.key.clear();
    return true;
  }

  const JsonReadOptions& options_;
  std::vector<Frame> frames_;
  json::value root_;
  std::string text_;
  std::string number_;
  std::string refusal_;
};

JsonError error_at(std::string_view text, std::size_t offset, std::string message) {
  // Clamped so that a position past the end still yields a line and column within the text.
  offset = std::min(offset, text.size());
  const std::string_view read = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
  const std::size_t last_break = read.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return JsonError{std::move(message), line, column};
}

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<boost::json::value, JsonError> read_json(std::string_view text, const JsonReadOptions& options) {
  json::parse_options parse_options;
  parse_options.max_depth = kJsonMaxDepth;
  json::basic_parser<Builder> parser(parse_options, options);
  json::error_code ec;
  // With `more` false the text is taken as complete; the parser stops after one value and reports
  // how many bytes it used.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string message = parser.handler().refusal();
    // Builder's own refusal is more precise than the parser's generic message, so it wins when
    // set.
    if (message.empty()) message = ec.message();
    return std::unexpected(error_at(text, used, std::move(message)));
  }
  // The first unused byte counts as read, so the column points past it.
  if (used != text.size()) return std::unexpected(error_at(text, used + 1, "trailing characters"));
  return parser.handler().take();
}

// One more than the deepest member, so an empty container still counts as one level.
std::size_t json_depth(const boost::json::value& value) {
  std::size_t inner = 0;
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) inner = std::max(inner, json_depth(element));
    return inner + 1;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& entry : *object) inner = std::max(inner, json_depth(entry.value()));
    return inner + 1;
  }
  return 0;
}

std::string json_kind_text(const boost::json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_: return "floating point";
    // The text itself stays out: it may be a secret.
    case json::kind::string: return "string";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Reached only for a kind the switch does not list.
  return "value";
}

std::string json_invalid_type(const boost::json::value& value, std::string_view expected) {
  return "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected);
}

std::string json_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string json_duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::expected<std::string, std::string> json_to_string(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  return std::unexpected(json_invalid_type(value, "a string"));
}

std::expected<bool, std::string> json_to_bool(const boost::json::value& value) {
  if (const bool* b = value.if_bool()) return *b;
  return std::unexpected(json_invalid_type(value, "a boolean"));
}

std::expected<std::uint16_t, std::string> json_to_u16(const boost::json::value& value) {
  constexpr std::uint64_t max = 65535;
  // A negative or too-large integer is a wrong value, any other kind a wrong type: 70000 gives
  // "invalid value: integer `70000`, expected u16", while 1.0 gives "invalid type: floating point,
  // expected u16".
  if (const auto* i = value.if_int64()) {
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint16_t>(*i);
  } else if (const auto* u = value.if_uint64()) {
    if (*u <= max) return static_cast<std::uint16_t>(*u);
  } else {
    return std::unexpected(json_invalid_type(value, "u16"));
  }
  return std::unexpected("invalid value: " + json_kind_text(value) + ", expected u16");
}

std::expected<std::uint64_t, std::string> json_to_u64(const boost::json::value& value) {
  // Integers arrive as int64 or uint64; a non-negative int64 converts as is, while -1 is a wrong
  // value rather than a wrong type.
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::unexpected("invalid value: " + json_kind_text(value) + ", expected u64");
  }
  return std::unexpected(json_invalid_type(value, "u64"));
}

std::expected<std::vector<std::string>, std::string> json_to_string_list(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (!array) return std::unexpected(json_invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  // The first element that is not a string fails the whole list with that element's text; nothing
  // gathered so far is returned.
  for (const auto& element : *array) {
    auto text = json_to_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace zx
