// Running coroutines to completion in tests.
#pragma once

#include "common/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zx::test {

// Runs `task` on its own io_context (one thread, this one) until it finishes, at most
// `limit`; a task that is still running then fails the calling test with an exception.
template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto future = zx::spawn(io.get_executor(), std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("task did not finish within its limit");
  return future.get();
}

// Lets other tasks of the same io_context run for `d`.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zx::test
