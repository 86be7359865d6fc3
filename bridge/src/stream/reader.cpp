/*
 * Turns scrcpy's video framing into StreamPackets: a 12-byte header becomes a session packet, a
 * media header or a failure text, a media payload is read at its exact size, and key and
 * configuration payloads pass through rewrite_sps. read_scrcpy_packets does this over a socket,
 * ending every failure with a Status Error packet on the channel; parse_packet_stream applies the
 * same rules to bytes already in memory.
 */
#include "bridge/src/stream/reader.hpp"

#include "bridge/src/stream/h264.hpp"
#include "bridge/src/stream/scrcpy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::stream {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Flags of the big-endian word in the header's first 8 bytes: bit 63 marks a session packet, bit
// 62 configuration, bit 61 a key frame; bits 0 to 60 are the pts.
constexpr std::uint64_t kSessionBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kConfigBit = std::uint64_t{1} << 62;
constexpr std::uint64_t kKeyBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kPtsMask = kKeyBit - 1;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::string io_failure(const boost::system::error_code& ec) {
  return format_scrcpy_error({ScrcpyError::Kind::Io, ec == asio::error::eof ? std::string("early eof") : ec.message()});
}

std::string protocol_failure(const char* context) {
  return format_scrcpy_error({ScrcpyError::Kind::Protocol, context});
}

}  // namespace

PacketHeader parse_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> header) {
  // A session packet reuses bytes 4 to 11 as width and height; a media packet's payload size is
  // bytes 8 to 11.
  const std::uint64_t word = std::uint64_t{be32(header.data())} << 32 | be32(header.data() + 4);
  if (word & kSessionBit) {
    const std::uint32_t width = be32(header.data() + 4);
    const std::uint32_t height = be32(header.data() + 8);
    if (width == 0 || height == 0 || width > kMaxVideoSide || height > kMaxVideoSide)
      return protocol_failure("kích thước phiên");
    return SessionPacket{width, height};
  }
  const std::uint32_t size = be32(header.data() + 8);
  // Zero is refused as well as anything over kMaxPayload, so a media payload is never empty.
  if (size == 0 || size > kMaxPayload) return protocol_failure("cỡ gói");
  return MediaHeader{(word & kConfigBit) != 0, (word & kKeyBit) != 0, word & kPtsMask, size};
}

StreamPacket make_media_packet(const MediaHeader& header, std::vector<std::uint8_t> payload) {
  // Delta frames never carry an SPS worth rewriting; only these two kinds are parsed.
  if (header.config || header.key) {
    if (auto rewritten = rewrite_sps(payload)) payload = std::move(*rewritten);
  }
  // The configuration bit wins when both flags are set.
  if (header.config) return ConfigPacket{std::move(payload)};
  return FramePacket{header.key, header.pts, std::move(payload)};
}

ParsedStream parse_packet_stream(std::span<const std::uint8_t> bytes) {
  ParsedStream out;
  std::size_t at = 0;
  for (;;) {
    // at never passes the end, so the subtraction cannot wrap; a partial trailing header ends
    // parsing.
    if (bytes.size() - at < kPacketHeaderSize) break;
    auto header = parse_packet_header(bytes.subspan(at).first<kPacketHeaderSize>());
    at += kPacketHeaderSize;
    if (auto* failure = std::get_if<std::string>(&header)) {
      out.failure = std::move(*failure);
      return out;
    }
    if (auto* session = std::get_if<SessionPacket>(&header)) {
      out.packets.emplace_back(*session);
      continue;
    }
    const auto& media = std::get<MediaHeader>(header);
    if (bytes.size() - at < media.size) break;
    std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + media.size));
    at += media.size;
    out.packets.push_back(make_media_packet(media, std::move(payload)));
  }
  // Running out of bytes, even on an empty span or inside a payload, yields the early eof text
  // along with the packets parsed so far.
  out.failure = io_failure(asio::error::eof);
  return out;
}

asio::awaitable<void> read_scrcpy_packets(tcp::socket video, std::shared_ptr<PacketChannel> packets,
                                          PacketSink sink) {
  std::string failure;
  for (;;) {
    std::array<std::uint8_t, kPacketHeaderSize> head;
    if (auto [ec, n] = co_await asio::async_read(video, asio::buffer(head), kTuple); ec) {
      failure = io_failure(ec);
      break;
    }
    auto header = parse_packet_header(head);
    SharedPacket packet;
    if (auto* text = std::get_if<std::string>(&header)) {
      failure = std::move(*text);
      break;
    } else if (auto* session = std::get_if<SessionPacket>(&header)) {
      packet = share_packet(*session);
    } else {
      const auto& media = std::get<MediaHeader>(header);
      // One allocation, exactly the payload's size; it travels on without a copy.
      std::vector<std::uint8_t> payload(media.size);
      if (auto [ec, n] = co_await asio::async_read(video, asio::buffer(payload), kTuple); ec) {
        failure = io_failure(ec);
        break;
      }
      StreamPacket made = make_media_packet(media, std::move(payload));
      // Stamped before the packet becomes a shared const StreamPacket, which cannot be changed
      // afterwards.
      if (auto* frame = std::get_if<FramePacket>(&made)) frame->read_at = std::chrono::steady_clock::now();
      packet = std::make_shared<const StreamPacket>(std::move(made));
    }
    // With a sink the channel sees no packets; the loop then leaves only through a failure, which
    // still goes to the channel.
    if (sink) {
      sink(packet);
      continue;
    }
    // A closed channel means the encoder no longer listens: stop without a word.
    if (auto [ec] = co_await packets->async_send(boost::system::error_code{}, std::move(packet), kTuple); ec)
      co_return;
  }
  auto status = share_packet(StatusPacket{EncoderStatus::error(std::move(failure))});
  (void)co_await packets->async_send(boost::system::error_code{}, std::move(status), kTuple);
}

asio::awaitable<void> drain_socket(std::shared_ptr<tcp::socket> control) {
  std::array<char, 4096> sink;
  for (;;) {
    // Any error, end of stream included, ends the drain.
    auto [ec, n] = co_await control->async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

}  // namespace zx::stream
