// The writer of one viewer connection: takes the messages the session and its
// subscriptions queued and writes them to the WebSocket, one message per frame, frame
// payloads straight from the shared packets.
#pragma once

#include "bridge/src/stream/outgoing.hpp"
#include "bridge/src/stream/session.hpp"
#include "common/guard.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zx::stream {

// Hands up to this many waiting messages over before waiting for the queue again.
inline constexpr std::size_t kPumpBatch = 64;

// Ends once every sender is gone and the queue is empty (with a Close frame), or when a
// write fails. A write that does not finish within `write_limit` means the viewer has
// stopped reading: the connection is closed, which also ends the session's reading.
boost::asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                         Clock::duration write_limit = std::chrono::seconds(10));

}  // namespace zx::stream
