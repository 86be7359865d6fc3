#include "bridge/src/stream/ws_frames.hpp"

#include <cstring>

namespace zx::stream {

WsFrameHead ws_frame_head(std::uint8_t opcode, std::uint64_t length) {
  WsFrameHead head;
  head.bytes[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0f));
  if (length < 126) {
    head.bytes[1] = static_cast<std::uint8_t>(length);
    head.size = 2;
  } else if (length <= 0xffff) {
    head.bytes[1] = 126;
    head.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    head.bytes[3] = static_cast<std::uint8_t>(length);
    head.size = 4;
  } else {
    head.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) head.bytes[2 + i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
    head.size = 10;
  }
  return head;
}

namespace {

// The pieces of `messages` in order, each to `piece(data, size, staged)`: frame heads
// always staged, pieces of at most `copy_below` bytes staged while the staged bytes stay
// within `staging_limit`, the rest referenced where they lie. Run twice: once to size
// the staging buffer, so that it never moves while the buffers point into it, once to
// fill it.
template <typename Piece>
void walk_frames(std::span<const WsMessage> messages, std::size_t copy_below, std::size_t staging_limit,
                 Piece&& piece) {
  std::size_t staged = 0;
  auto add = [&](const std::uint8_t* data, std::size_t size, bool copy) {
    if (size == 0) return;
    const bool stage = copy || (size <= copy_below && staged + size <= staging_limit);
    if (stage) staged += size;
    piece(data, size, stage);
  };
  for (const auto& m : messages) {
    if (m.binary) {
      const auto head = ws_frame_head(kWsOpBinary, m.header.size() + m.payload.size());
      add(head.bytes.data(), head.size, true);
      add(m.header.data(), m.header.size(), false);
      add(m.payload.data(), m.payload.size(), false);
    } else {
      const auto head = ws_frame_head(kWsOpText, m.text.size());
      add(head.bytes.data(), head.size, true);
      add(reinterpret_cast<const std::uint8_t*>(m.text.data()), m.text.size(), false);
    }
  }
}

}  // namespace

void gather_frames(std::span<const WsMessage> messages, std::vector<std::uint8_t>& staging, std::size_t copy_below,
                   std::size_t staging_limit, std::vector<boost::asio::const_buffer>& buffers) {
  buffers.clear();
  std::size_t staged = 0;
  walk_frames(messages, copy_below, staging_limit, [&](const std::uint8_t*, std::size_t size, bool stage) {
    if (stage) staged += size;
  });
  staging.clear();
  staging.reserve(staged);
  // Neighbouring staged pieces share one buffer.
  bool last_staged = false;
  walk_frames(messages, copy_below, staging_limit, [&](const std::uint8_t* data, std::size_t size, bool stage) {
    if (!stage) {
      buffers.emplace_back(data, size);
      last_staged = false;
      return;
    }
    const std::size_t at = staging.size();
    staging.insert(staging.end(), data, data + size);
    if (last_staged) {
      auto& back = buffers.back();
      back = boost::asio::const_buffer(back.data(), back.size() + size);
    } else {
      buffers.emplace_back(staging.data() + at, size);
    }
    last_staged = true;
  });
}

}  // namespace zx::stream
