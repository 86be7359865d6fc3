// The scrcpy video framing: 12-byte headers, session packets and media packets, turned
// into StreamPackets (each SPS rewritten) and handed to the encoder through its bounded
// channel; and the drain of the control connection.
#pragma once

#include "bridge/src/stream/packet.hpp"
#include "common/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zx::stream {

inline constexpr std::size_t kPacketHeaderSize = 12;
inline constexpr std::uint32_t kMaxVideoSide = 16384;
inline constexpr std::uint32_t kMaxPayload = 8 * 1024 * 1024;
inline constexpr std::size_t kPacketChannelCapacity = 64;

using PacketChannel = Channel<SharedPacket>;

struct MediaHeader {
  bool config = false;
  bool key = false;
  std::uint64_t pts = 0;
  std::uint32_t size = 0;
  friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

// A session packet, the header of a media packet, or the reader's failure text.
using PacketHeader = std::variant<SessionPacket, MediaHeader, std::string>;

PacketHeader parse_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> header);

// The packet a media header and its payload make; key frames and configuration packets
// get their SPS rewritten.
StreamPacket make_media_packet(const MediaHeader& header, std::vector<std::uint8_t> payload);

// The packets a whole byte stream holds, in order, and the failure text that ends it
// ("scrcpy: early eof" at its end, or a protocol failure). The reader's framing
// without the I/O.
struct ParsedStream {
  std::vector<StreamPacket> packets;
  std::string failure;
};
ParsedStream parse_packet_stream(std::span<const std::uint8_t> bytes);

// Takes each session, configuration and frame packet the moment it is read, on the
// reader's own task.
using PacketSink = std::function<void(const SharedPacket&)>;

// Reads packets until the connection ends or fails, or until the channel is closed;
// a failure is sent as a Status Error packet before it stops. With a sink, the packets
// read go to it instead of the channel, which then carries only the failure.
boost::asio::awaitable<void> read_scrcpy_packets(boost::asio::ip::tcp::socket video,
                                                 std::shared_ptr<PacketChannel> packets, PacketSink sink = {});

// Reads and drops whatever the server sends on the control connection, until it ends.
boost::asio::awaitable<void> drain_socket(std::shared_ptr<boost::asio::ip::tcp::socket> control);

}  // namespace zx::stream
