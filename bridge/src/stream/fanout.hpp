// Publishing an encoder's packets to its cache and broadcast, subscribing to both in
// one step, and asking the phone for a key frame.
#pragma once

#include "bridge/src/stream/hub.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx::stream {

struct CacheSnapshot {
  // Session, config, then the frames since the last key frame; none without a whole group.
  std::optional<std::vector<SharedPacket>> packets;
  EncoderStatus status;
  std::shared_ptr<Encoder> encoder;
  // Its first packet is the first one published after the snapshot.
  BroadcastReceiver<SharedPacket> receiver;
};

// Applies the packet to the cache and sends it on the broadcast; the caller holds
// `encoder.encoder_lock`.
void publish_packet(Encoder& encoder, const SharedPacket& packet);
// The same under the lock.
void publish_to_encoder(Encoder& encoder, const SharedPacket& packet);

CacheSnapshot subscribe_encoder_packets(const std::shared_ptr<Encoder>& encoder);

// Asks for a key frame: at most one request passes per key window; one made inside the
// window is passed on when it ends.
void request_key_frame(Encoder& encoder, StreamClockBase::time_point now = StreamClockBase::now());
// What the encoder task should do about key requests at `now` (counts a deferred
// request passed on just now).
KeyRequestGate::Take take_key_request(Encoder& encoder, StreamClockBase::time_point now);

std::string encoder_device_name(const Encoder& encoder);

}  // namespace zx::stream
