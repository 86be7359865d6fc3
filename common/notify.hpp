// A wake-up signal that stores at most one pending wake-up: `notify` wakes the waiter,
// or, when nobody waits, is kept for the next `wait`. Several notifications before the
// waiter looks count as one.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace zx {

class Notify {
 public:
  void notify() {
    std::lock_guard lock(pending_lock_);
    pending_ = true;
    std::exchange(wake_, CancelToken()).cancel();
  }

  // Takes the pending wake-up if there is one; never waits.
  bool try_take() {
    std::lock_guard lock(pending_lock_);
    return std::exchange(pending_, false);
  }

  // Completes once a wake-up is pending and takes it. Supports Asio per-operation
  // cancellation; a cancelled wait leaves a pending wake-up in place.
  boost::asio::awaitable<void> wait() {
    for (;;) {
      CancelToken wake;
      {
        std::lock_guard lock(pending_lock_);
        if (std::exchange(pending_, false)) co_return;
        wake = wake_;
      }
      auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  std::mutex pending_lock_;  // guards pending_ and wake_
  bool pending_ = false;
  CancelToken wake_;
};

}  // namespace zx
