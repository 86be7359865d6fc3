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

// A piece of the output: a range of the staging buffer, or bytes referenced in place.
// Staged ranges are kept as offsets, since the staging buffer may still grow.
struct Piece {
  const std::uint8_t* data = nullptr;  // null: staged
  std::size_t offset = 0;
  std::size_t size = 0;
};

class Gatherer {
 public:
  Gatherer(std::vector<std::uint8_t>& staging, std::size_t copy_below, std::size_t staging_limit)
      : staging_(staging), copy_below_(copy_below), staging_limit_(staging_limit) {
    staging_.clear();
  }

  // `copy`: always staged (bytes that do not outlive the call).
  void add(const std::uint8_t* data, std::size_t size, bool copy = false) {
    if (size == 0) return;
    if (copy || (size <= copy_below_ && staging_.size() + size <= staging_limit_)) {
      const std::size_t at = staging_.size();
      staging_.insert(staging_.end(), data, data + size);
      if (!pieces_.empty() && !pieces_.back().data && pieces_.back().offset + pieces_.back().size == at) {
        pieces_.back().size += size;
      } else {
        pieces_.push_back({nullptr, at, size});
      }
      return;
    }
    pieces_.push_back({data, 0, size});
  }

  std::vector<boost::asio::const_buffer> finish() const {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(pieces_.size());
    for (const auto& p : pieces_)
      buffers.emplace_back(p.data ? p.data : staging_.data() + p.offset, p.size);
    return buffers;
  }

 private:
  std::vector<std::uint8_t>& staging_;
  const std::size_t copy_below_;
  const std::size_t staging_limit_;
  std::vector<Piece> pieces_;
};

}  // namespace

std::vector<boost::asio::const_buffer> gather_frames(std::span<const WsMessage> messages,
                                                     std::vector<std::uint8_t>& staging, std::size_t copy_below,
                                                     std::size_t staging_limit) {
  Gatherer out(staging, copy_below, staging_limit);
  for (const auto& m : messages) {
    if (m.binary) {
      const auto head = ws_frame_head(kWsOpBinary, m.header.size() + m.payload.size());
      out.add(head.bytes.data(), head.size, true);
      out.add(m.header.data(), m.header.size());
      out.add(m.payload.data(), m.payload.size());
    } else {
      const auto head = ws_frame_head(kWsOpText, m.text.size());
      out.add(head.bytes.data(), head.size, true);
      out.add(reinterpret_cast<const std::uint8_t*>(m.text.data()), m.text.size());
    }
  }
  return out.finish();
}

}  // namespace zx::stream
