// H.264 sequence parameter set rewrite: every SPS ahead of the first coded slice of
// an Annex B packet gets a VUI bitstream restriction that says "no reordering", so a
// decoder may output each picture as soon as it is decoded.
//
// Only streams that cannot reorder are touched (baseline profile, or picture order
// count type 2). Saying "no reordering" about a stream with B-frames makes browser
// decoders drop frames, so such an SPS passes unchanged.
//
// Everything here is pure and bounded: reads never pass the end of their bytes, an
// Exp-Golomb code has at most 31 leading zeros, and an SPS that does not parse is
// left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zx::stream {

// Reads bits most significant first. A read that would pass the end fails and
// consumes nothing more than the bits it already took.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> read_bits(unsigned count);  // 1 to 32 bits
  std::optional<bool> read_flag();
  bool skip_bits(std::uint64_t count);
  std::optional<std::uint32_t> read_ue();       // ue(v)
  std::optional<std::int64_t> read_se();        // se(v)
  bool skip_exp_golomb();                       // one ue(v) or se(v)
  bool skip_scaling_list(unsigned size);        // 16 or 64 entries
  bool skip_hrd_parameters();

  std::uint64_t position() const { return position_; }  // bits consumed
  std::uint64_t size_bits() const { return std::uint64_t{bytes_.size()} * 8; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Appends bits most significant first; a new zero byte starts at each byte boundary.
class BitWriter {
 public:
  void write_bit(bool bit);
  void write_bits(std::uint32_t value, unsigned count);  // low `count` bits, 0 to 32
  void write_ue(std::uint32_t value);
  void copy_bits(std::span<const std::uint8_t> source, std::uint64_t count);
  // The eight VUI presence flags, all 0: aspect ratio to pic_struct.
  void write_empty_vui_flags();
  // bitstream_restriction_flag 1 and its fields, with max_num_reorder_frames 0.
  void write_bitstream_restriction(std::uint32_t max_dec_frame_buffering);
  // rbsp_trailing_bits: a 1, then 0 bits to the byte boundary.
  void write_trailing_bits();

  std::uint64_t bit_count() const { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

// Emulation prevention: 0x03 inserted before any byte below 0x04 that follows two
// zero bytes, and dropped again on the way back.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);
std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload);

// One NAL unit of an Annex B stream: [begin, end) of the input, header byte first.
// A unit ends before the next start code less the zero bytes in front of it; the last
// one runs to the end of the input.
struct NalUnit {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> bytes);

// What the rewrite needs to know of an SPS RBSP (the payload after the header byte).
struct SpsLayout {
  std::uint32_t profile_idc = 0;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t max_num_ref_frames = 0;
  std::uint64_t vui_flag_at = 0;  // bit position of vui_parameters_present_flag
  bool vui = false;
  std::uint64_t restriction_flag_at = 0;  // of bitstream_restriction_flag, with VUI
  bool restriction = false;
  std::uint32_t max_num_reorder_frames = 0;   // with a restriction
  std::uint32_t max_dec_frame_buffering = 0;  // with a restriction
};
std::optional<SpsLayout> parse_sps(std::span<const std::uint8_t> rbsp);

// The rewritten RBSP of one SPS, or nothing when it stays as it is.
std::optional<std::vector<std::uint8_t>> rewrite_sps_rbsp(std::span<const std::uint8_t> rbsp);

// The packet with its SPS units rewritten, or nothing when no SPS changed.
std::optional<std::vector<std::uint8_t>> rewrite_sps(std::span<const std::uint8_t> bytes);

}  // namespace zx::stream
