// A wake-up signal that stores at most one pending wake-up: `notify` wakes a waiter,
// or, when nobody waits, is kept for the next `wait`. Several notifications before the
// waiter looks count as one.
//
// It sits on the hot path of streaming (every frame wakes a subscription and a pump), so
// a wait that cannot be cancelled keeps its handler here and a notify posts it straight
// back: no token, no registration. Only a cancellable wait (a branch of a timed race)
// takes the cancellation token's way.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zx {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(pending_lock_);
      if (!waiters_.empty()) {
        woken.emplace(std::move(waiters_.front()));
        waiters_.pop_front();
      } else {
        pending_ = true;
        if (std::exchange(token_waits_, false)) std::exchange(wake_, CancelToken()).cancel();
      }
    }
    if (woken) {
      boost::asio::post(woken->executor, [handler = std::move(woken->handler)]() mutable { std::move(handler)(); });
    }
  }

  // Takes the pending wake-up if there is one; never waits.
  bool try_take() {
    std::lock_guard lock(pending_lock_);
    return std::exchange(pending_, false);
  }

  // Completes once a wake-up is pending and takes it. Supports Asio per-operation
  // cancellation; a cancelled wait leaves a pending wake-up in place.
  boost::asio::awaitable<void> wait() {
    if (try_take()) co_return;
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (!state.slot().is_connected()) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
          [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
      co_return;
    }
    for (;;) {
      CancelToken wake;
      {
        std::lock_guard lock(pending_lock_);
        if (std::exchange(pending_, false)) co_return;
        token_waits_ = true;
        wake = wake_;
      }
      auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor executor;
  };

  template <typename Handler>
  void park(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    std::unique_lock lock(pending_lock_);
    if (std::exchange(pending_, false)) {
      lock.unlock();
      boost::asio::post(executor, std::move(handler));
      return;
    }
    waiters_.push_back(Waiter{boost::asio::any_completion_handler<void()>(std::move(handler)), std::move(executor)});
  }

  std::mutex pending_lock_;  // guards everything below
  bool pending_ = false;
  std::deque<Waiter> waiters_;  // waits without a cancellation slot, oldest first
  bool token_waits_ = false;      // a cancellable wait holds `wake_`
  CancelToken wake_;
};

}  // namespace zx
