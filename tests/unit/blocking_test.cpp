#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Spins for about `d` without sleeping, so completions land at fine-grained moments.
void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

TEST(RunBlocking, ResumesOnTheCallersStrandWithTheResultOrTheException) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  auto task = []() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    if (!strand) throw std::logic_error("not on a strand");
    auto answer = [] { return 41 + 1; };
    const int value = co_await zx::run_blocking(answer);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(strand->running_in_this_thread());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto mark = [flag] { flag->store(true); };
    co_await zx::run_blocking(std::move(mark));
    EXPECT_TRUE(flag->load());

    bool thrown = false;
    try {
      auto fail = []() -> int { throw std::runtime_error("disk gone"); };
      (void)co_await zx::run_blocking(fail);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(strand->running_in_this_thread());
  };
  auto done = zx::spawn(io.get_executor(), task(), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  work.reset();
  for (auto& t : threads) t.join();
}

// A caller whose limit runs out just as its pool work finishes: the limit's cancellation
// must never reach the pool after the caller's state is gone. Thousands of rounds with
// the limit and the work's length shifted against each other put the cancellation
// before, during and after the work's completion; under the sanitizers a cancellation
// handed to the pool shows as a use-after-free or a call through a stale vtable.
TEST(RunBlocking, CancelledCallerAtTheMomentTheWorkEndsIsSafe) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  // Rounds go in small waves, so each limit is raced against its own work rather than
  // against a queue of other rounds' work.
  constexpr int kWaves = 500;
  constexpr int kWave = 8;
  std::atomic<int> finished{0}, timed_out{0};
  // Every result holds a copy: once all are dropped, only this one is left.
  auto marker = std::make_shared<int>(0);
  // Parameters, not captures: the coroutine outlives the lambda object.
  auto round = [](std::atomic<int>& finished, std::atomic<int>& timed_out, std::shared_ptr<int> marker,
                  std::chrono::microseconds work_length, std::chrono::microseconds limit) -> asio::awaitable<void> {
    auto job = zx::run_blocking([work_length, marker] {
      spin_for(work_length);
      return marker;
    });
    auto outcome = co_await zx::run_with_timeout(std::move(job), limit);
    if (outcome) {
      EXPECT_EQ(*outcome, marker);
      ++finished;
    } else {
      ++timed_out;
    }
  };
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::future<void>> rounds;
    for (int i = 0; i < kWave; ++i) {
      const int n = wave * kWave + i;
      const auto work_length = std::chrono::microseconds((n * 13) % 100);
      const auto limit = std::chrono::microseconds(1 + (n * 7) % 100);
      rounds.push_back(
          zx::spawn(io.get_executor(), round(finished, timed_out, marker, work_length, limit), asio::use_future));
    }
    for (auto& r : rounds) {
      ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
      r.get();
    }
  }
  // The pool's last pieces of work may still be ending: wait for every dropped result.
  for (int i = 0; i < 2000 && marker.use_count() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(marker.use_count(), 1) << "a result the caller stopped waiting for was never dropped";
  EXPECT_EQ(finished + timed_out, kWaves * kWave);
  EXPECT_GT(timed_out, 0) << "no limit ran out: the race was never run";
  EXPECT_GT(finished, 0) << "no work finished in time: the race was never run";
  work.reset();
  for (auto& t : threads) t.join();
}
