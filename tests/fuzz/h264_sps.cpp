// The SPS rewrite on any bytes: it never reads past its input (the sanitizers watch
// the exactly sized buffers) and finds the units a plain scan finds. When it rewrites,
// only SPS units ahead of the first slice change, each into an SPS that our own reader
// parses again with the same profile, order type and reference count and "no
// reordering"; everything else, start codes and zero bytes between units included,
// stays byte for byte. A second rewrite changes nothing.
//
// Input: one byte choosing the form, then the bytes. Form 0: an Annex B packet as is.
// Form 1: the bytes are one SPS RBSP, packed as SPS, PPS and IDR slice, so the run
// spends its time inside the SPS syntax.
#include "bridge/src/stream/h264.hpp"
#include "tests/fuzz/check.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using zx::fuzz::check;
using zx::stream::NalUnit;

Bytes packet_of(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  if ((data[0] & 1) == 0) return Bytes(data + 1, data + size);
  Bytes out = {0, 0, 0, 1, 0x67};
  const auto escaped = zx::stream::escape_rbsp(std::span(data + 1, size - 1));
  out.insert(out.end(), escaped.begin(), escaped.end());
  const Bytes rest = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::span<const std::uint8_t> bytes_of(const Bytes& all, std::size_t begin, std::size_t end) {
  return std::span(all).subspan(begin, end - begin);
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// The units, found the plain way: every 0x00 0x00 0x01 ends the unit before it (less
// its trailing zero bytes) and starts one after it.
std::vector<std::pair<std::size_t, std::size_t>> plain_units(const Bytes& in) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t i = 0; i + 2 < in.size(); ++i) {
    if (in[i] != 0 || in[i + 1] != 0 || in[i + 2] != 1) continue;
    if (!units.empty()) {
      auto& [begin, end] = units.back();
      end = i;
      while (end > begin && in[end - 1] == 0) --end;
    }
    units.emplace_back(i + 3, in.size());
    i += 2;
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy: a read one past the end is a sanitizer report.
  const Bytes in = packet_of(data, size);
  const auto in_units = zx::stream::split_nal_units(in);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const auto& u : in_units) found.emplace_back(u.begin, u.end);
  check(found == plain_units(in), "units are where the start codes put them");

  const auto out = zx::stream::rewrite_sps(in);
  if (!out) return 0;
  const auto out_units = zx::stream::split_nal_units(*out);
  check(in_units.size() == out_units.size(), "the output has the input's units");
  bool changed = false;
  bool after_slice = false;
  std::size_t in_end = 0, out_end = 0;
  for (std::size_t i = 0; i < in_units.size(); ++i) {
    const NalUnit& a = in_units[i];
    const NalUnit& b = out_units[i];
    check(equal(bytes_of(in, in_end, a.begin), bytes_of(*out, out_end, b.begin)),
          "bytes between units are kept", std::to_string(i));
    in_end = a.end;
    out_end = b.end;
    const auto old_unit = bytes_of(in, a.begin, a.end);
    const auto new_unit = bytes_of(*out, b.begin, b.end);
    if (equal(old_unit, new_unit)) {
      if (!old_unit.empty() && (old_unit[0] & 0x1F) >= 1 && (old_unit[0] & 0x1F) <= 5) after_slice = true;
      continue;
    }
    changed = true;
    check(!after_slice, "no unit after the first slice changes");
    check(old_unit.size() >= 2 && (old_unit[0] & 0x1F) == 7, "only SPS units change");
    check(!new_unit.empty() && new_unit[0] == old_unit[0], "the SPS header byte is kept");
    const auto before = zx::stream::parse_sps(zx::stream::unescape_rbsp(old_unit.subspan(1)));
    const auto after = zx::stream::parse_sps(zx::stream::unescape_rbsp(new_unit.subspan(1)));
    check(before.has_value(), "a changed SPS parsed");
    check(after.has_value(), "the new SPS parses again");
    check(before->profile_idc == 66 || before->pic_order_cnt_type == 2,
          "only streams that cannot reorder change");
    check(after->profile_idc == before->profile_idc &&
              after->pic_order_cnt_type == before->pic_order_cnt_type &&
              after->max_num_ref_frames == before->max_num_ref_frames &&
              after->vui_flag_at == before->vui_flag_at,
          "the fields before the VUI are kept");
    check(after->vui && after->restriction && after->max_num_reorder_frames == 0 &&
              after->max_dec_frame_buffering == std::max<std::uint32_t>(before->max_num_ref_frames, 1),
          "the new SPS says no reordering");
  }
  check(equal(bytes_of(in, in_end, in.size()), bytes_of(*out, out_end, out->size())),
        "the bytes after the last unit are kept");
  check(changed, "a rewrite changes a unit");
  check(!zx::stream::rewrite_sps(*out), "a rewritten packet is left as it is");
  return 0;
}
