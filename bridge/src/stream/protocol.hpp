// The zxstream protocol between a viewer and the bridge: reading the viewer's commands
// and control packets, building the bridge's text messages and frame headers. Pure
// functions; the connection around them lives in session.cpp and subscription.cpp.
#pragma once

#include "bridge/src/stream/hub.hpp"
#include "bridge/src/stream/outgoing.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::stream {

inline constexpr std::size_t kMaxSubscriptions = 512;
inline constexpr std::size_t kMaxSerialLength = 256;
inline constexpr std::uint8_t kKindConfig = 1;
inline constexpr std::uint8_t kKindFrame = 2;
inline constexpr std::uint8_t kFlagKey = 1;

// One viewer command: "sub", "unsub", "tier", "pause" or "key" (other texts are read
// too, and ignored by the session).
struct Cmd {
  std::string t;
  std::uint32_t id = 0;
  std::optional<std::string> serial;
  std::optional<Tier> tier;
  std::optional<bool> on;
  friend bool operator==(const Cmd&, const Cmd&) = default;
};

// A whole text message as a command, in the object form or the five-element array form;
// nothing when any rule fails.
std::optional<Cmd> parse_cmd(std::string_view text);
// The command in the object form a viewer writes (absent fields left out).
std::string write_cmd(const Cmd& cmd);

// 1 to 256 bytes of ASCII letters, digits and - . : [ ] _
bool valid_serial(std::string_view serial);

enum class ControlKind { panels, display_power, key, scroll, touch };

// Which listed scrcpy control packet this is; nothing for any other packet.
std::optional<ControlKind> check_control_packet(std::span<const std::uint8_t> packet);

// A binary message from the viewer: the subscription id and the control packet after it.
struct ControlMessage {
  std::uint32_t id = 0;
  std::span<const std::uint8_t> packet;
};
// Nothing for a message under 5 bytes.
std::optional<ControlMessage> split_control_message(std::span<const std::uint8_t> message);

struct ScreenSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};
// The size of the video the viewer draws, carried by touch and scroll packets (checked
// ones); nothing for the others.
std::optional<ScreenSize> control_target_size(std::span<const std::uint8_t> packet);
// For a checked display-power packet: whether the display is turned off.
std::optional<bool> display_power_off(std::span<const std::uint8_t> packet);

// {"t":"state","id","state","tier","msg"}
std::string state_message(std::uint32_t id, std::string_view state, Tier tier, const std::optional<std::string>& msg);

struct VideoHeader {
  std::uint32_t id = 0;
  std::uint16_t gen = 0;
  Tier tier = Tier::thumb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
};
// {"t":"video","id","gen","tier","codec":"h264","w","h","name"}
std::string video_header_message(const VideoHeader& header);

struct SubscriptionStatsEntry {
  std::uint32_t id = 0;
  Tier tier = Tier::thumb;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t switches = 0;
};
// {"t":"stats","subs":[{"id","tier","frames","bytes","dropped","switches"}...],"queue"}
std::string stats_message(std::span<const SubscriptionStatsEntry> subs, std::size_t queue);

// The 16-byte header of a bridge binary message: id, kind, flags, gen, pts, big-endian.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t id, std::uint8_t kind, std::uint8_t flags,
                                                        std::uint16_t gen, std::uint64_t pts);
// A binary message whose payload stays inside `packet`.
WsMessage encode_frame(std::uint32_t id, std::uint8_t kind, std::uint8_t flags, std::uint16_t gen, std::uint64_t pts,
                       SharedPacket packet, std::span<const std::uint8_t> payload);

}  // namespace zx::stream
