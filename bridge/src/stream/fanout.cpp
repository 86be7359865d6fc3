/*
 * Keeps an encoder's packet cache and broadcast changing together under encoder_lock, so a
 * subscriber's cached packets and its receiver meet with no gap or overlap. Key-frame requests go
 * through the encoder's gate under key_lock, and each one that passes is counted.
 */
#include "bridge/src/stream/fanout.hpp"

namespace zx::stream {

void publish_packet(Encoder& encoder, const SharedPacket& packet) {
  apply_packet(encoder.cache, packet);
  encoder.packets.send(packet);
}

void publish_to_encoder(Encoder& encoder, const SharedPacket& packet) {
  std::lock_guard lock(encoder.encoder_lock);
  publish_packet(encoder, packet);
}

CacheSnapshot subscribe_encoder_packets(const std::shared_ptr<Encoder>& encoder) {
  std::lock_guard lock(encoder->encoder_lock);
  // Copying the cache and subscribing under the same lock that publish_packet needs means no
  // packet can land between the two.
  return CacheSnapshot{cache_packets(encoder->cache), encoder->cache.status, encoder, encoder->packets.subscribe()};
}

void request_key_frame(Encoder& encoder, StreamClockBase::time_point now) {
  KeyRequestGate::Outcome outcome;
  {
    std::lock_guard lock(encoder.key_lock);
    outcome = encoder.key_gate.request(now, encoder.key_window);
  }
  // The count and the wake both happen after key_lock is released.
  if (outcome == KeyRequestGate::Outcome::passed) encoder.key_requests.fetch_add(1);
  // A deferred request wakes the task too, so it can wait for the window's end.
  if (outcome != KeyRequestGate::Outcome::merged) encoder.key_wake.notify();
}

KeyRequestGate::Take take_key_request(Encoder& encoder, StreamClockBase::time_point now) {
  KeyRequestGate::Take take;
  {
    std::lock_guard lock(encoder.key_lock);
    take = encoder.key_gate.take(now, encoder.key_window);
  }
  // A deferred request that the gate releases now is counted here, not when it was made.
  if (take.passed) encoder.key_requests.fetch_add(1);
  return take;
}

std::string encoder_device_name(const Encoder& encoder) {
  std::lock_guard lock(encoder.encoder_lock);
  return encoder.cache.device_name;
}

}  // namespace zx::stream
