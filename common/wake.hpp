// A wake-up signal for one waiting task: a signal wakes the task that waits or, when
// none waits, is kept as one pending wake that ends the next wait at once. Any number
// of signals before the task looks count as one. Signalling never blocks.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace zx {

class Wake {
 public:
  void notify() {
    std::lock_guard lock(signal_lock_);
    pending_ = true;
    signal_.cancel();
  }

  // Completes at the next signal, or at once when one is pending; consumes it.
  boost::asio::awaitable<void> wait() {
    CancelToken signal;
    {
      std::lock_guard lock(signal_lock_);
      if (consume()) co_return;
      signal = signal_;
    }
    auto [ec] = co_await signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // An abandoned wait leaves a signal that came meanwhile pending for the next one.
    if (ec) co_return;
    std::lock_guard lock(signal_lock_);
    (void)consume();
  }

 private:
  bool consume() {
    if (!pending_) return false;
    pending_ = false;
    signal_ = CancelToken();
    return true;
  }

  std::mutex signal_lock_;  // guards pending_ and signal_
  bool pending_ = false;
  CancelToken signal_;  // cancelled by a signal, replaced when the wake is consumed
};

}  // namespace zx
