// A watch value: one sender replaces a value, any number of receivers read the latest
// one and wait for the next change. A version number advances on every replacement;
// each receiver remembers the version it has seen. When the sender is gone the value
// is closed and waiting receivers wake.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zx {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex value_mutex;  // guards value, version, closed and changed
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  // Cancelled (and replaced) on every change: waiting receivers wait on it.
  CancelToken changed;

  void wake_all() {
    CancelToken old = std::exchange(changed, CancelToken());
    old.cancel();
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    send_if_modified([&](T& current) {
      current = std::move(value);
      return true;
    });
  }

  // `modify` changes the value in place under the write lock and says whether it did;
  // receivers are woken only then.
  template <typename F>
  bool send_if_modified(F&& modify) {
    std::unique_lock lock(state_->value_mutex);
    if (!modify(state_->value)) return false;
    ++state_->version;
    state_->wake_all();
    return true;
  }

  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::shared_lock lock(state_->value_mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->value_mutex);
    state_->closed = true;
    state_->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  // A copy of the current value.
  [[nodiscard]] T borrow() const {
    std::shared_lock lock(state_->value_mutex);
    return state_->value;
  }

  // A copy of the current value, which now counts as seen.
  [[nodiscard]] T borrow_and_mark_seen() {
    std::shared_lock lock(state_->value_mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Makes the next `changed` return at once, as if the value had changed.
  void mark_changed() { force_ = true; }

  [[nodiscard]] bool closed() const {
    std::shared_lock lock(state_->value_mutex);
    return state_->closed;
  }

  // Waits until the value has a version this receiver has not seen, or is closed.
  // Returns false when closed. Supports Asio per-operation cancellation.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      CancelToken wake;
      {
        std::shared_lock lock(state_->value_mutex);
        if (state_->closed) co_return false;
        if (force_ || state_->version != seen_) {
          force_ = false;
          co_return true;
        }
        wake = state_->changed;
      }
      auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  bool force_ = false;
};

}  // namespace zx
