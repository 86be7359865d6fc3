/*
 * Tests zx::read_json, which parses text into a boost::json value and reports failures with a
 * message, a line and text(). It enforces a nesting limit, surrounding whitespace, valid UTF-8,
 * strict syntax and finite numbers, and optionally refuses or records repeated keys. It also tests
 * json_to_u16, json_to_string, json_to_bool and json_to_string_list, and pins the output form of
 * boost::json::serialize that readers of the program's output see.
 */
#include "common/json.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace json = boost::json;

namespace {

// Opens arrays at even depths and objects with key "k" at odd depths, then closes them in reverse;
// nested(3) is [{"k":[1]}].
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

}  // namespace

// Depth counts containers only: the scalar at the bottom adds nothing, and pure arrays hit the
// same limit as mixed nesting.
TEST(Json, NestingOf127IsReadAnd128IsNot) {
  EXPECT_TRUE(zx::read_json(nested(127)));
  EXPECT_FALSE(zx::read_json(nested(128)));
  EXPECT_FALSE(zx::read_json(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(zx::read_json(std::string(127, '[') + std::string(127, ']')));
}

// Only space, tab, CR and LF may surround the value; form feed, a byte-order mark and nothing at
// all are refused. Syntax is strict, with no trailing commas or comments. Strings must be valid
// UTF-8 without raw control characters, and an escaped surrogate pair is accepted while a lone
// surrogate is not.
TEST(Json, OnlyWhiteSpaceMayStandAroundTheValue) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"\"x\"", true},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"\xef\xbb\xbf{}", false},  // byte-order mark
      {"\f{}", false},
      {"{}\f", false},
      {"", false},
      {"  ", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{/*c*/}", false},
      {"{\"a\":\"\xff\"}", false},       // invalid UTF-8 in a string
      {"{\"\xc3\":1}", false},            // invalid UTF-8 in a key
      {"\"\\ud800\"", false},             // lone surrogate
      {"\"\\ud83d\\ude00\"", true},
      {"\"tab\there\"", false},           // raw control character
  };
  for (const auto& c : cases) EXPECT_EQ(zx::read_json(c.text).has_value(), c.readable) << c.text;
}

// Lines count from 1, and text() joins the message with a 1-based position: column 4 of "{} x" is
// the x.
TEST(Json, ErrorsTellWhereReadingStopped) {
  auto bad = zx::read_json("{\n  \"a\": x}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);
  auto trailing = zx::read_json("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 4");
}

// The later value replaces the earlier one but keeps the key's first position, so "a" stays before
// "b"; the rule also applies inside the replacing object.
TEST(Json, RepeatedKeysKeepTheLastValueInTheFirstPlace) {
  auto v = zx::read_json(R"({"a":1,"b":2,"a":{"c":1,"c":[3]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::serialize(*v), R"({"a":{"c":[3]},"b":2})");
}

// reject_duplicate_keys refuses a repeat at any depth but not the same key in separate objects.
// unique_keys refuses only the listed names in the top-level object, so unlisted repeats and
// nested repeats pass. The message names the key in backticks.
TEST(Json, RepeatedKeysCanBeRefused) {
  constexpr std::string_view fields[] = {"token", "join_url"};
  const zx::JsonReadOptions any{.reject_duplicate_keys = true};
  const zx::JsonReadOptions record{.unique_keys = fields};
  struct Case {
    std::string_view text;
    const zx::JsonReadOptions* options;
    std::string_view refusal;  // empty: readable
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", &any, "duplicate field `a`"},
      {R"({"x":{"a":1,"a":2}})", &any, "duplicate field `a`"},
      {R"([{"a":1},{"a":2}])", &any, ""},
      {R"({"token":"t","join_url":"u","token":"t"})", &record, "duplicate field `token`"},
      {R"({"join_url":"u","join_url":"u"})", &record, "duplicate field `join_url`"},
      {R"({"extra":1,"extra":2,"token":"t"})", &record, ""},
      {R"({"x":{"token":1,"token":2}})", &record, ""},
  };
  for (const auto& c : cases) {
    auto v = zx::read_json(c.text, *c.options);
    if (c.refusal.empty()) {
      EXPECT_TRUE(v) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message, c.refusal) << c.text;
    }
  }
}

// Where each repeated key stood, so that a record reader refuses only the ones it reads.
TEST(Json, RepeatedKeysAreNotedWhereTheyStand) {
  struct Case {
    std::string_view text;
    std::vector<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {"/a"}},
      {R"({"ranges":[{"host":"h"},{"host":"h","x":1,"host":"i"}],"ranges":[]})", {"/ranges/1/host", "/ranges"}},
      {R"([[1,{"port":1,"port":2}]])", {"/0/1/port"}},
      {R"({"a/b":{"c~":1,"c~":2}})", {"/a~1b/c~0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> repeated;
    auto v = zx::read_json(c.text, {.repeated_keys = &repeated});
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
}

// An integer stays int64 when it fits, becomes uint64 up to 18446744073709551615, and becomes
// double beyond that. "-0", a decimal point or an exponent always give a double.
TEST(Json, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    json::kind kind;
  };
  const Case cases[] = {
      {"5", json::kind::int64},          {"-5", json::kind::int64},
      {"-0", json::kind::double_},       {"0", json::kind::int64},
      {"443.0", json::kind::double_},    {"1e2", json::kind::double_},
      {"18446744073709551615", json::kind::uint64},
      {"18446744073709551616", json::kind::double_},
  };
  for (const auto& c : cases) {
    auto v = zx::read_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
}

// Infinity and NaN would be written back as `Infinity`/`NaN`, which is not JSON.
TEST(Json, NumbersOutOfRangeAreRefused) {
  // Overflow in either sign, even nested inside containers, fails with the same message.
  for (std::string_view text : {"1e400", "-1E309", "[1,{\"a\":1e999}]", "-1e400"}) {
    auto v = zx::read_json(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, "number out of range") << text;
  }
  // Zero stays zero whatever its exponent, and so does a number too small to hold.
  EXPECT_EQ(zx::read_json("0e400")->as_double(), 0.0);
  // Values down to the smallest subnormal, 4.9e-324, and values rounding to zero are read, and
  // each serialises to text that reads again.
  for (std::string_view text : {"1e308", "-1.7976931348623157e308", "4.9e-324", "1e-400", "0e400"}) {
    auto v = zx::read_json(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(zx::read_json(json::serialize(*v))) << text;
  }
}

// Read, written and read again, a number stays the same: reading rounds correctly even
// for long mantissas and far exponents.
TEST(Json, NumbersSurviveWritingAndReadingAgain) {
  for (std::string_view text : {"[18446744074467440737095506,0.1]", "9.9674483243918787e-241",
                                "10000000000019655720E015", "1.8446744074467442E25", "4.9e-324",
                                "2.2250738585072011e-308", "-1.7976931348623157e308", "0.30000000000000004"}) {
    auto first = zx::read_json(text);
    ASSERT_TRUE(first) << text;
    auto again = zx::read_json(json::serialize(*first));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*first, *again) << text << " -> " << json::serialize(*first);
  }
  // The exact double check shows correct rounding, not only agreement between two reads.
  EXPECT_EQ(zx::read_json("1.8446744074467442E25")->as_double(), 1.8446744074467442E25);
}

// Every file and message is written with boost::json::serialize; this is the escaping
// they promise.
TEST(Json, WritingEscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const std::string expected_controls =
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
      "\\u001e\\u001f\"";
  struct Case {
    std::string in, out;
  };
  // Solidus, DEL and non-ASCII characters, including U+2028, are written as raw bytes; the reverse
  // read checks they come back unchanged.
  const Case cases[] = {
      {all_controls, expected_controls},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\x7f", "\"\x7f\""},
      {"Vi\xe1\xbb\x87t \xe2\x80\xa6 \xf0\x9f\x98\x80 \xe2\x80\xa8", "\"Vi\xe1\xbb\x87t \xe2\x80\xa6 \xf0\x9f\x98\x80 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    const std::string written = json::serialize(json::value(c.in));
    EXPECT_EQ(written, c.out);
    auto back = zx::read_json(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as_string(), c.in);
  }
  // Compact, insertion order.
  json::object o;
  // Insertion order is kept: "z" is written before "a".
  o.emplace("z", 1);
  o.emplace("a", json::array{nullptr, true, "x"});
  EXPECT_EQ(json::serialize(o), R"({"z":1,"a":[null,true,"x"]})");
}

// json_to_u16 accepts only integer kinds from 0 to 65535, so "-0" and "443.0", which read as
// doubles, are refused. A string list must hold only strings, though an empty array counts. Errors
// name the kind found and the kind expected.
TEST(Json, TypedReadsRefuseOtherKinds) {
  struct Case {
    std::string_view text;
    bool is_u16, is_string, is_bool, is_string_list;
  };
  const Case cases[] = {
      {"0", true, false, false, false},
      {"65535", true, false, false, false},
      {"65536", false, false, false, false},
      {"-1", false, false, false, false},
      {"-0", false, false, false, false},
      {"443.0", false, false, false, false},
      {"\"80\"", false, true, false, false},
      {"null", false, false, false, false},
      {"true", false, false, true, false},
      {"[]", false, false, false, true},
      {"[\"a\",\"b\"]", false, false, false, true},
      {"[\"a\",1]", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = zx::read_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(zx::json_to_u16(*v).has_value(), c.is_u16) << c.text;
    EXPECT_EQ(zx::json_to_string(*v).has_value(), c.is_string) << c.text;
    EXPECT_EQ(zx::json_to_bool(*v).has_value(), c.is_bool) << c.text;
    EXPECT_EQ(zx::json_to_string_list(*v).has_value(), c.is_string_list) << c.text;
  }
  EXPECT_EQ(zx::json_to_string(json::value(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(zx::json_to_u16(json::value(70000)).error(), "invalid value: integer `70000`, expected u16");
  // A string's content never appears in an error text: it may be a secret.
  EXPECT_EQ(zx::json_to_bool(json::value("zxbr_secret")).error(), "invalid type: string, expected a boolean");
}
