/*
 * Parses just enough of an H.264 SPS to find where its VUI and bitstream restriction flags sit. It
 * then rebuilds the RBSP by copying the bits before that point and appending a restriction with
 * max_num_reorder_frames 0. rewrite_sps walks an Annex B packet with for_each_nal_unit, unescapes
 * each SPS payload and hands it to rewrite_sps_rbsp. It then re-escapes the result and splices it
 * between the untouched bytes. BitReader reports every overrun as an empty optional or false,
 * which each parse step turns into nullopt, so a malformed SPS is never rewritten.
 */
#include "bridge/src/stream/h264.hpp"

#include <bit>
#include <cstring>

namespace zx::stream {

namespace {

// Caps ue(v) prefixes so the value fits 32 bits: 31 zeros and a 31-bit tail give at most 2^32 - 2.
constexpr unsigned kMaxLeadingZeros = 31;
// Bounds num_ref_frames_in_pic_order_cnt_cycle, and with it the skip loop in parse_sps.
constexpr std::uint32_t kMaxPocCycle = 255;
// A larger cpb_cnt_minus1 fails, so skip_hrd_parameters loops at most 32 times.
constexpr std::uint32_t kMaxCpbCount = 31;  // cpb_cnt_minus1

constexpr std::uint8_t kNalSps = 7;

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrix fields; for the
// others parse_sps goes straight to log2_max_frame_num_minus4.
bool has_chroma_info(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Streams that cannot put a picture out of decoding order: baseline has no B
// slices, and picture order count type 2 ties output order to decoding order.
bool cannot_reorder(const SpsLayout& sps) {
  return sps.profile_idc == 66 || sps.pic_order_cnt_type == 2;
}

}  // namespace

// ---------------------------------------------------------------- BitReader

std::optional<std::uint32_t> BitReader::read_bits(unsigned count) {
  // The check against the remaining bits comes before any read, so a failed read leaves position_
  // unchanged; a count of 0 is rejected.
  if (count < 1 || count > 32 || count > size_bits() - position_) return std::nullopt;
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    const auto byte = bytes_[position_ >> 3];
    // Bit 0 of the stream is the top bit of byte 0; position 10, for example, takes bit 5 (mask
    // 0x20) of byte 1.
    value = (value << 1) | ((byte >> (7 - (position_ & 7))) & 1u);
    ++position_;
  }
  return value;
}

std::optional<bool> BitReader::read_flag() {
  const auto bit = read_bits(1);
  if (!bit) return std::nullopt;
  return *bit != 0;
}

bool BitReader::skip_bits(std::uint64_t count) {
  if (count > size_bits() - position_) return false;
  position_ += count;
  return true;
}

// Counts leading zeros up to the first 1, then reads that many bits: 00101 gives zeros 2 and tail
// 1, so (4 - 1) + 1 = 4; a lone 1 is 0.
std::optional<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bits(1);
    if (!bit) return std::nullopt;
    if (*bit) break;
    if (++zeros > kMaxLeadingZeros) return std::nullopt;
  }
  if (zeros == 0) return 0u;
  const auto tail = read_bits(zeros);
  if (!tail) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *tail);
}

std::optional<std::int64_t> BitReader::read_se() {
  const auto code = read_ue();
  if (!code) return std::nullopt;
  const auto k = std::int64_t{*code};
  // Odd codes map to positive values and even codes to negative: 1 gives 1, 2 gives -1, 3 gives 2,
  // 4 gives -2.
  return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

bool BitReader::skip_exp_golomb() { return read_ue().has_value(); }

// Reads a delta while the running next scale is non-zero; once it reaches 0, the remaining entries
// reuse the last scale and take no bits.
bool BitReader::skip_scaling_list(unsigned size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = read_se();
      if (!delta) return false;
      // The double modulo keeps the result in 0..255 even when last + delta is negative, because
      // C++ % keeps the dividend's sign; 8 - 20 + 256 gives 244.
      next = ((last + *delta + 256) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

bool BitReader::skip_hrd_parameters() {
  const auto cpb_cnt_minus1 = read_ue();
  if (!cpb_cnt_minus1 || *cpb_cnt_minus1 > kMaxCpbCount) return false;
  if (!skip_bits(8)) return false;  // bit_rate_scale, cpb_size_scale
  for (std::uint32_t i = 0; i <= *cpb_cnt_minus1; ++i) {
    // Each CPB has bit_rate_value_minus1, cpb_size_value_minus1 and a cbr_flag.
    if (!skip_exp_golomb() || !skip_exp_golomb() || !skip_bits(1)) return false;
  }
  // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
  // dpb_output_delay_length_minus1, time_offset_length
  return skip_bits(20);
}

// ---------------------------------------------------------------- BitWriter

void BitWriter::write_bit(bool bit) {
  // A zero byte is opened at each byte boundary, so only 1 bits need OR-ing in.
  if ((bits_ & 7) == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ & 7));
  ++bits_;
}

void BitWriter::write_bits(std::uint32_t value, unsigned count) {
  for (unsigned i = count; i > 0; --i) write_bit(((value >> (i - 1)) & 1u) != 0);
}

// Writes value + 1 behind one fewer zeros than its bit width: 4 becomes code 5 (101, width 3),
// written 00101; the 64-bit code keeps 0xFFFFFFFF + 1 from wrapping.
void BitWriter::write_ue(std::uint32_t value) {
  const std::uint64_t code = std::uint64_t{value} + 1;
  const auto width = static_cast<unsigned>(std::bit_width(code));
  for (unsigned i = 1; i < width; ++i) write_bit(false);
  for (unsigned i = width; i > 0; --i) write_bit(((code >> (i - 1)) & 1u) != 0);
}

void BitWriter::copy_bits(std::span<const std::uint8_t> source, std::uint64_t count) {
  const auto available = std::uint64_t{source.size()} * 8;
  // A count past the source is clamped to the source's whole length in bits.
  if (count > available) count = available;
  for (std::uint64_t i = 0; i < count; ++i) {
    write_bit(((source[i >> 3] >> (7 - (i & 7))) & 1u) != 0);
  }
}

void BitWriter::write_empty_vui_flags() { write_bits(0, 8); }

void BitWriter::write_bitstream_restriction(std::uint32_t max_dec_frame_buffering) {
  write_bit(true);   // bitstream_restriction_flag
  write_bit(true);   // motion_vectors_over_pic_boundaries_flag
  write_ue(2);       // max_bytes_per_pic_denom
  write_ue(1);       // max_bits_per_mb_denom
  write_ue(15);      // log2_max_mv_length_horizontal
  write_ue(15);      // log2_max_mv_length_vertical
  write_ue(0);       // max_num_reorder_frames
  write_ue(max_dec_frame_buffering);
}

void BitWriter::write_trailing_bits() {
  write_bit(true);
  while ((bits_ & 7) != 0) write_bit(false);
}

// ---------------------------------------------------------------- emulation prevention

std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  unsigned zeros = 0;
  for (const auto byte : rbsp) {
    // 00 00 01 becomes 00 00 03 01; the count restarts after the inserted 0x03, so 00 00 00 00
    // becomes 00 00 03 00 00.
    if (zeros >= 2 && byte < 0x04) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  unsigned zeros = 0;
  for (const auto byte : payload) {
    // Any 0x03 after two zeros is dropped, whatever follows; the count restarts, so 00 00 03 00 00
    // 03 loses both escapes.
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// ---------------------------------------------------------------- NAL units

namespace {

// Where the next 0x00 0x00 0x01 at or after `from` begins; the size when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> bytes, std::size_t from) {
  const auto n = bytes.size();
  // Starting at from + 2 lets a code that begins exactly at from be found by its 0x01; a 0x01
  // without two zeros before it is passed by the loop's ++i. For 00 00 00 01 from 0, it finds 0x01
  // at 3 and returns 1.
  for (auto i = from + 2; i < n; ++i) {
    const void* one = std::memchr(bytes.data() + i, 0x01, n - i);
    if (one == nullptr) return n;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - bytes.data());
    if (bytes[i - 1] == 0 && bytes[i - 2] == 0) return i - 2;
  }
  return n;
}

// Calls `visit(unit)` for each unit in order until it returns false; units are found
// as they are visited, so a caller that stops early does not scan the rest.
template <typename Visit>
void for_each_nal_unit(std::span<const std::uint8_t> bytes, Visit&& visit) {
  auto at = find_start_code(bytes, 0);
  while (at < bytes.size()) {
    // The extra zero of a four-byte start code lies before the returned offset, so begin is always
    // just past the 0x01: at 1 gives begin 4 in 00 00 00 01.
    const auto begin = at + 3;
    const auto next = find_start_code(bytes, begin);
    auto end = next;
    // Zeros before the next start code, such as a four-byte code's leading zero, are trimmed; the
    // last unit keeps any trailing zeros.
    if (next < bytes.size()) {
      while (end > begin && bytes[end - 1] == 0) --end;
    }
    if (!visit(NalUnit{begin, end})) return;
    at = next;
  }
}

}  // namespace

std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> bytes) {
  std::vector<NalUnit> units;
  for_each_nal_unit(bytes, [&](NalUnit unit) {
    units.push_back(unit);
    return true;
  });
  return units;
}

// ---------------------------------------------------------------- SPS

std::optional<SpsLayout> parse_sps(std::span<const std::uint8_t> rbsp) {
  // Three bytes cover profile_idc, the constraint byte and level_idc, so the 24-bit skip below
  // cannot fail.
  if (rbsp.size() < 3) return std::nullopt;
  BitReader r(rbsp);
  SpsLayout sps;
  sps.profile_idc = rbsp[0];
  r.skip_bits(24);  // profile_idc, constraint flags, level_idc
  if (!r.skip_exp_golomb()) return std::nullopt;  // seq_parameter_set_id

  if (has_chroma_info(sps.profile_idc)) {
    const auto chroma_format_idc = r.read_ue();
    if (!chroma_format_idc) return std::nullopt;
    // The number of scaling-list flags is 8, or 12 for chroma_format_idc 3; the first 6 lists have
    // 16 entries and the rest 64.
    unsigned lists = 8;
    if (*chroma_format_idc == 3) {
      if (!r.skip_bits(1)) return std::nullopt;  // separate_colour_plane_flag
      lists = 12;
    }
    if (!r.skip_exp_golomb() || !r.skip_exp_golomb()) return std::nullopt;  // bit depths
    if (!r.skip_bits(1)) return std::nullopt;  // qpprime_y_zero_transform_bypass_flag
    const auto matrix = r.read_flag();
    if (!matrix) return std::nullopt;
    if (*matrix) {
      for (unsigned i = 0; i < lists; ++i) {
        const auto present = r.read_flag();
        if (!present) return std::nullopt;
        if (*present && !r.skip_scaling_list(i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }

  if (!r.skip_exp_golomb()) return std::nullopt;  // log2_max_frame_num_minus4
  const auto poc_type = r.read_ue();
  if (!poc_type) return std::nullopt;
  sps.pic_order_cnt_type = *poc_type;
  if (*poc_type == 0) {
    if (!r.skip_exp_golomb()) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (*poc_type == 1) {
    // delta_pic_order_always_zero_flag, offset_for_non_ref_pic, offset_for_top_to_bottom_field
    if (!r.skip_bits(1) || !r.skip_exp_golomb() || !r.skip_exp_golomb()) return std::nullopt;
    const auto cycle = r.read_ue();
    if (!cycle || *cycle > kMaxPocCycle) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!r.skip_exp_golomb()) return std::nullopt;  // offset_for_ref_frame
    }
  }

  const auto ref_frames = r.read_ue();
  if (!ref_frames) return std::nullopt;
  sps.max_num_ref_frames = *ref_frames;
  // gaps_in_frame_num_value_allowed_flag, pic_width_in_mbs_minus1, pic_height_in_map_units_minus1
  if (!r.skip_bits(1) || !r.skip_exp_golomb() || !r.skip_exp_golomb()) return std::nullopt;
  const auto frame_mbs_only = r.read_flag();
  if (!frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !r.skip_bits(1)) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!r.skip_bits(1)) return std::nullopt;                        // direct_8x8_inference_flag
  const auto cropping = r.read_flag();
  if (!cropping) return std::nullopt;
  if (*cropping) {
    for (int i = 0; i < 4; ++i) {
      if (!r.skip_exp_golomb()) return std::nullopt;
    }
  }

  // Recorded before the flag is read, so rewrite_sps_rbsp can copy everything ahead of it and
  // write a new flag in its place.
  sps.vui_flag_at = r.position();
  const auto vui = r.read_flag();
  if (!vui) return std::nullopt;
  sps.vui = *vui;
  // Without VUI the later fields are absent and restriction stays false.
  if (!sps.vui) return sps;

  const auto aspect = r.read_flag();
  if (!aspect) return std::nullopt;
  if (*aspect) {
    const auto idc = r.read_bits(8);
    // aspect_ratio_idc 255 is followed by sar_width and sar_height, 16 bits each.
    if (!idc || (*idc == 255 && !r.skip_bits(32))) return std::nullopt;  // sar_width, sar_height
  }
  const auto overscan = r.read_flag();
  if (!overscan || (*overscan && !r.skip_bits(1))) return std::nullopt;
  const auto signal_type = r.read_flag();
  if (!signal_type) return std::nullopt;
  if (*signal_type) {
    if (!r.skip_bits(4)) return std::nullopt;  // video_format, video_full_range_flag
    const auto colour = r.read_flag();
    // colour_primaries, transfer_characteristics and matrix_coefficients, 8 bits each.
    if (!colour || (*colour && !r.skip_bits(24))) return std::nullopt;
  }
  const auto chroma_loc = r.read_flag();
  if (!chroma_loc || (*chroma_loc && (!r.skip_exp_golomb() || !r.skip_exp_golomb()))) {
    return std::nullopt;
  }
  const auto timing = r.read_flag();
  if (!timing || (*timing && !r.skip_bits(65))) return std::nullopt;  // two u32 and a flag
  const auto nal_hrd = r.read_flag();
  if (!nal_hrd || (*nal_hrd && !r.skip_hrd_parameters())) return std::nullopt;
  const auto vcl_hrd = r.read_flag();
  if (!vcl_hrd || (*vcl_hrd && !r.skip_hrd_parameters())) return std::nullopt;
  // low_delay_hrd_flag is present only when either HRD block was.
  if ((*nal_hrd || *vcl_hrd) && !r.skip_bits(1)) return std::nullopt;  // low_delay_hrd_flag
  if (!r.skip_bits(1)) return std::nullopt;                            // pic_struct_present_flag

  sps.restriction_flag_at = r.position();
  const auto restriction = r.read_flag();
  if (!restriction) return std::nullopt;
  sps.restriction = *restriction;
  if (!sps.restriction) return sps;
  if (!r.skip_bits(1)) return std::nullopt;  // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) {  // max_bytes_per_pic_denom to log2_max_mv_length_vertical
    if (!r.skip_exp_golomb()) return std::nullopt;
  }
  const auto reorder = r.read_ue();
  // dec_buffering is read only when reorder parsed, so a non-empty dec_buffering means reorder has
  // a value too.
  const auto dec_buffering = reorder ? r.read_ue() : std::nullopt;
  if (!dec_buffering) return std::nullopt;
  sps.max_num_reorder_frames = *reorder;
  sps.max_dec_frame_buffering = *dec_buffering;
  return sps;
}

std::optional<std::vector<std::uint8_t>> rewrite_sps_rbsp(std::span<const std::uint8_t> rbsp) {
  const auto sps = parse_sps(rbsp);
  // Nothing for an SPS that does not parse or one that may reorder.
  if (!sps || !cannot_reorder(*sps)) return std::nullopt;
  // max_num_ref_frames raised to 1 when it is 0: 4 reference frames give 4, and 0 give 1.
  const std::uint32_t buffering = sps->max_num_ref_frames == 0 ? 1 : sps->max_num_ref_frames;

  BitWriter out;
  if (!sps->vui) {
    // Without VUI: the bits up to the flag, a 1 in its place, eight zero presence flags, then the
    // restriction; with both HRD flags 0, no low_delay_hrd_flag follows.
    out.copy_bits(rbsp, sps->vui_flag_at);
    out.write_bit(true);
    out.write_empty_vui_flags();
  } else {
    // The stream already says no reordering, with a buffer no larger than this one, so nothing
    // changes.
    if (sps->restriction && sps->max_num_reorder_frames == 0 &&
        sps->max_dec_frame_buffering <= buffering) {
      return std::nullopt;
    }
    // With VUI, everything before bitstream_restriction_flag is kept, and the old restriction, if
    // any, is replaced along with the old trailing bits.
    out.copy_bits(rbsp, sps->restriction_flag_at);
  }
  out.write_bitstream_restriction(buffering);
  out.write_trailing_bits();
  return std::move(out).take();
}

std::optional<std::vector<std::uint8_t>> rewrite_sps(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // Each rewritten SPS appends the input from copied through its header byte, then its escaped
  // payload; an SPS unit [4, 20) appends bytes 0 to 4 and the new payload, and copied becomes 20.
  std::size_t copied = 0;  // input bytes already in `out`
  bool rewritten = false;
  for_each_nal_unit(bytes, [&](NalUnit unit) {
    // Empty units, from adjacent start codes, are passed over.
    if (unit.begin == unit.end) return true;
    const auto type = bytes[unit.begin] & 0x1F;
    if (type >= 1 && type <= 5) return false;  // a coded slice: the rest belongs to the picture
    // An SPS needs a header byte and at least one payload byte.
    if (type != kNalSps || unit.end - unit.begin < 2) return true;
    const auto rbsp = unescape_rbsp(bytes.subspan(unit.begin + 1, unit.end - unit.begin - 1));
    const auto new_rbsp = rewrite_sps_rbsp(rbsp);
    // An unchanged SPS stays in the uncopied span and is later copied byte for byte.
    if (!new_rbsp) return true;
    if (!rewritten) {
      out.reserve(bytes.size() + 16);
      rewritten = true;
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(copied),
               bytes.begin() + static_cast<std::ptrdiff_t>(unit.begin + 1));
    const auto escaped = escape_rbsp(*new_rbsp);
    out.insert(out.end(), escaped.begin(), escaped.end());
    copied = unit.end;
    return true;
  });
  // No SPS changed, so the caller keeps the original packet.
  if (!rewritten) return std::nullopt;
  // The rest goes through unchanged, including any coded slice where the walk stopped.
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(copied), bytes.end());
  return out;
}

}  // namespace zx::stream
