/*
 * Tests the H.264 bitstream helpers. BitReader reads MSB-first fields and Exp-Golomb codes and
 * skips scaling lists and HRD parameters; BitWriter writes the same forms. escape_rbsp and
 * unescape_rbsp add and remove emulation-prevention bytes, split_nal_units locates units after
 * start codes, and parse_sps and rewrite_sps read an SPS and rewrite it to declare no reordering.
 * The SPS tests write each SPS field by field with build_sps from an SpsSpec and wrap it with nal.
 * The expected rewrite is build_sps of with_restriction applied to the same spec, so the builder's
 * output is the reference.
 */
#include "bridge/src/stream/h264.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using zx::stream::BitReader;
using zx::stream::BitWriter;
using Bytes = std::vector<std::uint8_t>;

// "0101 1" -> bytes, zero-padded; spaces are ignored.
Bytes bits(const std::string& text) {
  // The writer under test produces the inputs of the reading tests, so those inputs are only right
  // while the writer tests pass.
  BitWriter w;
  for (const char c : text) {
    if (c == '0' || c == '1') w.write_bit(c == '1');
  }
  return std::move(w).take();
}

std::string bit_string(const Bytes& bytes, std::uint64_t count) {
  std::string out;
  // Bit i lives in byte i/8 at shift 7 - i%8, most significant first; for example, i = 10 is byte
  // 1, mask 0x20. count must not exceed bytes.size() * 8.
  for (std::uint64_t i = 0; i < count; ++i) out += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------- bit reading

TEST(H264Bits, ReadBitsMostSignificantFirstAndNeverPastTheEnd) {
  // 0xA5 is 1010 0101, so widths 1, 1, 2, 4 give 1, 0, 2, 5. In the second case only four bits
  // remain when five are asked for. In the fourth, after one bit the next 32 are 0xDEADBEEF
  // shifted left once plus the top bit of 0x80, which gives 0xBD5B7DDF.
  struct Case {
    Bytes data;
    std::vector<unsigned> widths;
    std::vector<std::optional<std::uint32_t>> values;
    std::uint64_t position;  // after all reads
  };
  const Case cases[] = {
      {{0xA5}, {1, 1, 2, 4}, {1, 0, 2, 5}, 8},
      {{0xA5}, {4, 5}, {0xA, std::nullopt}, 4},  // a failing read consumes nothing
      {{0xDE, 0xAD, 0xBE, 0xEF}, {32}, {0xDEADBEEF}, 32},
      {{0xDE, 0xAD, 0xBE, 0xEF, 0x80}, {1, 32}, {1, 0xBD5B7DDF}, 33},
      {{0xFF}, {0, 33}, {std::nullopt, std::nullopt}, 0},  // widths outside 1..32
      {{}, {1}, {std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    BitReader r(c.data);
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      EXPECT_EQ(r.read_bits(c.widths[i]), c.values[i]) << i;
    }
    EXPECT_EQ(r.position(), c.position);
  }
}

// ue with n leading zeros, a 1, then n bits is 2^n - 1 plus those bits. For "00101000" that is 3 +
// 1 = 4, ending at bit 5; se maps odd k to (k+1)/2 and even k to -k/2, so 4 becomes -2. With 31
// zeros and 31 ones the value is 0xFFFFFFFE. A 32nd leading zero is refused even when enough bits
// follow.
TEST(H264Bits, ExpGolombCodesAreBoundedTo31LeadingZeros) {
  // Each code fills whole bytes, so no padding can complete a code that must fail.
  struct Case {
    std::string code;
    std::optional<std::uint32_t> ue;
    std::optional<std::int64_t> se;
    std::uint64_t end = 0;  // position after a successful read
  };
  const std::string z31(31, '0'), o31(31, '1');
  const Case cases[] = {
      {"10000000", 0, 0, 1},
      {"01000000", 1, 1, 3},
      {"01100000", 2, -1, 3},
      {"00100000", 3, 2, 5},
      {"00101000", 4, -2, 5},
      {"00010000", 7, 4, 7},
      {z31 + "1" + z31 + "0", 0x7FFFFFFFu, 0x40000000, 63},
      {z31 + "1" + o31 + "0", 0xFFFFFFFEu, -0x7FFFFFFF, 63},
      {std::string(32, '0') + "1" + z31, std::nullopt, std::nullopt},
      {"00000001", std::nullopt, std::nullopt},  // the value's bits are missing
      {"00000000", std::nullopt, std::nullopt},  // no 1 bit before the end
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.code.size() % 8, 0u);
    const auto data = bits(c.code);
    // Three readers over the same bytes let each method start at bit 0; skip_exp_golomb must
    // succeed exactly when read_ue does.
    BitReader ue(data), se(data), skip(data);
    EXPECT_EQ(ue.read_ue(), c.ue) << c.code;
    EXPECT_EQ(se.read_se(), c.se) << c.code;
    EXPECT_EQ(skip.skip_exp_golomb(), c.ue.has_value()) << c.code;
    if (c.ue) {
      EXPECT_EQ(ue.position(), c.end) << c.code;
    }
  }
}

// Each scaling-list entry reads an se delta and sets next = (last + delta) mod 256, starting from
// 8. When next becomes 0, the remaining entries repeat the last scale and no more codes are read.
// For "000010001", ue 16 is se -8, so 8 - 8 = 0 and skipping ends at bit 9. For HRD: ue
// cpb_cnt_minus1 = 0, two 4-bit scales, per CPB ue, ue and a flag, then 20 bits of lengths: 1 + 8
// + 3 + 20 = 32. "00000100000" is ue 31, allowed; ue 32 is refused.
TEST(H264Bits, ScalingListsAndHrdParametersAreSkippedWholeOrNotAtAll) {
  // Codes are padded with 0 bits to whole bytes; no failing case can use the padding.
  struct Case {
    std::string code;
    bool hrd;       // else a scaling list
    unsigned size;  // entries of the scaling list
    std::optional<std::uint64_t> end;  // position after skipping; none: failure
  };
  // Sixteen '1' bits are sixteen ue(0) codes, which are sixteen se deltas of 0 and fill exactly
  // two bytes, so a 64-entry list finds only zero padding after them.
  const std::string zero_deltas(16, '1');
  const Case cases[] = {
      {zero_deltas, false, 16, 16},
      {zero_deltas, false, 64, std::nullopt},  // runs out
      {"000010001", false, 16, 9},              // delta -8: next scale 0, the rest repeats
      {"011" + std::string(15, '1'), false, 16, 18},  // delta -1, then 15 zero deltas
      // A delta of -(2^31 - 1) wraps modulo 256 (to 249) without overflowing.
      {std::string(31, '0') + "1" + std::string(31, '1') + std::string(15, '1'), false, 16, 78},
      // cpb_cnt_minus1 0, both scales, one entry (ue 0, ue 0, cbr_flag), four lengths.
      {"1" "00000000" "111" + std::string(20, '0'), true, 0, 32},
      // cpb_cnt_minus1 31 is the most allowed; 32 fails.
      {"00000100000" "00000000" + std::string(32 * 3, '1') + std::string(20, '0'), true, 0,
       11 + 8 + 96 + 20},
      {"00000100001" "00000000" + std::string(33 * 3, '1') + std::string(20, '0'), true, 0,
       std::nullopt},
      {"1" "00000000" "111" + std::string(12, '0'), true, 0, std::nullopt},  // lengths cut
  };
  for (const auto& c : cases) {
    const auto data = bits(c.code);
    BitReader r(data);
    const bool ok = c.hrd ? r.skip_hrd_parameters() : r.skip_scaling_list(c.size);
    EXPECT_EQ(ok, c.end.has_value()) << c.code;
    if (c.end) {
      EXPECT_EQ(r.position(), *c.end) << c.code;
    }
  }
}

// ---------------------------------------------------------------- bit writing

TEST(H264Bits, WriterFillsBytesFromTheTop) {
  struct Case {
    std::function<void(BitWriter&)> write;
    std::string expected;
  };
  const Case cases[] = {
      {[](BitWriter& w) { w.write_bit(true); }, "1"},
      {[](BitWriter& w) { w.write_bits(0x5, 3); w.write_bits(0xFF, 8); }, "10111111111"},
      {[](BitWriter& w) { w.write_ue(0); w.write_ue(1); w.write_ue(2); w.write_ue(7); },
       "1" "010" "011" "0001000"},
      {[](BitWriter& w) { w.write_ue(0xFFFFFFFE); }, std::string(31, '0') + "1" + std::string(31, '1')},
      {[](BitWriter& w) { w.write_ue(0xFFFFFFFF); }, std::string(32, '0') + "1" + std::string(32, '0')},
      {[](BitWriter& w) { w.write_bit(true); w.copy_bits(Bytes{0xF0, 0x0F}, 12); }, "1" "111100000000"},
      {[](BitWriter& w) { w.copy_bits(Bytes{0xAB}, 20); }, "10101011"},  // never past the source
      {[](BitWriter& w) { w.write_empty_vui_flags(); }, "00000000"},
      {[](BitWriter& w) { w.write_bitstream_restriction(3); },
       "1" "1" "011" "010" "000010000" "000010000" "1" "00100"},
      {[](BitWriter& w) { w.write_bit(true); w.write_trailing_bits(); }, "11000000"},
      {[](BitWriter& w) { w.write_bits(0, 8); w.write_trailing_bits(); }, "0000000010000000"},
  };
  for (const auto& c : cases) {
    BitWriter w;
    c.write(w);
    EXPECT_EQ(w.bit_count(), c.expected.size()) << c.expected;
    // The byte count is bits rounded up to whole bytes: 11 bits need 2 bytes.
    EXPECT_EQ(w.bytes().size(), (c.expected.size() + 7) / 8) << c.expected;
    EXPECT_EQ(bit_string(w.bytes(), w.bit_count()), c.expected);
    // Bits past the count are 0.
    EXPECT_EQ(bit_string(w.bytes(), w.bytes().size() * 8).substr(c.expected.size()),
              std::string(w.bytes().size() * 8 - c.expected.size(), '0'));
  }
}

// After two zero bytes, a following byte of 0 to 3 gets a 0x03 inserted before it, while 0x04 does
// not. The zero count restarts after an insertion, so five zeros become 00 00 03 00 00 03 00. Two
// zeros at the very end stay as they are. Each case is also unescaped back to its RBSP.
TEST(H264Bits, EmulationPreventionBothWays) {
  struct Case {
    Bytes rbsp, escaped;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x00, 0x00}, {0x00, 0x00}},
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x67, 0x00, 0x01, 0x00, 0x00, 0xFF}, {0x67, 0x00, 0x01, 0x00, 0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::stream::escape_rbsp(c.rbsp), c.escaped);
    EXPECT_EQ(zx::stream::unescape_rbsp(c.escaped), c.rbsp);
  }
}

// Each unit is the byte range [begin, end) after a three- or four-byte start code. Bytes before
// the first start code belong to no unit. Zeros just before a start code belong to neither
// neighbour, while zeros at the very end stay in the last unit. Back-to-back start codes give
// empty units.
TEST(H264Units, StartCodesSplitUnitsAndTrailingZerosStayBetween) {
  using zx::stream::NalUnit;
  struct Case {
    Bytes data;
    std::vector<std::pair<std::size_t, std::size_t>> units;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x67, 0x42, 0x00}, {}},
      {{0x00, 0x00, 0x01}, {{3, 3}}},
      {{0x00, 0x00, 0x01, 0x67, 0x42}, {{3, 5}}},
      {{0x00, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x01, 0x68}, {{4, 5}, {8, 9}}},
      // The last unit runs to the end, zeros included.
      {{0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00}, {{3, 4}, {9, 12}}},
      {{0xAA, 0x00, 0x00, 0x01, 0x65, 0x88}, {{4, 6}}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, {{3, 3}, {6, 6}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const NalUnit& u : zx::stream::split_nal_units(c.data)) got.emplace_back(u.begin, u.end);
    EXPECT_EQ(got, c.units);
  }
}

// ---------------------------------------------------------------- SPS

// An SPS RBSP written field by field from ITU-T H.264 7.3.2.1.1 and E.1.1.
struct SpsSpec {
  // The defaults describe a Baseline SPS with poc type 2, one reference frame and no VUI; the
  // rewrite tests start from this as their base case.
  std::uint32_t profile_idc = 66;
  std::uint8_t constraint = 0xC0;
  std::uint8_t level_idc = 30;
  std::uint32_t sps_id = 0;
  std::uint32_t chroma_format_idc = 1;
  int scaling_lists = -1;  // -1: no matrix; else lists with a matrix (-8 delta on odd ones)
  std::uint32_t poc_type = 2;
  std::uint32_t poc_cycle = 0;
  std::uint32_t ref_frames = 1;
  bool frame_mbs_only = true;
  bool cropping = false;
  // kVui writes VUI parameters without the bitstream restriction; kRestriction writes them with
  // it, using the fields below.
  enum { kNoVui, kVui, kRestriction } vui = kNoVui;
  bool aspect_255 = false;
  bool timing = false;
  int hrd_cpb = -1;  // -1: none; else cpb_cnt_minus1 of NAL HRD parameters
  std::uint32_t mv_h = 15, mv_v = 15, bytes_denom = 2, bits_denom = 1;
  std::uint32_t reorder = 0, dec_buffering = 1;
};

struct BuiltSps {
  Bytes rbsp;
  // Bit offset of vui_parameters_present_flag, which parse_sps must report identically.
  std::uint64_t vui_flag_at = 0;
  std::uint64_t fields_end = 0;  // before the trailing bits
};

// Writes the SPS fields in syntax order with fixed values for everything SpsSpec does not vary,
// then the trailing bits, and records the two bit offsets the tests compare against.
BuiltSps build_sps(const SpsSpec& s) {
  BitWriter w;
  w.write_bits(s.profile_idc, 8);
  w.write_bits(s.constraint, 8);
  w.write_bits(s.level_idc, 8);
  w.write_ue(s.sps_id);
  // Only these four profile values get the chroma, bit-depth and scaling block here, so a spec
  // with any other profile writes no scaling lists even if scaling_lists is set.
  const bool high = s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
                    s.profile_idc == 244;
  if (high) {
    w.write_ue(s.chroma_format_idc);
    // separate_colour_plane_flag appears only for 4:4:4 chroma.
    if (s.chroma_format_idc == 3) w.write_bit(false);
    w.write_ue(0);
    w.write_ue(0);
    w.write_bit(false);
    w.write_bit(s.scaling_lists >= 0);
    if (s.scaling_lists >= 0) {
      // 4:4:4 carries 12 lists, the other chroma formats 8; the first six are 16-entry lists and
      // the rest 64-entry lists.
      const int lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const bool present = i < s.scaling_lists;
        w.write_bit(present);
        if (!present) continue;
        if (i % 2) {
          w.write_ue(16);  // se(-8): next scale 0, the list stops
        } else {
          // ue 1 is se +1 and ue 0 is se 0, so the scale climbs every third entry and never
          // reaches 0; every entry is therefore read, at most 22 steps above 8 for 64 entries.
          for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.write_ue(j % 3 == 0 ? 1 : 0);  // +1
        }
      }
    }
  }
  w.write_ue(0);  // log2_max_frame_num_minus4
  w.write_ue(s.poc_type);
  if (s.poc_type == 0) {
    // log2_max_pic_order_cnt_lsb_minus4, present only for poc type 0.
    w.write_ue(2);
  } else if (s.poc_type == 1) {
    w.write_bit(false);
    w.write_ue(3);
    w.write_ue(4);
    w.write_ue(s.poc_cycle);
    // At most 300 offsets are written whatever poc_cycle says, so the malformed count of 256 used
    // later still writes all of its entries.
    for (std::uint32_t i = 0; i < s.poc_cycle && i < 300; ++i) w.write_ue(1);
  }
  w.write_ue(s.ref_frames);
  w.write_bit(false);
  w.write_ue(19);  // 320 pixels
  w.write_ue(14);  // 240 pixels
  w.write_bit(s.frame_mbs_only);
  // mb_adaptive_frame_field_flag exists only when frames may be coded as fields.
  if (!s.frame_mbs_only) w.write_bit(false);
  w.write_bit(true);
  w.write_bit(s.cropping);
  if (s.cropping) {
    for (int i = 0; i < 4; ++i) w.write_ue(i);
  }
  BuiltSps out;
  // Taken before the flag is written, so it equals the number of bits in every field before the
  // VUI.
  out.vui_flag_at = w.bit_count();
  w.write_bit(s.vui != SpsSpec::kNoVui);
  if (s.vui != SpsSpec::kNoVui) {
    w.write_bit(s.aspect_255);
    if (s.aspect_255) {
      // aspect_ratio_idc 255 is followed by a 16-bit sar_width and a 16-bit sar_height, written
      // here as one 32-bit value.
      w.write_bits(255, 8);
      w.write_bits(0x00010001, 32);
    }
    w.write_bit(false);  // overscan
    w.write_bit(false);  // video signal type
    w.write_bit(false);  // chroma location
    w.write_bit(s.timing);
    if (s.timing) {
      w.write_bits(1, 32);
      w.write_bits(60, 32);
      w.write_bit(false);
    }
    w.write_bit(s.hrd_cpb >= 0);
    if (s.hrd_cpb >= 0) {
      w.write_ue(static_cast<std::uint32_t>(s.hrd_cpb));
      // bit_rate_scale and cpb_size_scale, four bits each.
      w.write_bits(0x14, 8);
      for (int i = 0; i <= s.hrd_cpb; ++i) {
        w.write_ue(1000);
        w.write_ue(2000);
        w.write_bit(false);
      }
      // Four 5-bit length fields end the HRD parameters.
      w.write_bits(0, 20);
    }
    w.write_bit(false);  // VCL HRD
    // low_delay_hrd_flag is present only when some HRD parameters were written.
    if (s.hrd_cpb >= 0) w.write_bit(false);  // low_delay_hrd_flag
    w.write_bit(false);  // pic_struct_present_flag
    w.write_bit(s.vui == SpsSpec::kRestriction);
    if (s.vui == SpsSpec::kRestriction) {
      w.write_bit(true);
      w.write_ue(s.bytes_denom);
      w.write_ue(s.bits_denom);
      w.write_ue(s.mv_h);
      w.write_ue(s.mv_v);
      w.write_ue(s.reorder);
      w.write_ue(s.dec_buffering);
    }
  }
  // Taken before the trailing bits, so truncation tests can cut inside the last real field.
  out.fields_end = w.bit_count();
  w.write_trailing_bits();
  out.rbsp = std::move(w).take();
  return out;
}

// Only the RBSP is escaped, not the header byte; a three-byte start code is chosen when four is
// false.
Bytes nal(std::uint8_t header, const Bytes& rbsp, bool four = true) {
  Bytes out = four ? Bytes{0, 0, 0, 1, header} : Bytes{0, 0, 1, header};
  const auto escaped = zx::stream::escape_rbsp(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

Bytes sps_nal(const SpsSpec& s, bool four = true) { return nal(0x67, build_sps(s).rbsp, four); }

// The PPS and IDR bytes must come through each rewrite unchanged; the IDR uses a three-byte start
// code to mix both forms in one input.
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

// The SPS the rewrite should produce: the same fields, then "no reordering" with
// max_dec_frame_buffering D (empty VUI flags when there was no VUI).
SpsSpec with_restriction(SpsSpec s, std::uint32_t d) {
  s.vui = SpsSpec::kRestriction;
  s.bytes_denom = 2;
  s.bits_denom = 1;
  s.mv_h = s.mv_v = 15;
  s.reorder = 0;
  s.dec_buffering = d;
  return s;
}

// The specs cover Baseline defaults; High 4:4:4 with 12 lists and poc type 0; High with 5 lists,
// an extended SAR, timing, three HRD CPBs and a restriction; and poc type 1 with a 255-offset
// cycle, field coding, cropping and a VUI. Matching vui_flag_at shows the parser consumed every
// earlier variable-length field exactly.
TEST(H264Sps, ParsesTheFieldsTheRewriteNeeds) {
  SpsSpec high444;
  high444.profile_idc = 244;
  high444.chroma_format_idc = 3;
  high444.scaling_lists = 12;
  high444.poc_type = 0;
  SpsSpec high;
  high.profile_idc = 100;
  high.scaling_lists = 5;
  high.vui = SpsSpec::kRestriction;
  high.reorder = 2;
  high.dec_buffering = 4;
  high.aspect_255 = true;
  high.timing = true;
  high.hrd_cpb = 2;
  SpsSpec poc1;
  poc1.poc_type = 1;
  poc1.poc_cycle = 255;
  poc1.frame_mbs_only = false;
  poc1.cropping = true;
  poc1.vui = SpsSpec::kVui;
  for (const SpsSpec& spec : {SpsSpec{}, high444, high, poc1}) {
    const auto built = build_sps(spec);
    const auto parsed = zx::stream::parse_sps(built.rbsp);
    ASSERT_TRUE(parsed) << spec.profile_idc;
    EXPECT_EQ(parsed->profile_idc, spec.profile_idc);
    EXPECT_EQ(parsed->pic_order_cnt_type, spec.poc_type);
    EXPECT_EQ(parsed->max_num_ref_frames, spec.ref_frames);
    EXPECT_EQ(parsed->vui_flag_at, built.vui_flag_at);
    EXPECT_EQ(parsed->vui, spec.vui != SpsSpec::kNoVui);
    EXPECT_EQ(parsed->restriction, spec.vui == SpsSpec::kRestriction);
    if (parsed->restriction) {
      EXPECT_EQ(parsed->max_num_reorder_frames, spec.reorder);
      EXPECT_EQ(parsed->max_dec_frame_buffering, spec.dec_buffering);
    }
  }
}

// In these cases the SPS is rewritten when poc type is 2, or on Baseline with poc type 0; Main
// with poc type 0 and High with poc type 1 stay. D follows max_num_ref_frames but is at least 1,
// as the 0-frame case shows. An existing restriction with no reordering and buffering at or below
// D is left alone; reordering above 0 or buffering above D is replaced.
TEST(H264Sps, RewriteWritesNoReorderingOnlyWhereTheStreamCannotReorder) {
  struct Case {
    const char* name;
    SpsSpec spec;
    std::optional<std::uint32_t> d;  // none: left unchanged
  };
  SpsSpec b;  // baseline, poc type 2, one reference frame, no VUI
  // Copies the base spec and applies one change, so each case differs from the baseline only where
  // it says.
  auto with = [](SpsSpec s, auto&& change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"baseline without VUI", b, 1u},
      {"no reference frames", with(b, [](SpsSpec& s) { s.ref_frames = 0; }), 1u},
      {"four reference frames", with(b, [](SpsSpec& s) { s.ref_frames = 4; }), 4u},
      {"baseline, poc type 0", with(b, [](SpsSpec& s) { s.poc_type = 0; }), 1u},
      {"VUI without restriction", with(b, [](SpsSpec& s) {
         s.vui = SpsSpec::kVui;
         s.timing = true;
         s.aspect_255 = true;
       }), 1u},
      {"already no reordering", with(b, [](SpsSpec& s) {
         s.vui = SpsSpec::kRestriction;
         s.dec_buffering = 1;
       }), std::nullopt},
      {"buffering below D is kept", with(b, [](SpsSpec& s) {
         s.ref_frames = 3;
         s.vui = SpsSpec::kRestriction;
         s.dec_buffering = 2;
       }), std::nullopt},
      {"buffering above D", with(b, [](SpsSpec& s) {
         s.vui = SpsSpec::kRestriction;
         s.dec_buffering = 5;
       }), 1u},
      {"reordering 2 with small buffering", with(b, [](SpsSpec& s) {
         s.vui = SpsSpec::kRestriction;
         s.reorder = 2;
         s.dec_buffering = 1;
       }), 1u},
      {"main, poc type 2, HRD", with(b, [](SpsSpec& s) {
         s.profile_idc = 77;
         s.ref_frames = 3;
         s.vui = SpsSpec::kVui;
         s.hrd_cpb = 0;
       }), 3u},
      {"high, poc type 2, scaling lists", with(b, [](SpsSpec& s) {
         s.profile_idc = 100;
         s.scaling_lists = 8;
       }), 1u},
      {"high 4:4:4, twelve lists", with(b, [](SpsSpec& s) {
         s.profile_idc = 244;
         s.chroma_format_idc = 3;
         s.scaling_lists = 12;
         s.vui = SpsSpec::kVui;
       }), 1u},
      {"main, poc type 0: may reorder", with(b, [](SpsSpec& s) {
         s.profile_idc = 77;
         s.poc_type = 0;
       }), std::nullopt},
      {"high, poc type 1: may reorder", with(b, [](SpsSpec& s) {
         s.profile_idc = 100;
         s.poc_type = 1;
         s.poc_cycle = 2;
         s.vui = SpsSpec::kRestriction;
         s.reorder = 2;
         s.dec_buffering = 4;
       }), std::nullopt},
  };
  for (const auto& c : cases) {
    // The SPS goes first with a four-byte start code, so the slice follows it.
    const Bytes input = cat({sps_nal(c.spec), kPps, kIdr});
    const auto out = zx::stream::rewrite_sps(input);
    if (!c.d) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    // The new SPS equals one written from scratch with the restriction, trailing
    // bits and all; the PPS and the slice follow byte for byte.
    const Bytes expected = cat({sps_nal(with_restriction(c.spec, *c.d)), kPps, kIdr});
    EXPECT_EQ(*out, expected) << c.name;
  }
}

// rewrite_sps returns nullopt when nothing changed: no start code, empty input, an SPS only after
// the first slice, or an SPS holding only its header byte. Otherwise each SPS before the first
// slice is replaced in place. Its three-byte start code, the bytes before the first start code and
// the zeros between units all stay.
TEST(H264Sps, RewriteKeepsEveryOtherByte) {
  SpsSpec b;
  const Bytes rewritten = sps_nal(with_restriction(b, 1), false);
  const Bytes sei = {0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80};
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> output;
  };
  const Case cases[] = {
      {"no start code", build_sps(b).rbsp, std::nullopt},
      {"empty", {}, std::nullopt},
      {"three-byte start codes and bytes before the first",
       cat({Bytes{0xAB}, aud, sps_nal(b, false), sei, kIdr}),
       cat({Bytes{0xAB}, aud, rewritten, sei, kIdr})},
      {"zero bytes after the SPS stay", cat({sps_nal(b, false), Bytes{0, 0}, kPps}),
       cat({rewritten, Bytes{0, 0}, kPps})},
      {"an SPS after the first slice is left", cat({kIdr, sps_nal(b, false)}), std::nullopt},
      {"two SPS before the slice, one after",
       cat({sps_nal(b, false), sps_nal(b, false), kIdr, sps_nal(b, false)}),
       cat({rewritten, rewritten, kIdr, sps_nal(b, false)})},
      {"an SPS that is the last unit", cat({aud, sps_nal(b, false)}), cat({aud, rewritten})},
      {"an SPS of only its header", cat({Bytes{0, 0, 1, 0x67}, kPps}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::stream::rewrite_sps(c.input), c.output) << c.name;
  }
}

// ue(255) is eight zeros, a 1, then eight bits. After a zero constraint byte and a zero level,
// this makes three zero bytes, so escaping puts 0x03 before the third. Bytes 5 to 9 skip the
// four-byte start code and header.
TEST(H264Sps, EmulationPreventionIsRemovedBeforeParsingAndAddedAfter) {
  SpsSpec s;
  s.constraint = 0;
  s.level_idc = 0;
  s.sps_id = 255;  // eight leading zero bits: 0x00 0x00 0x00 after profile_idc
  const auto built = build_sps(s);
  ASSERT_EQ(Bytes(built.rbsp.begin(), built.rbsp.begin() + 4), (Bytes{66, 0, 0, 0}));
  const Bytes input = cat({nal(0x67, built.rbsp), kIdr});
  ASSERT_EQ(Bytes(input.begin() + 5, input.begin() + 10), (Bytes{66, 0, 0, 3, 0}));
  const auto out = zx::stream::rewrite_sps(input);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, cat({nal(0x67, build_sps(with_restriction(s, 1)).rbsp), kIdr}));
  // The rewritten SPS still holds the 0x03, showing the output is escaped again after rewriting.
  EXPECT_EQ(Bytes(out->begin() + 5, out->begin() + 10), (Bytes{66, 0, 0, 3, 0}));
}

// Each bad RBSP must fail both to parse and to rewrite on its own. Placed before a good SPS, it is
// kept byte for byte while the good one is still rewritten. 255 offsets parse in the parse test,
// so 256 probes the upper bound.
TEST(H264Sps, MalformedSpsPassesUnchangedAndTheRestIsStillExamined) {
  SpsSpec b;
  auto with = [](SpsSpec s, auto&& change) {
    change(s);
    return s;
  };
  const Bytes good_rbsp = build_sps(b).rbsp;
  // reorder 1 forces a rewrite, and timing with four HRD CPBs makes the VUI long, so each cut
  // below falls somewhere inside the fields.
  const auto long_vui = build_sps(with(b, [](SpsSpec& s) {
    s.vui = SpsSpec::kRestriction;
    s.timing = true;
    s.hrd_cpb = 3;
    s.reorder = 1;
  }));
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"two bytes", {66, 0xC0}},
      {"poc cycle of 256", build_sps(with(b, [](SpsSpec& s) {
         s.poc_type = 1;
         s.poc_cycle = 256;
       })).rbsp},
      {"cpb_cnt_minus1 32", build_sps(with(b, [](SpsSpec& s) {
         s.vui = SpsSpec::kRestriction;
         s.reorder = 1;
         s.hrd_cpb = 32;
       })).rbsp},
      {"32 leading zeros", cat({Bytes{66, 0xC0, 30, 0, 0, 0, 0}, Bytes(8, 0xFF)})},
  };
  // Every cut that loses a bit of the last field.
  for (std::size_t n = 0; n * 8 < long_vui.fields_end; ++n) {
    bad.emplace_back("cut at " + std::to_string(n),
                     Bytes(long_vui.rbsp.begin(), long_vui.rbsp.begin() + static_cast<long>(n)));
  }
  for (const auto& [name, rbsp] : bad) {
    EXPECT_FALSE(zx::stream::parse_sps(rbsp)) << name;
    EXPECT_FALSE(zx::stream::rewrite_sps_rbsp(rbsp)) << name;
    // A good SPS after the bad one is still rewritten; the bad one keeps its bytes.
    const Bytes bad_nal = nal(0x67, rbsp);
    const auto out = zx::stream::rewrite_sps(cat({bad_nal, nal(0x67, good_rbsp), kIdr}));
    ASSERT_TRUE(out) << name;
    EXPECT_EQ(*out, cat({bad_nal, nal(0x67, build_sps(with_restriction(b, 1)).rbsp), kIdr})) << name;
  }
}

}  // namespace
