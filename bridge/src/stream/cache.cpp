/*
 * Keeps what a viewer needs to join mid-stream and limits key-frame requests. apply_packet resets
 * the frame group on a session or config packet and keeps a key frame's deltas until a limit is
 * hit. cache_packets then hands out session, config and frames only while that group is whole.
 * KeyRequestGate::request records demands; take tells the encoder when to write one.
 */
#include "bridge/src/stream/cache.hpp"

#include <type_traits>

namespace zx::stream {

void apply_packet(PacketCache& cache, const SharedPacket& packet) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StatusPacket>) {
          cache.status = p.status;
        } else if constexpr (std::is_same_v<P, SessionPacket>) {
          cache.frames.clear();
          cache.session = packet;
          cache.config = nullptr;
          cache.bytes = 0;
          cache.have_key = false;
          cache.dropping = false;
          cache.width = p.width;
          cache.height = p.height;
        } else if constexpr (std::is_same_v<P, ConfigPacket>) {
          cache.config = packet;
          cache.frames.clear();
          cache.bytes = 0;
          cache.have_key = false;
          cache.dropping = false;
        } else if (p.key) {
          // A key frame starts a new group whatever its size.
          cache.frames.clear();
          cache.frames.push_back(packet);
          cache.bytes = p.bytes.size();
          cache.have_key = true;
          cache.dropping = false;
        } else if (cache.have_key && !cache.dropping) {
          // With 89 frames cached one more delta fits, making 90; the next one drops the group.
          if (cache.frames.size() < kCacheMaxFrames && cache.bytes + p.bytes.size() <= kCacheMaxBytes) {
            cache.frames.push_back(packet);
            cache.bytes += p.bytes.size();
          } else {
            // Past a limit the group is given up whole: a partial group cannot be decoded.
            cache.dropping = true;
            cache.frames.clear();
            cache.bytes = 0;
          }
        }
      },
      *packet);
}

std::optional<std::vector<SharedPacket>> cache_packets(const PacketCache& cache) {
  // While dropping, late joiners get nothing until the next key frame rebuilds the group.
  if (!cache.have_key || cache.dropping) return std::nullopt;
  std::vector<SharedPacket> out;
  out.reserve(cache.frames.size() + 2);
  if (cache.session) out.push_back(cache.session);
  if (cache.config) out.push_back(cache.config);
  out.insert(out.end(), cache.frames.begin(), cache.frames.end());
  return out;
}

KeyRequestGate::Outcome KeyRequestGate::request(Clock::time_point now, Clock::duration window) {
  // A time earlier than the last pass also counts as inside the window. With a 1 s window and last
  // at 0, a request at 0.4 s is deferred and one at 0.6 s is merged.
  if (last && (now < *last || now - *last < window)) {
    if (deferred) return Outcome::merged;
    deferred = true;
    return Outcome::deferred;
  }
  last = now;
  unsent = true;
  deferred = false;
  return Outcome::passed;
}

KeyRequestGate::Take KeyRequestGate::take(Clock::time_point now, Clock::duration window) {
  Take out;
  if (unsent) {
    unsent = false;
    out.send = true;
  }
  if (deferred && last) {
    const auto due = *last + window;
    // A write already pending this turn pushes the deferred one to a later take. With last at 0
    // and a 1 s window, a take at 1.2 s sends it and moves last to 1.2 s.
    if (!out.send && now >= due) {
      deferred = false;
      last = now;
      out.send = true;
      out.passed = true;
    } else {
      out.due = due;
    }
  }
  return out;
}

}  // namespace zx::stream
