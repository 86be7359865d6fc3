// What flows from a phone's screen server to viewers. Published packets are immutable
// and shared: every receiver and the cache hold the same packet, so a payload is
// allocated once, by the reader, and never copied on its way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zx::stream {

struct EncoderStatus {
  enum class Kind { Starting, Running, Error };
  Kind kind = Kind::Starting;
  std::string text;  // Error only

  static EncoderStatus starting() { return {Kind::Starting, {}}; }
  static EncoderStatus running() { return {Kind::Running, {}}; }
  static EncoderStatus error(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const EncoderStatus&, const EncoderStatus&) = default;
  // Readable in test failures and log lines.
  friend std::ostream& operator<<(std::ostream& out, const EncoderStatus& s) {
    constexpr const char* kNames[] = {"Starting", "Running", "Error"};
    out << kNames[static_cast<int>(s.kind)];
    if (s.kind == Kind::Error) out << "(" << s.text << ")";
    return out;
  }
};

struct SessionPacket {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SessionPacket&, const SessionPacket&) = default;
};

// H.264 Annex B parameter sets, SPS already rewritten.
struct ConfigPacket {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ConfigPacket&, const ConfigPacket&) = default;
};

// One H.264 Annex B access unit.
struct FramePacket {
  bool key = false;
  std::uint64_t pts = 0;  // microseconds, at most 61 bits
  std::vector<std::uint8_t> bytes;
  // When the reader had the whole packet; for latency figures, not part of its value.
  std::chrono::steady_clock::time_point read_at{};
  friend bool operator==(const FramePacket& a, const FramePacket& b) {
    return a.key == b.key && a.pts == b.pts && a.bytes == b.bytes;
  }
};

struct StatusPacket {
  EncoderStatus status;
  friend bool operator==(const StatusPacket&, const StatusPacket&) = default;
};

using StreamPacket = std::variant<SessionPacket, ConfigPacket, FramePacket, StatusPacket>;
using SharedPacket = std::shared_ptr<const StreamPacket>;

template <typename P>
SharedPacket share_packet(P packet) {
  return std::make_shared<const StreamPacket>(std::move(packet));
}

}  // namespace zx::stream
