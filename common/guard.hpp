// The one helper through which every wait on the outside world gets its limits: an
// operation runs until it finishes, its cancellation token is cancelled or its
// deadline passes, whichever comes first. The token is looked at first, so an
// operation that finishes together with a cancellation counts as cancelled. The
// operation that loses is cancelled through Asio's per-operation cancellation, which
// closes its pending socket or timer waits, and its coroutine unwinds.
//
// Coroutines that use it must run on a strand (see `spawn` in common/task.hpp) or a
// single-threaded context: the racing operations complete on the caller's executor.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>

namespace zx {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class GuardEnd { cancelled, timed_out };

template <typename T>
using Guarded = std::expected<T, GuardEnd>;

// Ends when the token is cancelled, or, without a token, only when the wait itself is
// cancelled. As a coroutine it completes on its own strand, so it can be raced against
// other work in a parallel group (co_spawn it with `deferred`).
inline boost::asio::awaitable<void> wait_cancelled(const CancelToken* cancel) {
  namespace asio = boost::asio;
  if (cancel) {
    co_await cancel->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `op` under `cancel` (may be null) and `deadline` (max() means none).
// `T` must be default-constructible and movable.
template <typename T>
boost::asio::awaitable<Guarded<T>> run_guarded(boost::asio::awaitable<T> op, const CancelToken* cancel,
                                               Deadline deadline) {
  namespace asio = boost::asio;
  if (cancel && cancel->cancelled()) co_return std::unexpected(GuardEnd::cancelled);
  if (deadline <= Clock::now()) co_return std::unexpected(GuardEnd::timed_out);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_error, value, token_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, wait_cancelled(cancel), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)token_error;
  (void)timer_error;

  if (cancel && cancel->cancelled()) co_return std::unexpected(GuardEnd::cancelled);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
  if (order[0] == 2) co_return std::unexpected(GuardEnd::timed_out);
  co_return std::unexpected(GuardEnd::cancelled);
}

template <typename T>
boost::asio::awaitable<Guarded<T>> run_guarded(boost::asio::awaitable<T> op, const CancelToken& cancel,
                                               Deadline deadline) {
  return run_guarded(std::move(op), &cancel, deadline);
}

template <typename T>
boost::asio::awaitable<Guarded<T>> run_with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
  return run_guarded(std::move(op), nullptr, Clock::now() + limit);
}

// Waits until `when`: for periodic work, under run_guarded with the task's token.
inline boost::asio::awaitable<bool> sleep_until(Clock::time_point when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace zx
