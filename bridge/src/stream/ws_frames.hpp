// WebSocket frames made by the pump itself, so that a burst of queued messages leaves in
// one gathered write (Beast writes one message per call). Server to client: unmasked,
// each message one final frame. Pure functions over bytes.
#pragma once

#include "bridge/src/stream/outgoing.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zx::stream {

inline constexpr std::uint8_t kWsOpText = 0x1;
inline constexpr std::uint8_t kWsOpBinary = 0x2;

struct WsFrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

// FIN and the opcode, then the payload length in its shortest form: 7 bits, 126 and 16
// bits, or 127 and 64 bits, big-endian.
WsFrameHead ws_frame_head(std::uint8_t opcode, std::uint64_t length);

// The bytes of `messages` as one buffer sequence in `buffers` (cleared first, so a
// writer can keep one vector for good), each a whole frame. Pieces of at most
// `copy_below` bytes are copied into `staging` (cleared first) while it holds less than
// `staging_limit` bytes, so headers and small messages share one buffer; larger pieces
// are referenced where they lie. The sequence points into `staging` and the messages:
// both must stay untouched until the write completes.
void gather_frames(std::span<const WsMessage> messages, std::vector<std::uint8_t>& staging, std::size_t copy_below,
                   std::size_t staging_limit, std::vector<boost::asio::const_buffer>& buffers);

}  // namespace zx::stream
