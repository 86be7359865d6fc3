// Runs the SPS rewrite over packets, for tests that check its output with ffmpeg.
// stdin and stdout: packets, each a 32-bit big-endian length and that many bytes;
// every packet comes out rewritten, or as it came when nothing changed.
#include "bridge/src/stream/h264.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

bool read_exact(std::uint8_t* out, std::size_t n) { return std::fread(out, 1, n, stdin) == n; }

bool write_packet(const std::vector<std::uint8_t>& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return std::fwrite(head, 1, 4, stdout) == 4 &&
         std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

}  // namespace

int main() {
  constexpr std::uint32_t kMaxPacket = 64u << 20;
  std::uint8_t head[4];
  while (read_exact(head, 4)) {
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    if (n > kMaxPacket) return 2;
    std::vector<std::uint8_t> packet(n);
    if (!read_exact(packet.data(), n)) return 2;
    const auto rewritten = zx::stream::rewrite_sps(packet);
    if (!write_packet(rewritten ? *rewritten : packet)) return 1;
  }
  return std::feof(stdin) ? 0 : 1;
}
