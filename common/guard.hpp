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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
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

namespace detail {

// What the race leaves for the waiting caller; owned by the caller's frame, written once,
// just before the caller is resumed.
template <typename T>
struct GuardOutcome {
  std::optional<GuardEnd> stopped;  // why the operation was told to stop, if it was
  std::exception_ptr error;
  T value{};
};

// Hands a token's cancellation, heard on whichever thread cancels, over to the race's
// strand. Emptied when the race ends, so a late callback posts nothing and nothing kept
// by the token's callback list holds the strand past the race.
struct GuardTokenHook {
  std::mutex lock;
  std::optional<boost::asio::any_io_executor> strand;  // guarded by `lock`
};

// One operation raced against its token and its deadline, on the caller's strand. The
// operation is the only racer that is awaited: when the token or the deadline wins, the
// operation is cancelled and the caller resumes once it has unwound, which is what lets
// it borrow from the caller. The losers of a finished race cost no wake-up: the token's
// callback is simply dropped, and the timer's cancelled wait finds nothing to do.
// Owned by the pending timer wait and the operation's completion, never by the caller,
// so an io_context destroyed mid-race frees it with them.
template <typename T>
struct GuardRace {
  using Waiter = boost::asio::any_completion_handler<void()>;

  explicit GuardRace(const boost::asio::any_io_executor& ex) : executor(ex), timer(ex) {}

  boost::asio::any_io_executor executor;  // the caller's strand
  boost::asio::steady_timer timer;
  bool timer_armed = false;
  boost::asio::cancellation_signal stop_op;  // the operation's cancellation, emitted on the strand
  Waiter waiter;
  GuardOutcome<T>* outcome = nullptr;  // the caller's, valid until `waiter` runs
  std::shared_ptr<GuardTokenHook> hook;
  CancelRegistration on_token;
  std::optional<GuardEnd> stopped;
  bool ended = false;

  void stop(GuardEnd why) {
    if (ended || stopped) return;
    stopped = why;
    stop_op.emit(boost::asio::cancellation_type::terminal);
  }

  void finish(std::exception_ptr error, T value) {
    ended = true;
    if (timer_armed) timer.cancel();
    if (hook) {
      std::lock_guard lock(hook->lock);
      hook->strand.reset();
    }
    on_token.reset();
    outcome->stopped = stopped;
    outcome->error = std::move(error);
    outcome->value = std::move(value);
    Waiter resume;
    resume.swap(waiter);  // not move assignment: it recurses forever in Boost 1.81
    boost::asio::get_associated_cancellation_slot(resume).clear();
    std::move(resume)();
  }
};

template <typename T, typename Handler>
void start_guard_race(boost::asio::awaitable<T> op, const CancelToken* cancel, Deadline deadline,
                      GuardOutcome<T>& outcome, boost::asio::any_io_executor ex, Handler handler) {
  namespace asio = boost::asio;
  auto race = std::make_shared<GuardRace<T>>(ex);
  race->outcome = &outcome;
  // Cancelling the caller cancels the operation, and the caller resumes when it has ended.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<GuardRace<T>>(race)](asio::cancellation_type type) {
      if (auto r = weak.lock(); r && !r->ended) r->stop_op.emit(type);
    });
  }
  {
    typename GuardRace<T>::Waiter erased(std::move(handler));
    race->waiter.swap(erased);
  }
  if (deadline != Deadline::max()) {
    race->timer.expires_at(deadline);
    race->timer_armed = true;
    // No executor of its own: it completes on the timer's, the caller's strand.
    race->timer.async_wait([race](const boost::system::error_code& ec) {
      if (!ec) race->stop(GuardEnd::timed_out);
    });
  }
  if (cancel) {
    race->hook = std::make_shared<GuardTokenHook>();
    race->hook->strand = ex;
    race->on_token = cancel->on_cancel([hook = race->hook, weak = std::weak_ptr<GuardRace<T>>(race)] {
      std::lock_guard lock(hook->lock);
      if (hook->strand) {
        asio::post(*hook->strand, [weak] {
          if (auto r = weak.lock()) r->stop(GuardEnd::cancelled);
        });
      }
    });
  }
  // The completion has no executor of its own either, so it is delivered on `ex`.
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(race->stop_op.slot(), [race](std::exception_ptr error, T value) {
                   race->finish(std::move(error), std::move(value));
                 }));
}

}  // namespace detail

// Runs `op` under `cancel` (may be null) and `deadline` (max() means none).
// `T` must be default-constructible and movable.
template <typename T>
boost::asio::awaitable<Guarded<T>> run_guarded(boost::asio::awaitable<T> op, const CancelToken* cancel,
                                               Deadline deadline) {
  namespace asio = boost::asio;
  if (cancel && cancel->cancelled()) co_return std::unexpected(GuardEnd::cancelled);
  if (deadline <= Clock::now()) co_return std::unexpected(GuardEnd::timed_out);

  auto ex = co_await asio::this_coro::executor;
  detail::GuardOutcome<T> outcome;
  auto start = [&op, cancel, deadline, &outcome, &ex](auto handler) {
    detail::start_guard_race(std::move(op), cancel, deadline, outcome, ex, std::move(handler));
  };
  auto ended = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
  co_await std::move(ended);

  if (cancel && cancel->cancelled()) co_return std::unexpected(GuardEnd::cancelled);
  if (outcome.stopped) co_return std::unexpected(*outcome.stopped);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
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

}  // namespace zx
