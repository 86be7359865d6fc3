/*
 * Checks the zx text helpers against fixed inputs: lossy UTF-8 repair and validity, Unicode
 * white-space trimming and splitting, line splitting, and strict unsigned 32-bit parsing.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubpart) {
  // One table row: the input, what utf8_lossy must return for it, and whether is_valid_utf8
  // accepts the input unchanged.
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"Vi\xe1\xbb\x87t", "Vi\xe1\xbb\x87t", true},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
      {"\xe1\xbb", "\xef\xbf\xbd", false},                      // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate: each byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},           // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
  };
  for (const auto& c : cases) {
    // Streaming the input into the failure message shows which row failed.
    EXPECT_EQ(zx::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(zx::is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(Text, UnicodeWhiteSpaceIsTrimmedAndSplitOn) {
  EXPECT_EQ(zx::trim_ws(" \t\xc2\xa0x y\xe3\x80\x80\r\n"), "x y");
  EXPECT_EQ(zx::trim_ws("\xc2\xa0"), "");
  const auto parts = zx::split_ws("a\t b\xe2\x80\x83" "c  ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c");
}

TEST(Text, LinesSplitAtLineFeedsWithOptionalCarriageReturn) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(zx::split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(zx::split_lines("a\n"), (V{"a"}));
  // Only a final line feed is dropped, an empty middle line is kept, and a lone trailing carriage
  // return stays part of the last line.
  EXPECT_EQ(zx::split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(zx::split_lines(""), V{});
}

TEST(Text, U32AcceptsDigitsWithOptionalPlus) {
  unsigned v = 0;
  EXPECT_TRUE(zx::parse_u32("+42", v));
  EXPECT_EQ(v, 42u);
  EXPECT_TRUE(zx::parse_u32("4294967295", v));
  // Rejected in turn: empty, a bare sign, a minus, surrounding space on either side, one past the
  // 32-bit maximum, and a hex prefix.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "4294967296", "0x1"}) EXPECT_FALSE(zx::parse_u32(bad, v)) << bad;
}
