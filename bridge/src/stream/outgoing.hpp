// The outgoing queue of one viewer connection: many senders (the session and each of its
// subscriptions), one receiver (the pump that writes to the WebSocket). Bounded, so a
// viewer that reads slowly costs dropped frames, not memory. The queue ends for the
// receiver once every sender is gone and nothing waits in it; it ends for the senders
// once the receiver closes it or is gone, which also wakes senders waiting for room.
#pragma once

#include "bridge/src/stream/packet.hpp"
#include "common/cancel.hpp"
#include "common/guard.hpp"
#include "common/notify.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zx::stream {

inline constexpr std::size_t kOutgoingCapacity = 384;
inline constexpr std::size_t kFrameHeaderSize = 16;

// One WebSocket message. A binary message is a frame header followed by a payload that
// lives inside a shared packet, so one frame sent to many viewers is never copied.
struct WsMessage {
  bool binary = false;
  std::string text;  // text messages
  std::array<std::uint8_t, kFrameHeaderSize> header{};  // binary messages
  SharedPacket packet;  // keeps `payload` alive
  std::span<const std::uint8_t> payload;

  static WsMessage text_message(std::string text) {
    WsMessage m;
    m.text = std::move(text);
    return m;
  }
  static WsMessage binary_message(const std::array<std::uint8_t, kFrameHeaderSize>& header, SharedPacket packet,
                                  std::span<const std::uint8_t> payload) {
    WsMessage m;
    m.binary = true;
    m.header = header;
    m.packet = std::move(packet);
    m.payload = payload;
    return m;
  }
};

namespace detail {

struct OutgoingState {
  explicit OutgoingState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  const std::size_t capacity;
  std::mutex queue_lock;  // guards everything below
  std::deque<WsMessage> messages;
  std::size_t senders = 0;
  bool closed = false;  // by the receiver: sends fail from now on
  // Each side is woken only when it said it waits.
  bool receiver_waits = false;
  bool senders_wait = false;
  // A receiver's wait that cannot be cancelled (the pump's) parks its handler here, and
  // the sender that wakes it resumes it at once when it runs on the receiver's strand
  // (the session and its subscriptions do), so a frame is written without another turn
  // of the scheduler. A cancellable wait waits on `sent`.
  struct Parked {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor executor;
  };
  std::optional<Parked> parked;
  Notify sent;  // notified when a message arrives or the last sender goes
  CancelToken room;  // cancelled (and replaced) when a message leaves or the queue closes

  static void wake(CancelToken& token) { std::exchange(token, CancelToken()).cancel(); }

  // Under the lock: takes the receiver's wake-up, if it waits, to be given once the lock
  // is let go.
  struct ReceiverWake {
    std::optional<Parked> parked;
    bool notify = false;
  };
  [[nodiscard]] ReceiverWake wake_receiver() {
    ReceiverWake w;
    if (!std::exchange(receiver_waits, false)) return w;
    if (parked) {
      w.parked = std::move(parked);
      parked.reset();
    } else {
      w.notify = true;
    }
    return w;
  }
  // Outside the lock.
  void give(ReceiverWake& w) {
    if (w.parked) {
      auto resume = [handler = std::move(w.parked->handler)]() mutable { std::move(handler)(); };
      boost::asio::dispatch(w.parked->executor, std::move(resume));
    } else if (w.notify) {
      sent.notify();
    }
  }
  void wake_senders() {
    if (std::exchange(senders_wait, false)) wake(room);
  }
};

}  // namespace detail

enum class Offer { sent, full, closed };

// A sending handle; copies count as further senders.
class OutgoingSender {
 public:
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue_lock);
    ++state_->senders;
  }
  OutgoingSender(const OutgoingSender& other) : OutgoingSender(other.state_) {}
  OutgoingSender& operator=(const OutgoingSender& other) {
    if (this != &other) {
      OutgoingSender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  OutgoingSender(OutgoingSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OutgoingSender& operator=(OutgoingSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~OutgoingSender() { leave(); }

  // Queues without waiting; `message` is moved from only when it was sent.
  Offer try_send(WsMessage& message) const {
    auto& s = *state_;
    detail::OutgoingState::ReceiverWake wake;
    {
      std::lock_guard lock(s.queue_lock);
      if (s.closed) return Offer::closed;
      if (s.messages.size() >= s.capacity) return Offer::full;
      s.messages.push_back(std::move(message));
      wake = s.wake_receiver();
    }
    s.give(wake);
    return Offer::sent;
  }

  // Queues, waiting up to `limit` for room. False on time-out or once the queue is closed.
  boost::asio::awaitable<bool> send(WsMessage message, Clock::duration limit) const {
    const Deadline deadline = Clock::now() + limit;
    for (;;) {
      CancelToken room;
      bool queued = false;
      detail::OutgoingState::ReceiverWake wake;
      {
        std::lock_guard lock(state_->queue_lock);
        auto& s = *state_;
        if (s.closed) co_return false;
        if (s.messages.size() < s.capacity) {
          s.messages.push_back(std::move(message));
          queued = true;
          wake = s.wake_receiver();
        } else {
          s.senders_wait = true;
          room = s.room;
        }
      }
      if (queued) {
        state_->give(wake);
        co_return true;
      }
      auto waited = co_await run_guarded(wait_token(room), nullptr, deadline);
      if (!waited) co_return false;
    }
  }

  // Messages waiting at this moment.
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(state_->queue_lock);
    return state_->messages.size();
  }
  [[nodiscard]] std::size_t capacity() const { return state_->capacity; }

 private:
  static boost::asio::awaitable<bool> wait_token(CancelToken token) {
    auto [ec] = co_await token.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec && !token.cancelled()) throw boost::system::system_error(ec);
    co_return true;
  }

  void leave() {
    if (!state_) return;
    bool last = false;
    detail::OutgoingState::ReceiverWake wake;
    {
      std::lock_guard lock(state_->queue_lock);
      last = --state_->senders == 0;
      if (last) wake = state_->wake_receiver();
    }
    if (!last) return;
    // A receiver that is not waiting sees the end when it next looks; one waiting on the
    // notification may not have said so yet, so it is notified all the same.
    if (!wake.parked) wake.notify = true;
    state_->give(wake);
  }

  std::shared_ptr<detail::OutgoingState> state_;
};

// The one receiving end; gone or closed, it makes every send fail.
class OutgoingReceiver {
 public:
  explicit OutgoingReceiver(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {}
  OutgoingReceiver(OutgoingReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OutgoingReceiver& operator=(OutgoingReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OutgoingReceiver(const OutgoingReceiver&) = delete;
  OutgoingReceiver& operator=(const OutgoingReceiver&) = delete;
  ~OutgoingReceiver() { close(); }

  // The next message without waiting: a message, or nothing when none waits. `ended`
  // (may be null) is set when the queue is over (no sender left and nothing waiting).
  std::optional<WsMessage> try_recv(bool* ended = nullptr) {
    std::lock_guard lock(state_->queue_lock);
    return take_locked(ended);
  }

  // Moves what waits into `out`, in order, until `out` holds `most` messages or the queue
  // is empty: one lock for a whole burst.
  void try_recv_many(std::vector<WsMessage>& out, std::size_t most) {
    std::lock_guard lock(state_->queue_lock);
    auto& s = *state_;
    bool took = false;
    while (out.size() < most && !s.messages.empty()) {
      out.push_back(std::move(s.messages.front()));
      s.messages.pop_front();
      took = true;
    }
    if (took) s.wake_senders();
  }

  // Waits for the next message; nothing once every sender is gone and the queue is empty.
  // Supports Asio per-operation cancellation.
  boost::asio::awaitable<std::optional<WsMessage>> recv() {
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const bool cancellable = cancellation.slot().is_connected();
    for (;;) {
      {
        std::lock_guard lock(state_->queue_lock);
        bool ended = false;
        if (auto message = take_locked(&ended)) co_return message;
        if (ended) co_return std::nullopt;
        if (cancellable) state_->receiver_waits = true;
      }
      if (cancellable) {
        co_await state_->sent.wait();
      } else {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
      }
    }
  }

  // Ends the queue for the senders: what waits is dropped, later sends fail.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->queue_lock);
    state_->closed = true;
    state_->messages.clear();
    state_->senders_wait = false;
    detail::OutgoingState::wake(state_->room);
  }

 private:
  // Parks the wait's handler, unless a message or the end came since the last look.
  template <typename Handler>
  void park(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto& s = *state_;
    std::unique_lock lock(s.queue_lock);
    if (!s.messages.empty() || s.senders == 0 || s.closed) {
      lock.unlock();
      boost::asio::post(executor, std::move(handler));
      return;
    }
    s.receiver_waits = true;
    s.parked.emplace(detail::OutgoingState::Parked{
        boost::asio::any_completion_handler<void()>(std::move(handler)), std::move(executor)});
  }

  std::optional<WsMessage> take_locked(bool* ended) {
    auto& s = *state_;
    if (ended) *ended = false;
    if (!s.messages.empty()) {
      WsMessage message = std::move(s.messages.front());
      s.messages.pop_front();
      s.wake_senders();
      return message;
    }
    if (ended) *ended = s.senders == 0 || s.closed;
    return std::nullopt;
  }

  std::shared_ptr<detail::OutgoingState> state_;
};

inline std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t capacity = kOutgoingCapacity) {
  auto state = std::make_shared<detail::OutgoingState>(capacity);
  return {OutgoingSender(state), OutgoingReceiver(state)};
}

}  // namespace zx::stream
