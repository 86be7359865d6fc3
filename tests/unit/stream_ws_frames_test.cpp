// The pump's own WebSocket frames: header length forms, and a gathered batch that reads
// back as the same messages in the same order.
#include "bridge/src/stream/ws_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zx::stream;

namespace {

std::vector<std::uint8_t> head_bytes(std::uint8_t opcode, std::uint64_t length) {
  const auto head = ws_frame_head(opcode, length);
  return {head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size)};
}

std::vector<std::uint8_t> flatten(const std::vector<boost::asio::const_buffer>& buffers) {
  std::vector<std::uint8_t> out;
  for (const auto& b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

struct Frame {
  std::uint8_t first = 0;
  std::vector<std::uint8_t> payload;
};

// A client's reading of unmasked server frames.
std::vector<Frame> parse(const std::vector<std::uint8_t>& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    Frame f;
    f.first = bytes.at(at);
    const std::uint8_t second = bytes.at(at + 1);
    EXPECT_EQ(second & 0x80, 0) << "server frames are unmasked";
    std::uint64_t length = second & 0x7f;
    at += 2;
    if (length == 126) {
      length = (std::uint64_t{bytes.at(at)} << 8) | bytes.at(at + 1);
      at += 2;
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | bytes.at(at + i);
      at += 8;
    }
    EXPECT_LE(at + length, bytes.size());
    f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

TEST(StreamWsFrames, HeadUsesTheShortestLengthForm) {
  EXPECT_EQ(head_bytes(kWsOpBinary, 0), (std::vector<std::uint8_t>{0x82, 0}));
  EXPECT_EQ(head_bytes(kWsOpText, 125), (std::vector<std::uint8_t>{0x81, 125}));
  EXPECT_EQ(head_bytes(kWsOpBinary, 126), (std::vector<std::uint8_t>{0x82, 126, 0, 126}));
  EXPECT_EQ(head_bytes(kWsOpBinary, 65535), (std::vector<std::uint8_t>{0x82, 126, 0xff, 0xff}));
  EXPECT_EQ(head_bytes(kWsOpBinary, 65536), (std::vector<std::uint8_t>{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(head_bytes(kWsOpText, 0x0102030405060708ULL),
            (std::vector<std::uint8_t>{0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Every size around the length forms, text and binary mixed, with large and small copy
// limits: the bytes read back as the same messages, whole and in order.
TEST(StreamWsFrames, ABatchReadsBackAsTheSameMessages) {
  const std::vector<std::size_t> sizes{0, 1, 125, 126, 127, 4096, 4097, 65535, 65536, 65537, 300000};
  std::vector<std::shared_ptr<const StreamPacket>> keep;
  std::vector<WsMessage> batch;
  std::vector<std::vector<std::uint8_t>> expected;
  std::uint8_t fill = 1;
  for (const std::size_t size : sizes) {
    std::string text(size, static_cast<char>('a' + fill % 26));
    expected.emplace_back(text.begin(), text.end());
    batch.push_back(WsMessage::text_message(std::move(text)));
    // A binary message whose whole frame has `size` bytes, when it can: 16 header bytes.
    if (size >= kFrameHeaderSize) {
      FramePacket frame;
      frame.bytes.assign(size - kFrameHeaderSize, fill);
      auto packet = share_packet(std::move(frame));
      const auto& bytes = std::get<FramePacket>(*packet).bytes;
      std::array<std::uint8_t, kFrameHeaderSize> header{};
      header.fill(static_cast<std::uint8_t>(0xf0 | (fill & 0x0f)));
      std::vector<std::uint8_t> whole(header.begin(), header.end());
      whole.insert(whole.end(), bytes.begin(), bytes.end());
      expected.push_back(std::move(whole));
      batch.push_back(WsMessage::binary_message(header, packet, bytes));
    }
    ++fill;
  }
  // One buffer vector for every case, as a writer keeps it: each gather starts afresh.
  std::vector<boost::asio::const_buffer> buffers;
  for (const auto& [copy_below, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {4096, 262144}, {262144, 262144}, {1 << 20, 1 << 22}}) {
    std::vector<std::uint8_t> staging;
    gather_frames(batch, staging, copy_below, limit, buffers);
    const auto frames = parse(flatten(buffers));
    ASSERT_EQ(frames.size(), batch.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, batch[i].binary ? 0x82 : 0x81) << i;
      EXPECT_EQ(frames[i].payload, expected[i]) << "message " << i << ", copy below " << copy_below;
    }
  }
}

// A burst of small messages reads back one by one, whole and in order.
TEST(StreamWsFrames, ABurstOfSmallMessagesReadsBackInOrder) {
  std::vector<WsMessage> batch;
  for (int i = 0; i < 64; ++i) batch.push_back(WsMessage::text_message(std::string(100, static_cast<char>('0' + i % 64))));
  std::vector<std::uint8_t> staging;
  std::vector<boost::asio::const_buffer> buffers;
  gather_frames(batch, staging, 4096, 262144, buffers);
  const auto frames = parse(flatten(buffers));
  ASSERT_EQ(frames.size(), 64u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x81) << i;
    EXPECT_EQ(frames[i].payload, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>('0' + i % 64))) << i;
  }
}
