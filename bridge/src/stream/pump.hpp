// The writer of one viewer connection: takes the messages the session and its
// subscriptions queued and writes them to the WebSocket, one message per frame. What
// waits, up to a batch, goes out as one write of frames made here (Beast writes one
// message per call); large payloads are written straight from the shared packets.
#pragma once

#include "bridge/src/stream/outgoing.hpp"
#include "bridge/src/stream/session.hpp"
#include "common/guard.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zx::stream {

// Writes up to this many waiting messages at once before waiting for the queue again.
inline constexpr std::size_t kPumpBatch = 64;
// At most this many bytes of frames wait in one write. Messages that would go past it
// wait for the next write; a message larger on its own ends the connection.
inline constexpr std::size_t kPumpMostWaiting = 33554432;

// The bytes `message` takes on the wire: frame head and payload.
std::size_t ws_frame_bytes(const WsMessage& message);

// One timer per connection guards every write: armed before a batch is written and
// disarmed after it, so a viewer that stops reading is dropped without a timer per
// frame. `on_expiry` runs when a batch has not completed within `limit`; never for a
// batch that completed, even when its completion and the limit meet. Used on one strand
// (the pump's).
class WriteWatch {
 public:
  WriteWatch(boost::asio::any_io_executor ex, Clock::duration limit, std::function<void()> on_expiry);
  void arm();
  // True when the batch ran out of time.
  bool disarm();

 private:
  struct Batch {
    bool armed = true;
    bool fired = false;
  };
  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  std::function<void()> on_expiry_;
  std::shared_ptr<Batch> batch_ = std::make_shared<Batch>();
};

// Ends once every sender is gone and the queue is empty (with a Close frame), when a
// message is larger than `kPumpMostWaiting` (with a Close frame), or when a write fails. A write that does not finish within `write_limit` means the viewer has
// stopped reading: the connection is closed, which also ends the session's reading.
boost::asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                         Clock::duration write_limit = std::chrono::seconds(10));

}  // namespace zx::stream
