// A broadcast channel: one sender, any number of receivers, a ring of `capacity` slots.
// Each value is stored once and every receiver reads the same stored copy (make `T` a
// shared pointer to share large values). Sending never waits: a receiver that falls
// more than `capacity` values behind is told how many it missed and goes on from the
// oldest value still held. A value sent while no receiver exists is not stored.
#pragma once

#include "common/cancel.hpp"
#include "common/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zx {

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::mutex ring_lock;  // guards everything below
  std::vector<std::optional<T>> slots;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::uint64_t oldest = 0;  // sequence number of the oldest value still held
  std::size_t receivers = 0;
  bool closed = false;
  // Cancelled (and replaced) at the next send or the close once a receiver was handed
  // it: receivers that wait through a token wait on it.
  CancelToken sent;
  bool sent_watched = false;
  // Receivers' wake-ups armed for the next send or the close, each once; a send takes the
  // whole list, so waking every waiting receiver costs one notify each.
  std::vector<std::shared_ptr<Notify>> armed;

  CancelToken watch_sent() {
    sent_watched = true;
    return sent;
  }
  // Under the lock; the armed wake-ups move to `woken`, to be notified after it.
  void wake_all(std::vector<std::shared_ptr<Notify>>& woken) {
    if (std::exchange(sent_watched, false)) std::exchange(sent, CancelToken()).cancel();
    woken.swap(armed);
  }
};

inline void notify_all(std::vector<std::shared_ptr<Notify>>& woken) {
  for (const auto& wake : woken) wake->notify();
  woken.clear();
}

}  // namespace detail

// What a receive gives: a value, the number of values missed, or the end.
struct BroadcastLagged {
  std::uint64_t missed = 0;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};
struct BroadcastClosed {
  friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};
template <typename T>
using BroadcastItem = std::variant<T, BroadcastLagged, BroadcastClosed>;

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::exchange(other.state_, nullptr);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next value without waiting; nothing when none has arrived yet.
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->ring_lock);
    return take_locked();
  }

  // A token cancelled once a receive would not wait (at once when one would not wait
  // now), so that a task can wait on several sources through one wake-up.
  [[nodiscard]] CancelToken ready_token() const {
    std::lock_guard lock(state_->ring_lock);
    const auto& s = *state_;
    if (next_ < s.next || s.closed) {
      CancelToken ready;
      ready.cancel();
      return ready;
    }
    return state_->watch_sent();
  }

  // Arms `wake` to be notified once at the next send or the close; false, arming
  // nothing, when a receive would not wait now. Arming again before that send is a no-op.
  bool arm(const std::shared_ptr<Notify>& wake) {
    std::lock_guard lock(state_->ring_lock);
    auto& s = *state_;
    if (next_ < s.next || s.closed) return false;
    if (std::find(s.armed.begin(), s.armed.end(), wake) == s.armed.end()) s.armed.push_back(wake);
    return true;
  }

  // Waits for the next value, a lag report or the end. Supports Asio per-operation
  // cancellation; a cancelled wait takes nothing.
  boost::asio::awaitable<BroadcastItem<T>> recv() {
    for (;;) {
      CancelToken wake;
      {
        std::lock_guard lock(state_->ring_lock);
        if (auto item = take_locked()) co_return std::move(*item);
        wake = state_->watch_sent();
      }
      auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  template <typename U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::optional<BroadcastItem<T>> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest) {
      const std::uint64_t missed = s.oldest - next_;
      next_ = s.oldest;
      return BroadcastItem<T>(BroadcastLagged{missed});
    }
    if (next_ < s.next) {
      const auto& slot = s.slots[next_ % s.slots.size()];
      ++next_;
      return BroadcastItem<T>(std::in_place_index<0>, *slot);
    }
    if (s.closed) return BroadcastItem<T>(BroadcastClosed{});
    return std::nullopt;
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->ring_lock);
    auto& s = *state_;
    // With nobody left to read them, held values only keep memory alive.
    if (--s.receivers == 0) {
      for (auto& slot : s.slots) slot.reset();
      s.oldest = s.next;
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Stores `value` for every current receiver and wakes them; returns how many there
  // were. With none, nothing is stored.
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->ring_lock);
      auto& s = *state_;
      if (s.receivers == 0 || s.closed) return 0;
      s.slots[s.next % s.slots.size()] = std::move(value);
      ++s.next;
      if (s.next - s.oldest > s.slots.size()) s.oldest = s.next - s.slots.size();
      s.wake_all(woken_);
      receivers = s.receivers;
    }
    detail::notify_all(woken_);
    return receivers;
  }

  // A receiver whose first value will be the next one sent.
  [[nodiscard]] BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->ring_lock);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->ring_lock);
    return state_->receivers;
  }

  // Receivers read what is still held, then get BroadcastClosed.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->ring_lock);
      state_->closed = true;
      state_->wake_all(woken_);
    }
    detail::notify_all(woken_);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::vector<std::shared_ptr<Notify>> woken_;  // the one sender's, kept for its capacity
};

}  // namespace zx
