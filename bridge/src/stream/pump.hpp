// The writer of one viewer connection: takes the messages the session and its
// subscriptions queued and writes them to the WebSocket, one message per frame. What
// waits, up to a batch, goes out as one write of frames made here (Beast writes one
// message per call); large payloads are written straight from the shared packets.
#pragma once

#include "bridge/src/stream/outgoing.hpp"
#include "bridge/src/stream/session.hpp"
#include "common/guard.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>
#include <cstdint>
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

// One timer per connection guards every write: a batch notes when it began, and the
// timer, set for the limit of the batch in flight, is moved on only when it goes off,
// so a busy connection sets it about once per limit rather than once per batch (a
// timer set and cancelled per write is two trips through the run time's shared timer
// queue and a cancelled wait to run). `on_expiry` runs when a batch has not completed
// within `limit`; never for a batch that completed, even when its completion and the
// limit meet. Used on one strand (the pump's). The pump measures on the steady clock;
// the clock is a parameter so that tests can move time by hand.
template <typename WatchClock = Clock, typename WaitTraits = boost::asio::wait_traits<WatchClock>>
class BasicWriteWatch {
 public:
  using Duration = typename WatchClock::duration;

  BasicWriteWatch(boost::asio::any_io_executor ex, Duration limit, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(std::move(ex), limit, std::move(on_expiry))) {}
  // The timer's wait holds the state: cancelled, it lets go.
  ~BasicWriteWatch() { state_->timer.cancel(); }
  BasicWriteWatch(const BasicWriteWatch&) = delete;
  BasicWriteWatch& operator=(const BasicWriteWatch&) = delete;

  void arm() {
    auto& s = *state_;
    ++s.batch;
    s.began = WatchClock::now();
    s.in_flight = true;
    s.fired = false;
    if (!s.timer_set) set_timer(state_);
  }

  // True when the batch ran out of time.
  bool disarm() {
    state_->in_flight = false;
    return state_->fired;
  }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, Duration limit, std::function<void()> on_expiry)
        : timer(std::move(ex)), limit(limit), on_expiry(std::move(on_expiry)) {}
    boost::asio::basic_waitable_timer<WatchClock, WaitTraits> timer;
    const Duration limit;
    const std::function<void()> on_expiry;
    std::uint64_t batch = 0;                // the latest batch's number
    typename WatchClock::time_point began;  // of the latest batch
    bool in_flight = false;
    bool fired = false;  // the latest batch ran out of time
    bool timer_set = false;
  };

  static void set_timer(const std::shared_ptr<State>& state) {
    state->timer_set = true;
    state->timer.expires_at(state->began + state->limit);
    state->timer.async_wait([state](const boost::system::error_code& ec) { timer_done(state, ec); });
  }

  static void timer_done(const std::shared_ptr<State>& state, const boost::system::error_code& ec) {
    auto& s = *state;
    s.timer_set = false;
    if (ec || !s.in_flight) return;  // idle: the next batch sets the timer again
    if (WatchClock::now() < s.began + s.limit) {
      set_timer(state);  // a later batch, with time left
      return;
    }
    // The limit passed, but the batch's completion may be queued already: look again
    // after it, so a write that completed never closes the connection.
    boost::asio::post(s.timer.get_executor(), [state, batch = s.batch] {
      auto& s = *state;
      if (s.in_flight && s.batch == batch) {
        s.fired = true;
        s.on_expiry();
      } else if (s.in_flight && !s.timer_set) {
        set_timer(state);
      }
    });
  }

  std::shared_ptr<State> state_;
};

using WriteWatch = BasicWriteWatch<>;

// Ends once every sender is gone and the queue is empty (with a Close frame), when a
// message is larger than `kPumpMostWaiting` (with a Close frame), or when a write fails. A write that does not finish within `write_limit` means the viewer has
// stopped reading: the connection is closed, which also ends the session's reading.
boost::asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                         Clock::duration write_limit = std::chrono::seconds(10));

}  // namespace zx::stream
