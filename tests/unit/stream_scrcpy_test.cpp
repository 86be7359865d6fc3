/*
 * Covers the pieces that start and read a scrcpy server: option and launch texts, scid arithmetic,
 * cleanup of server output, device-name decoding and error texts. It then checks the 12-byte
 * packet header parser, parsing of a whole byte stream, and read_scrcpy_packets over a real
 * loopback socket pair. The helpers build headers as an 8-byte big-endian word followed by a
 * 4-byte big-endian size. The socket tests show how the reader reports the end of a stream: on its
 * channel, when a sink takes the packets, and when the channel is already closed.
 */
#include "bridge/src/stream/reader.hpp"
#include "bridge/src/stream/scrcpy.hpp"

#include "tests/support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace zx::stream;

namespace {

// Produces 12 bytes: the 64-bit word, then the 32-bit size, each most significant byte first.
std::vector<std::uint8_t> header(std::uint64_t word, std::uint32_t size) {
  std::vector<std::uint8_t> out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

// Bit 63 marks a session header; the width goes in the word's low bits and the height in the size
// field.
std::vector<std::uint8_t> session_header(std::uint32_t w, std::uint32_t h) {
  return header((std::uint64_t{1} << 63) | w, h);
}

// Parses only the first kPacketHeaderSize bytes of the vector.
PacketHeader parse(const std::vector<std::uint8_t>& bytes) {
  return parse_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(bytes.data(), kPacketHeaderSize));
}

// Bit 62 marks a config packet and bit 61 a key frame; the low 61 bits hold the pts, per the table
// below.
constexpr std::uint64_t kConfig = std::uint64_t{1} << 62;
constexpr std::uint64_t kKey = std::uint64_t{1} << 61;

}  // namespace

TEST(StreamScrcpy, TierOptionsAndLaunchTexts) {
  // The i-frame-interval option appears only when the first tier field is set; without it the text
  // ends at the bit rate.
  EXPECT_EQ(format_tier_options({2, 480, 15, 600000}),
            "max_size=480 max_fps=15 video_bit_rate=600000 video_codec_options=i-frame-interval=2");
  EXPECT_EQ(format_tier_options({std::nullopt, 1280, 60, 6000000}), "max_size=1280 max_fps=60 video_bit_rate=6000000");
  // The scid is written as 8 hex digits with leading zeros, so 0x1ab becomes 000001ab, followed by
  // the fixed flags and then the tier options.
  EXPECT_EQ(launch_service("/data/local/tmp/zorvadex-scrcpy-5.0.1-0a1b2c3d.jar", 0x1ab, {std::nullopt, 1280, 60, 6000000}),
            "shell:CLASSPATH=/data/local/tmp/zorvadex-scrcpy-5.0.1-0a1b2c3d.jar app_process / com.genymobile.scrcpy.Server "
            "5.0.1 scid=000001ab tunnel_forward=true audio=false cleanup=false max_size=1280 max_fps=60 "
            "video_bit_rate=6000000");
  // Socket names are scrcpy_ followed by the scid in 8 lowercase hex digits.
  EXPECT_EQ(socket_service(0x7fffffff), "localabstract:scrcpy_7fffffff");
  EXPECT_EQ(socket_service(5), "localabstract:scrcpy_00000005");
}

TEST(StreamScrcpy, ScidArithmetic) {
  struct Case {
    std::uint32_t counter;
    std::uint32_t scid;
    std::uint32_t next_counter;
  };
  // next_scid returns the counter with bit 31 cleared, then adds 0x9E3779B9 modulo 2^32. From
  // 0xFFFFFFFF it returns 0x7FFFFFFF, and the sum 0x19E3779B8 wraps to 0x9E3779B8.
  for (const auto& c : std::vector<Case>{
           {0, 0, 0x9E3779B9},
           {0xFFFFFFFF, 0x7FFFFFFF, 0x9E3779B8},  // wraps
           {0x9E3779B9, 0x1E3779B9, 0x3C6EF372},
       }) {
    std::atomic<std::uint32_t> counter{c.counter};
    EXPECT_EQ(next_scid(counter), c.scid) << c.counter;
    EXPECT_EQ(counter.load(), c.next_counter) << c.counter;
  }
}

TEST(StreamScrcpy, ServerOutputLines) {
  // Lines split on \n, with \r dropped and spaces trimmed. Blank lines are skipped, an
  // unterminated last line is kept, and an invalid byte becomes U+FFFD.
  EXPECT_EQ(output_lines("first\r\n\n   word   \n"), (std::vector<std::string>{"first", "word"}));
  EXPECT_EQ(output_lines("cut mid-li"), (std::vector<std::string>{"cut mid-li"}));
  EXPECT_EQ(output_lines(std::string("bad \xff byte")), (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
  EXPECT_EQ(summarize_output(""), "");
  // The summary keeps the last six nonblank lines joined by " | ", so eight lines give 3 through
  // 8.
  EXPECT_EQ(summarize_output("1\n2\n3\n\n4\n5\n6\n7\n8\n"), "3 | 4 | 5 | 6 | 7 | 8");
  EXPECT_EQ(summarize_output("[server] ERROR: Could not open video\r\n"), "[server] ERROR: Could not open video");
}

// The 64-byte name field is read up to its first zero byte, or whole if there is none, without
// trimming; a cut UTF-8 sequence becomes U+FFFD.
TEST(StreamScrcpy, DeviceName) {
  std::array<std::uint8_t, 64> full;
  full.fill('a');
  EXPECT_EQ(device_name_of(full), std::string(64, 'a'));
  std::array<std::uint8_t, 64> shorter{};
  const std::string pixel = " Pixel 7 ";
  std::copy(pixel.begin(), pixel.end(), shorter.begin());
  EXPECT_EQ(device_name_of(shorter), " Pixel 7 ");  // not trimmed
  std::array<std::uint8_t, 64> invalid{};
  invalid[0] = 'A';
  invalid[1] = 0xC3;  // cut sequence
  EXPECT_EQ(device_name_of(invalid), "A\xEF\xBF\xBD");
}

TEST(StreamScrcpy, ErrorTexts) {
  const std::pair<ScrcpyError, const char*> cases[] = {
      {{ScrcpyError::Kind::Adb, "ADB quá thời gian"}, "ADB quá thời gian"},
      {{ScrcpyError::Kind::Io, "early eof"}, "scrcpy: early eof"},
      {{ScrcpyError::Kind::Protocol, "byte đầu"}, "scrcpy trả lời sai giao thức (byte đầu)"},
      {{ScrcpyError::Kind::NoVideo, "máy tắt luồng hình"}, "scrcpy không mở được hình: máy tắt luồng hình"},
      {{ScrcpyError::Kind::Timeout, "thông tin máy"}, "scrcpy quá thời gian (thông tin máy)"},
  };
  // Adb errors are shown as given, and every other kind is wrapped in its own fixed text.
  for (const auto& [error, want] : cases) EXPECT_EQ(format_scrcpy_error(error), want);
}

// Session width and height must each be 1–16384, and media sizes 1–8388608; anything outside fails
// with the matching error. A config bit wins over the key bit but both flags are kept, and a key
// frame keeps all 61 pts bits.
TEST(StreamReader, HeaderTable) {
  const std::string bad_size = "scrcpy trả lời sai giao thức (kích thước phiên)";
  const std::string bad_packet = "scrcpy trả lời sai giao thức (cỡ gói)";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    PacketHeader want;
  };
  const std::vector<Case> cases{
      {"largest session", session_header(16384, 16384), SessionPacket{16384, 16384}},
      {"session too wide", session_header(16385, 100), bad_size},
      {"session too tall", session_header(100, 16385), bad_size},
      {"session of width 0", session_header(0, 100), bad_size},
      {"session of height 0", session_header(100, 0), bad_size},
      {"largest media packet", header(7, 8388608), MediaHeader{false, false, 7, 8388608}},
      {"media packet too large", header(7, 8388609), bad_packet},
      {"empty media packet", header(7, 0), bad_packet},
      {"config and key bits make a config", header(kConfig | kKey | 9, 10), MediaHeader{true, true, 9, 10}},
      {"key frame keeps all 61 pts bits", header(kKey | (kKey - 1), 1), MediaHeader{false, true, kKey - 1, 1}},
      {"delta frame", header(123456789, 1), MediaHeader{false, false, 123456789, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.want) << c.what;
}

// Builds a session packet, a 3-byte config and a key frame with pts 40, then a header for 9 bytes
// followed by only one. The three whole packets are returned; the cut one is not, and the failure
// is early eof.
TEST(StreamReader, StreamParsing) {
  auto bytes = session_header(720, 1280);
  const auto cfg = header(kConfig, 3);
  bytes.insert(bytes.end(), cfg.begin(), cfg.end());
  bytes.insert(bytes.end(), {1, 2, 3});
  const auto key = header(kKey | 40, 2);
  bytes.insert(bytes.end(), key.begin(), key.end());
  bytes.insert(bytes.end(), {4, 5});
  const auto cut = header(41, 9);
  bytes.insert(bytes.end(), cut.begin(), cut.end());
  bytes.push_back(6);  // the stream ends inside the payload

  const auto parsed = parse_packet_stream(bytes);
  ASSERT_EQ(parsed.packets.size(), 3u);
  EXPECT_EQ(parsed.packets[0], StreamPacket(SessionPacket{720, 1280}));
  EXPECT_EQ(parsed.packets[1], StreamPacket(ConfigPacket{{1, 2, 3}}));
  EXPECT_EQ(parsed.packets[2], StreamPacket(FramePacket{true, 40, {4, 5}}));
  EXPECT_EQ(parsed.failure, "scrcpy: early eof");

  // A zero-size media header fails at once with the packet-size error.
  EXPECT_EQ(parse_packet_stream(header(1, 0)).failure, "scrcpy trả lời sai giao thức (cỡ gói)");
}

namespace {

// A connected pair of loopback sockets.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  // The acceptor opens, binds an ephemeral loopback port and listens, so the connect can complete
  // before the accept runs; the pair is returned with the server side first.
  tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(server), std::move(client)};
}

}  // namespace

TEST(StreamReader, ServerClosingBetweenPacketsEndsWithEarlyEof) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [phone, video] = co_await socket_pair();
    auto channel = std::make_shared<PacketChannel>(ex, kPacketChannelCapacity);
    asio::co_spawn(ex, read_scrcpy_packets(std::move(video), channel), asio::detached);
    auto bytes = session_header(100, 200);
    co_await asio::async_write(phone, asio::buffer(bytes), asio::use_awaitable);
    // Closing right after a whole packet, rather than mid-payload, still ends with early eof.
    phone.close();
    auto first = co_await channel->async_receive(asio::use_awaitable);
    EXPECT_EQ(*first, StreamPacket(SessionPacket{100, 200}));
    auto last = co_await channel->async_receive(asio::use_awaitable);
    // The failure arrives on the channel as a status packet, after the packets read before it.
    EXPECT_EQ(*last, StreamPacket(StatusPacket{EncoderStatus::error("scrcpy: early eof")}));
  }());
}

// With a sink, what is read goes to it in order as it is read; the channel carries only
// the failure that ends the stream.
TEST(StreamReader, ASinkTakesThePacketsAndTheChannelOnlyTheFailure) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [phone, video] = co_await socket_pair();
    auto channel = std::make_shared<PacketChannel>(ex, kPacketChannelCapacity);
    auto taken = std::make_shared<std::vector<StreamPacket>>();
    // The sink is called with each packet in read order, session first.
    PacketSink sink = [taken](const SharedPacket& packet) { taken->push_back(*packet); };
    asio::co_spawn(ex, read_scrcpy_packets(std::move(video), channel, std::move(sink)), asio::detached);
    auto bytes = session_header(100, 200);
    const auto frame = header(7, 3);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), {0xa, 0xb, 0xc});
    co_await asio::async_write(phone, asio::buffer(bytes), asio::use_awaitable);
    phone.close();
    auto last = co_await channel->async_receive(asio::use_awaitable);
    EXPECT_EQ(*last, StreamPacket(StatusPacket{EncoderStatus::error("scrcpy: early eof")}));
    const std::vector<StreamPacket> expected{SessionPacket{100, 200}, FramePacket{false, 7, {0xa, 0xb, 0xc}}};
    EXPECT_EQ(*taken, expected);
    // After the failure status the channel holds nothing more: with a sink, no packet goes to the
    // channel.
    EXPECT_FALSE(channel->try_receive([](auto...) {}));
  }());
}

TEST(StreamReader, StopsWithoutAWordWhenTheEncoderNoLongerListens) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [phone, video] = co_await socket_pair();
    auto channel = std::make_shared<PacketChannel>(ex, kPacketChannelCapacity);
    // The channel is closed before the reader starts, so nothing it reads can be delivered.
    channel->close();
    asio::co_spawn(ex, read_scrcpy_packets(std::move(video), channel), asio::detached);
    auto bytes = session_header(100, 200);
    co_await asio::async_write(phone, asio::buffer(bytes), asio::use_awaitable);
    // The reader closes its connection once it has stopped.
    std::array<char, 1> byte;
    auto [ec, n] = co_await phone.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    // The reader sends no status and closes its socket, so the phone side reads eof.
    EXPECT_EQ(ec, asio::error::eof);
  }());
}
