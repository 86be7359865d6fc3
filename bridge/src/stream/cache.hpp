// An encoder's packet cache: everything a viewer needs to start decoding mid-stream
// (the session packet, the configuration packet and the frames since the last key
// frame), and the rate limit on key-frame requests. Pure rules; the encoder's locks
// live with the encoder (fanout.hpp).
#pragma once

#include "bridge/src/stream/packet.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zx::stream {

inline constexpr std::size_t kCacheMaxFrames = 90;
inline constexpr std::uint64_t kCacheMaxBytes = 0x600000;  // 6 MiB of frame payload

struct PacketCache {
  std::vector<SharedPacket> frames;  // the last key frame and the deltas after it
  SharedPacket session;
  SharedPacket config;
  std::uint64_t bytes = 0;
  bool have_key = false;
  bool dropping = false;  // a limit was hit: deltas are not kept until the next key frame
  std::string device_name;
  EncoderStatus status;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Applies one published packet to the cache.
void apply_packet(PacketCache& cache, const SharedPacket& packet);

// Session, config, then the frames, when the cache holds a whole group from a key
// frame; nothing otherwise.
std::optional<std::vector<SharedPacket>> cache_packets(const PacketCache& cache);

// Key-frame requests pass at most once per window. A request inside the window is
// kept as one deferred request, passed on when the window ends, so a viewer waiting
// for a key frame is never left waiting for the phone's next natural one.
struct KeyRequestGate {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> last;  // when the last request was passed on
  bool unsent = false;    // passed on, not yet written to the phone
  bool deferred = false;  // made inside the window, waiting for it to end

  enum class Outcome { passed, deferred, merged };
  // A new request at `now`.
  Outcome request(Clock::time_point now, Clock::duration window);

  struct Take {
    bool send = false;  // write a reset-video message now
    bool passed = false;  // a deferred request was passed on just now (count it)
    std::optional<Clock::time_point> due;  // when to look again for a deferred request
  };
  // What the encoder should do at `now`.
  Take take(Clock::time_point now, Clock::duration window);
};

}  // namespace zx::stream
