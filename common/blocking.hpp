// The one pool for blocking work (file reads and writes, folder walks, hashing, libcurl
// transfers), so it never holds up the io_context's threads, and the one way to run
// work there from a coroutine: `run_blocking`.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zx {

// Process-wide; started on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {

template <typename T>
struct BlockingState {
  std::optional<T> value;
  std::exception_ptr failure;
  CancelToken finished;  // cancelled by the pool thread once `value` or `failure` is set
};

template <>
struct BlockingState<void> {
  std::exception_ptr failure;
  CancelToken finished;
};

// The token's wait posts its completion to the awaiting coroutine's executor, and its
// own cancellation handler touches only shared state: nothing of the caller's reaches
// the pool thread.
template <typename T>
boost::asio::awaitable<T> await_blocking(std::shared_ptr<BlockingState<T>> state) {
  namespace asio = boost::asio;
  auto [ec] = co_await state->finished.async_wait_from_outside(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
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
  boost::asio::post(blocking_pool(), [state, fn = std::move(fn)]() mutable {
    {
      // What `fn` holds is let go before the caller resumes, not after.
      F work = std::move(fn);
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
    state->finished.cancel();
  });
  return detail::await_blocking<T>(std::move(state));
}

}  // namespace zx
