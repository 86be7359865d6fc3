// The encoder task: keeps one phone's screen server running for one tier while the
// encoder exists, passes its packets to the cache and broadcast, turns key-frame
// requests into control messages, restores the display when it stops, and after any
// failure waits and starts again.
#pragma once

#include "bridge/src/stream/hub.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace zx::stream {

// Runs until the encoder's token is cancelled; never fails outward.
boost::asio::awaitable<void> run_encoder(std::shared_ptr<StreamHub> hub, std::shared_ptr<Encoder> encoder);

// Writes one control message within 3 s. False when no session's control connection
// is installed or the write failed; a failed connection is shut and forgotten.
boost::asio::awaitable<bool> send_control_packet(Encoder& encoder, std::span<const std::uint8_t> bytes);

// The wait after a failure, by the failures counted before it.
StreamClockBase::duration retry_delay(const StreamTimings& timings, std::uint32_t failures);

}  // namespace zx::stream
