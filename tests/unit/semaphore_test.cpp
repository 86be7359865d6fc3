/*
 * Tests the counting semaphore: waiters are served in arrival order, try_acquire never overtakes
 * them, and a waiter cancelled through its token or abandoned by a timeout leaves the queue.
 * Copies of a Semaphore share one count and queue: tasks take it by value, yet other copies see
 * their waits. Resetting or destroying a permit returns its place, on any thread of the context.
 */
#include "common/guard.hpp"
#include "common/semaphore.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;


TEST(Semaphore, WaitersAreServedFirstComeFirstServed) {
  zx::Semaphore sem(1);
  std::vector<int> order;
  zx::test::run([](zx::Semaphore sem, std::vector<int>& order) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = sem.try_acquire();
    EXPECT_TRUE(held);
    int done = 0;
    for (int i = 0; i < 5; ++i) {
      zx::spawn(ex, [](zx::Semaphore sem, std::vector<int>& order, int i, int& done) -> asio::awaitable<void> {
        auto permit = co_await sem.async_acquire(asio::use_awaitable);
        order.push_back(i);
        co_await zx::test::pause(1ms);
        ++done;
      }(sem, order, i, done), asio::detached);
      co_await zx::test::pause(2ms);  // fixes the arrival order
    }
    // The five tasks each hold their own copy, so seeing them as waiting here shows that copies
    // share the queue.
    EXPECT_EQ(sem.waiting(), 5u);
    EXPECT_FALSE(sem.try_acquire()) << "a newcomer never overtakes a waiter";
    // Task 0 gets the freed place; each task then holds it 1 ms before the next in the queue is
    // served.
    held.reset();
    for (int i = 0; i < 200 && done < 5; ++i) co_await zx::test::pause(5ms);
  }(sem, order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueAndTheNextOneIsServed) {
  zx::Semaphore sem(1);
  zx::test::run([](zx::Semaphore sem) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = sem.try_acquire();
    zx::CancelToken token;
    // Starts true so that only a failed, cancelled acquire can turn it false.
    bool first_got = true, second_got = false;
    zx::spawn(ex, [](zx::Semaphore sem, zx::CancelToken t, bool& got) -> asio::awaitable<void> {
      got = (co_await sem.acquire(t)).has_value();
    }(sem, token, first_got), asio::detached);
    zx::spawn(ex, [](zx::Semaphore sem, bool& got) -> asio::awaitable<void> {
      got = (co_await sem.acquire(zx::CancelToken())).has_value();
    }(sem, second_got), asio::detached);
    co_await zx::test::pause(5ms);
    EXPECT_EQ(sem.waiting(), 2u);
    // Cancelling the first waiter removes it from the queue while the second keeps its place.
    token.cancel();
    co_await zx::test::pause(5ms);
    EXPECT_FALSE(first_got);
    EXPECT_EQ(sem.waiting(), 1u);
    EXPECT_EQ(token.registrations(), 0u);
    held.reset();
    co_await zx::test::pause(5ms);
    EXPECT_TRUE(second_got);
    EXPECT_EQ(sem.available(), 1u);
  }(sem));
}

TEST(Semaphore, AbandonedWaitLeavesTheQueue) {
  zx::Semaphore sem(1);
  zx::test::run([](zx::Semaphore sem) -> asio::awaitable<void> {
    auto held = sem.try_acquire();
    // After 10 ms the wait is abandoned; the error reports the timeout, and the waiter must
    // already be gone from the queue.
    auto r = co_await zx::run_with_timeout(sem.acquire(zx::CancelToken()), 10ms);
    EXPECT_EQ(r.error(), zx::GuardEnd::timed_out);
    EXPECT_EQ(sem.waiting(), 0u);
    held.reset();
    EXPECT_EQ(sem.available(), 1u);
  }(sem));
}

TEST(Semaphore, PermitsCanBeOwnedAcrossThreads) {
  zx::Semaphore sem(4);
  asio::io_context io;
  std::atomic<int> inside = 0, max_inside = 0, done = 0;
  for (int i = 0; i < 64; ++i) {
    zx::spawn(io.get_executor(), [](zx::Semaphore sem, std::atomic<int>& inside, std::atomic<int>& max_inside,
                                    std::atomic<int>& done) -> asio::awaitable<void> {
      auto permit = co_await sem.acquire(zx::CancelToken());
      const int now = ++inside;
      int seen = max_inside.load();
      // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored maximum
      // is at least `now`.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      co_await zx::test::pause(1ms);
      --inside;
      ++done;
    }(sem, inside, max_inside, done), asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run one context, so tasks can resume on different threads; run_for returns once
  // work runs out or after 10 s.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(10s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 64);
  EXPECT_LE(max_inside, 4);
  EXPECT_EQ(sem.available(), 4u);
}
