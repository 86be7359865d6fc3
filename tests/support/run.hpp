// Running coroutines to completion in tests.
#pragma once

#include "common/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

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

// An io_context run by a few threads for the length of a test or benchmark, as the
// application runs the bridge; `run` waits for one task from the calling thread.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
    auto future = zx::spawn(io_.get_executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task overran its limit");
    return future.get();
  }
  boost::asio::io_context& io() { return io_; }

  // Lets the remaining tasks end by themselves for up to `grace`, then stops the threads.
  void stop(std::chrono::steady_clock::duration grace = {}) {
    work_.reset();
    for (auto waited = std::chrono::steady_clock::duration{}; waited < grace && !io_.stopped();
         waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zx::test
