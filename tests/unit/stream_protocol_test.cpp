// The zxstream messages: which viewer commands and control packets are used, and the
// exact bytes of what the bridge sends.

#include "bridge/src/stream/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zx::stream;

namespace {

// Builds a zero-filled packet of the given length with the type at byte 0, then overwrites the
// listed positions, each of which must be below length. A length of 0 gives an empty vector and
// the type is dropped.
std::vector<std::uint8_t> packet(std::size_t length, std::uint8_t type, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
  std::vector<std::uint8_t> p(length, 0);
  if (length > 0) p[0] = type;
  for (const auto& [at, value] : bytes) p[at] = value;
  return p;
}

// A touch packet: action, then the screen size at bytes 18 and 20.
std::vector<std::uint8_t> touch(std::uint8_t action, std::uint16_t w, std::uint16_t h) {
  // A touch packet is 32 bytes of type 2, with each size big-endian; w = 480 (0x01E0) puts 0x01 at
  // byte 18 and 0xE0 at byte 19.
  return packet(32, 2, {{1, action}, {18, std::uint8_t(w >> 8)}, {19, std::uint8_t(w)}, {20, std::uint8_t(h >> 8)},
                        {21, std::uint8_t(h)}});
}

// A scroll packet is 21 bytes of type 3, with width at bytes 9–10 and height at bytes 11–12,
// big-endian.
std::vector<std::uint8_t> scroll(std::uint16_t w, std::uint16_t h) {
  return packet(21, 3, {{9, std::uint8_t(w >> 8)}, {10, std::uint8_t(w)}, {11, std::uint8_t(h >> 8)},
                        {12, std::uint8_t(h)}});
}

}  // namespace

// Each text either parses to exactly want or is refused whole. The id must be a plain integer from
// 0 to 4294967295, with no sign, fraction or exponent. The tier is "live" or "thumb", as a string
// or as a one-key object holding null. Null fields count as absent and unknown keys are ignored.
// Duplicate keys, trailing text, wrong field types and arrays of other than five items are
// refused.
TEST(StreamProtocol, CommandsAreReadWhole) {
  struct Case {
    std::string text;
    std::optional<Cmd> want;
  };
  const std::string serial = "127.0.0.1:5555";
  const std::vector<Case> cases{
      {R"({"t":"sub","id":7,"serial":"127.0.0.1:5555"})", Cmd{"sub", 7, serial, {}, {}}},
      {R"({"t":"sub","id":4294967295,"serial":"a-b","tier":"live"})", Cmd{"sub", 4294967295u, "a-b", Tier::live, {}}},
      {R"( {"t":"sub","id":0,"serial":null,"tier":null,"on":null} )", Cmd{"sub", 0, {}, {}, {}}},
      {R"({"t":"tier","id":1,"tier":{"live":null}})", Cmd{"tier", 1, {}, Tier::live, {}}},
      {R"({"t":"tier","id":1,"tier":{"thumb":null}})", Cmd{"tier", 1, {}, Tier::thumb, {}}},
      {R"({"t":"pause","id":2,"on":false,"extra":[1,{"a":2}]})", Cmd{"pause", 2, {}, {}, false}},
      {R"({"t":"other","id":3})", Cmd{"other", 3, {}, {}, {}}},
      {R"(["sub",5,"x",{"live":null},true])", Cmd{"sub", 5, "x", Tier::live, true}},
      {R"(["key",5,null,null,null])", Cmd{"key", 5, {}, {}, {}}},
      // Dropped as a whole.
      {R"({"t":"sub","serial":"x"})", {}},
      {R"({"id":1})", {}},
      {R"({"t":"sub","id":-1,"serial":"x"})", {}},
      {R"({"t":"sub","id":1.5,"serial":"x"})", {}},
      {R"({"t":"sub","id":1.0,"serial":"x"})", {}},
      {R"({"t":"sub","id":1e2,"serial":"x"})", {}},
      {R"({"t":"sub","id":4294967296,"serial":"x"})", {}},
      {R"({"t":"sub","id":"1","serial":"x"})", {}},
      {R"({"t":1,"id":1})", {}},
      {R"({"t":"sub","id":1,"serial":"x","tier":"Live"})", {}},
      {R"({"t":"sub","id":1,"serial":"x","tier":"big"})", {}},
      {R"({"t":"sub","id":1,"serial":"x","tier":{"live":1}})", {}},
      {R"({"t":"sub","id":1,"serial":"x","tier":{"live":null,"thumb":null}})", {}},
      {R"({"t":"sub","id":1,"serial":5})", {}},
      {R"({"t":"pause","id":1,"on":1})", {}},
      {R"({"t":"sub","id":1,"id":2})", {}},
      {R"({"t":"sub","id":1} x)", {}},
      {R"({"t":"sub","id":1}{})", {}},
      {R"(["sub",5,"x",null])", {}},
      {R"(["sub",5,"x",null,null,null])", {}},
      {R"("sub")", {}},
      {"", {}},
      {"{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_cmd(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
      // Whatever is accepted must survive a write_cmd and parse_cmd round trip unchanged.
      EXPECT_EQ(parse_cmd(write_cmd(*got)), got);
    }
  }
}

TEST(StreamProtocol, Serials) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1:5555", true},  {"emulator-5554", true},   {"R58M_12.ab[0]:x", true},
      {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {"", false},
      {"a b", false},            {"a/b", false},            {"é", false},
  };
  // Accepted serials run from 1 to 256 characters; a space, a slash or a non-ASCII character
  // refuses the whole serial.
  for (const auto& [serial, ok] : cases) EXPECT_EQ(valid_serial(serial), ok) << serial;
}

// A packet is accepted only at the exact length for its type. Types 5, 6 and 7 take 1 byte. Type
// 10 takes 2 bytes with power 0 or 1. Type 0 takes 14 bytes with action 0 or 1. Scroll takes 21
// bytes with a nonzero size. Touch takes 32 bytes with action 0–2 and a nonzero size. Type 4 is
// refused at both lengths tried.
TEST(StreamProtocol, ControlPacketsByLengthAndType) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<ControlKind> kind;
  };
  const std::vector<Case> cases{
      {"expand notifications", packet(1, 5), ControlKind::panels},
      {"expand settings", packet(1, 6), ControlKind::panels},
      {"collapse", packet(1, 7), ControlKind::panels},
      {"back or screen on (type 4)", packet(1, 4), {}},
      {"type 4 of two bytes", packet(2, 4), {}},
      {"display off", packet(2, 10, {{1, 0}}), ControlKind::display_power},
      {"display on", packet(2, 10, {{1, 1}}), ControlKind::display_power},
      {"display power 2", packet(2, 10, {{1, 2}}), {}},
      {"key down", packet(14, 0, {{1, 0}}), ControlKind::key},
      {"key up", packet(14, 0, {{1, 1}}), ControlKind::key},
      {"key action 2", packet(14, 0, {{1, 2}}), {}},
      {"13-byte key", packet(13, 0), {}},
      {"15-byte key", packet(15, 0), {}},
      {"scroll", scroll(480, 800), ControlKind::scroll},
      {"scroll of height 0", scroll(480, 0), {}},
      {"scroll of width 0", scroll(0, 800), {}},
      {"touch down", touch(0, 480, 800), ControlKind::touch},
      {"touch move", touch(2, 480, 800), ControlKind::touch},
      {"touch action 3", touch(3, 480, 800), {}},
      {"touch of width 0", touch(0, 0, 800), {}},
      {"33 bytes", packet(33, 2), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_control_packet(c.bytes), c.kind);
  }
  // Only touch and scroll packets carry a target screen size; a key packet gives none.
  EXPECT_EQ(control_target_size(touch(1, 480, 848)), (ScreenSize{480, 848}));
  EXPECT_EQ(control_target_size(scroll(160, 120)), (ScreenSize{160, 120}));
  EXPECT_EQ(control_target_size(packet(14, 0)), std::nullopt);
  // Power 0 reads as off, 1 as on, and a packet that is not display power gives no answer.
  EXPECT_EQ(display_power_off(packet(2, 10, {{1, 0}})), true);
  EXPECT_EQ(display_power_off(packet(2, 10, {{1, 1}})), false);
  EXPECT_EQ(display_power_off(packet(1, 5)), std::nullopt);

  // The first four bytes are a big-endian id, here 0x01020304, and the remainder is the packet; a
  // four-byte message, with an id but no packet, is refused.
  const std::vector<std::uint8_t> message{0x01, 0x02, 0x03, 0x04, 0x05};
  const auto split = split_control_message(message);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->id, 0x01020304u);
  EXPECT_EQ(split->packet.size(), 1u);
  EXPECT_FALSE(split_control_message(std::span(message).first(4)));
}

TEST(StreamProtocol, BridgeMessagesKeepTheirKeyOrder) {
  // Keys are written in a fixed order, an absent msg is written as null, and quotes inside msg are
  // escaped while non-ASCII text stays as is.
  EXPECT_EQ(state_message(7, "starting", Tier::thumb, std::nullopt),
            R"({"t":"state","id":7,"state":"starting","tier":"thumb","msg":null})");
  EXPECT_EQ(state_message(7, "error", Tier::live, std::string("mất hình \"x\"")),
            R"({"t":"state","id":7,"state":"error","tier":"live","msg":"mất hình \"x\""})");
  // The codec is written as "h264" although the header struct has no field for it.
  EXPECT_EQ(video_header_message({4294967295u, 65535, Tier::live, 480, 848, "Pixel_7"}),
            R"({"t":"video","id":4294967295,"gen":65535,"tier":"live","codec":"h264","w":480,"h":848,"name":"Pixel_7"})");
  const std::vector<SubscriptionStatsEntry> subs{{1, Tier::thumb, 10, 2000, 3, 1},
                                                 {2, Tier::live, 0, 0, 0, 0}};
  // Subscriptions are written in the order given, followed by the queue length.
  EXPECT_EQ(stats_message(subs, 5),
            R"({"t":"stats","subs":[{"id":1,"tier":"thumb","frames":10,"bytes":2000,"dropped":3,"switches":1},)"
            R"({"id":2,"tier":"live","frames":0,"bytes":0,"dropped":0,"switches":0}],"queue":5})");
}

TEST(StreamProtocol, FrameHeaderIsBigEndian) {
  // The 16 bytes are the id (4, big-endian), the kind (2 for kKindFrame), the flags (1 for
  // kFlagKey), the 16-bit field, then the 64-bit field, all big-endian.
  const auto h = frame_header(0x01020304u, kKindFrame, kFlagKey, 0xA1B2, 0x0102030405060708ull);
  const std::array<std::uint8_t, 16> want{1, 2, 3, 4, 2, 1, 0xA1, 0xB2, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h, want);
  auto config = share_packet(ConfigPacket{{0, 0, 0, 1, 0x67}});
  const auto& bytes = std::get<ConfigPacket>(*config).bytes;
  // The message keeps the shared packet and points its payload at that packet's bytes; header[7]
  // is the low byte of the fourth argument, 1.
  const auto m = encode_frame(9, kKindConfig, 0, 1, 0, config, bytes);
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.payload.data(), bytes.data());  // not copied
  EXPECT_EQ(m.header[4], kKindConfig);
  EXPECT_EQ(m.header[7], 1);
}
