// The viewer pump's write limit: one timer per connection, armed around each batch.
#include "bridge/src/stream/pump.hpp"

#include "common/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The limit passes while a batch's completion is already queued (the write finished at
// the limit): the batch completed, so the connection stays. Repeated, because which of
// the two reaches the strand first depends on when the reactor looks at its timers.
TEST(WriteWatch, AWriteThatCompletedAtItsLimitNeverClosesTheConnection) {
  asio::io_context io;
  int expiries = 0;
  auto rounds = [&]() -> asio::awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    zx::stream::WriteWatch watch(ex, 0ms, [&] { ++expiries; });
    int fired = 0;
    for (int i = 0; i < 200; ++i) {
      watch.arm();
      std::this_thread::sleep_for(1ms);  // the limit passes while the write is in flight
      co_await asio::post(ex, asio::use_awaitable);  // the write's completion
      if (watch.disarm()) ++fired;
    }
    // Whatever was still queued runs before the test looks.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return fired;
  };
  auto fired = zx::spawn(io.get_executor(), rounds(), asio::use_future);
  io.run_for(30s);
  ASSERT_EQ(fired.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fired.get(), 0);
  EXPECT_EQ(expiries, 0);
}

// A batch that never completes is given up at its limit, once.
TEST(WriteWatch, AStuckWriteIsGivenUpAtItsLimit) {
  asio::io_context io;
  int expiries = 0;
  auto stuck = [&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    zx::stream::WriteWatch watch(ex, 5ms, [&] { ++expiries; });
    watch.arm();
    asio::steady_timer write(ex, 200ms);  // a write that hangs past the limit
    co_await write.async_wait(asio::use_awaitable);
    co_return watch.disarm();
  };
  auto fired = zx::spawn(io.get_executor(), stuck(), asio::use_future);
  io.run_for(30s);
  ASSERT_EQ(fired.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fired.get());
  EXPECT_EQ(expiries, 1);
}
