// The one pool for blocking work (file reads and writes, folder walks, hashing, libcurl
// transfers), so it never holds up the io_context's threads, lanes that bound how much
// of a pool one kind of work may hold (the media library's shares have a pool of their
// own, in lanes), and the one way to run work on either from a coroutine: `run_blocking`.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zx {

// Process-wide; started on first use.
boost::asio::thread_pool& blocking_pool();

// A bound on how many threads of a pool one kind of work may hold at once, so work that
// can wait a long time (the files of one shared folder, whose server may stall) never
// takes the whole pool. Work past the bound waits in the lane, on no thread, and is
// handed to the pool in its order as earlier work of the lane ends. Held by shared_ptr:
// work queued or running keeps its lane alive.
class BlockingLane {
 public:
  BlockingLane(boost::asio::thread_pool& pool, std::size_t most) noexcept : pool_(pool), most_(most ? most : 1) {}
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  [[nodiscard]] std::size_t most() const noexcept { return most_; }

  using Job = std::move_only_function<void()>;
  // Runs `job` on the pool once the lane has room. Use run_blocking.
  static void submit(const std::shared_ptr<BlockingLane>& lane, Job job);

 private:
  static void start(std::shared_ptr<BlockingLane> lane, Job job);

  boost::asio::thread_pool& pool_;
  const std::size_t most_;
  std::mutex queue_lock_;  // guards `running_` and `waiting_`
  std::size_t running_ = 0;
  std::deque<Job> waiting_;
};

namespace detail {

struct BlockingStateBase {
  std::exception_ptr failure;
  CancelToken finished;  // cancelled by the pool thread once the outcome is set
  std::atomic<bool> abandoned{false};  // the caller stopped waiting
};

template <typename T>
struct BlockingState : BlockingStateBase {
  std::optional<T> value;
};

template <>
struct BlockingState<void> : BlockingStateBase {};

// The pool's side: runs `fn` into `state` (not at all when `skip_abandoned` and the
// caller has gone), then wakes the caller.
template <typename T, typename F>
auto blocking_job(std::shared_ptr<BlockingState<T>> state, F fn, bool skip_abandoned) {
  return [state = std::move(state), fn = std::move(fn), skip_abandoned]() mutable {
    {
      // What `fn` holds is let go before the caller resumes, not after.
      F work = std::move(fn);
      if (!skip_abandoned || !state->abandoned.load()) {
        try {
          if constexpr (std::is_void_v<T>) {
            work();
          } else {
            state->value.emplace(work());
          }
        } catch (...) {
          state->failure = std::current_exception();
        }
      }
    }
    state->finished.cancel();
  };
}

// The token's wait posts its completion to the awaiting coroutine's executor, and its
// own cancellation handler touches only shared state: nothing of the caller's reaches
// the pool thread.
template <typename T>
boost::asio::awaitable<T> await_blocking(std::shared_ptr<BlockingState<T>> state) {
  namespace asio = boost::asio;
  auto [ec] = co_await state->finished.async_wait_from_outside(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    state->abandoned.store(true);
    throw boost::system::system_error(ec);
  }
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace detail

// Runs `fn` on the blocking pool (posted at the call) and resumes the caller on its own executor
// with its result (an exception `fn` throws is thrown to the caller).
//
// The caller's cancellation slot never leaves the caller's executor: cancelling the
// caller only ends its wait (it resumes with operation_aborted thrown); `fn` still runs
// to its end on the pool, and its result, kept in shared state, is dropped there. So
// `fn` must own what it touches (capture by value or shared_ptr, never a caller's
// local by reference).
//
// Never `co_spawn` work onto the pool with `use_awaitable` instead: in Boost 1.81 that
// hands the caller's slot to a handler that dispatches a raw pointer to its own signal
// onto the pool, which is gone when the caller is cancelled as the work finishes.
//
// Name the function in a local first (`auto read = [..] {..}; co_await
// run_blocking(std::move(read));`): g++ 12 destroys a lambda written inside a co_await
// expression one time too many.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingState<T>>();
  boost::asio::post(blocking_pool(), detail::blocking_job<T>(state, std::move(fn), false));
  return detail::await_blocking<T>(std::move(state));
}

// The same in `lane`, on the lane's pool: `fn` starts once the lane has room. Work whose
// caller stopped waiting before its turn came is dropped without running.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const std::shared_ptr<BlockingLane>& lane, F fn) {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingState<T>>();
  BlockingLane::submit(lane, detail::blocking_job<T>(state, std::move(fn), true));
  return detail::await_blocking<T>(std::move(state));
}

}  // namespace zx
