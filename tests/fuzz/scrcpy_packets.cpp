// The scrcpy video framing: 12-byte headers, session packets and media packets. Input:
// the bytes the server sends after its metadata. Every packet the reader makes must be
// what the headers say, read here a second, simpler way: the same kinds, sizes, flags and
// time stamps, payloads unchanged but for a rewritten SPS, and the stream ends with the
// failure the first bad header or the cut explains.
#include "bridge/src/stream/h264.hpp"
#include "bridge/src/stream/reader.hpp"
#include "tests/fuzz/check.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace {

using namespace zx::stream;

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const auto parsed = parse_packet_stream({data, size});

  std::size_t at = 0;
  std::size_t index = 0;
  std::string failure = "scrcpy: early eof";
  while (size - at >= 12) {
    const std::uint64_t word = be(data + at, 8);
    const std::uint32_t tail = static_cast<std::uint32_t>(be(data + at + 8, 4));
    at += 12;
    if (word >> 63) {
      const auto width = static_cast<std::uint32_t>(word);
      if (width == 0 || tail == 0 || width > 16384 || tail > 16384) {
        failure = "scrcpy trả lời sai giao thức (kích thước phiên)";
        break;
      }
      check(index < parsed.packets.size(), "a session packet is produced");
      check(parsed.packets[index] == StreamPacket(SessionPacket{width, tail}), "session size as sent");
      ++index;
      continue;
    }
    if (tail == 0 || tail > 8 * 1024 * 1024) {
      failure = "scrcpy trả lời sai giao thức (cỡ gói)";
      break;
    }
    if (size - at < tail) break;
    const std::vector<std::uint8_t> payload(data + at, data + at + tail);
    at += tail;
    const bool config = (word >> 62) & 1;
    const bool key = (word >> 61) & 1;
    std::vector<std::uint8_t> want = payload;
    if (config || key) {
      if (auto rewritten = rewrite_sps(payload)) want = std::move(*rewritten);
    }
    check(index < parsed.packets.size(), "a media packet is produced");
    const auto& packet = parsed.packets[index++];
    if (config) {
      check(packet == StreamPacket(ConfigPacket{want}), "config packet with its payload");
    } else {
      const auto* frame = std::get_if<FramePacket>(&packet);
      check(frame != nullptr, "a frame packet");
      check(frame->key == key, "the key flag as sent");
      check(frame->pts == (word & ((std::uint64_t{1} << 61) - 1)), "pts is the low 61 bits");
      check(frame->pts >> 61 == 0, "no flag leaks into the pts");
      check(frame->bytes == want, "payload unchanged but for the SPS");
    }
  }
  check(index == parsed.packets.size(), "no packet beyond what the headers say");
  check(parsed.failure == failure, "the failure the stream explains", parsed.failure);
  return 0;
}
