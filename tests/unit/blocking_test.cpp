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
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

namespace {

// When a round's caller is cancelled, against its pool work.
enum class CancelAt {
  while_work_runs,  // the work cancels, then returns only once the caller has resumed
  work_end,         // the work's last statement cancels
  after_work,       // the work has returned; its captures, let go, cancel
};

// Cancels `token` when the last owner lets go; a moved-from one does nothing.
class CancelWhenLetGo {
 public:
  explicit CancelWhenLetGo(std::optional<zx::CancelToken> token) : token_(std::move(token)) {}
  CancelWhenLetGo(CancelWhenLetGo&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
  CancelWhenLetGo& operator=(CancelWhenLetGo&&) = delete;
  ~CancelWhenLetGo() {
    if (token_) token_->cancel();
  }

 private:
  std::optional<zx::CancelToken> token_;
};

struct Tally {
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  std::atomic<int> outlived{0};  // work that returned after its caller had resumed
  std::atomic<bool> stalled{false};  // a caller never resumed while its work ran
};

// One caller under a cancellation token, cancelled at `at`.
asio::awaitable<void> cancelled_round(CancelAt at, std::shared_ptr<int> marker, std::shared_ptr<Tally> tally) {
  const zx::CancelToken token;
  auto resumed = std::make_shared<std::promise<void>>();
  auto work = [at, token, marker, tally, caller_resumed = resumed->get_future().share(),
               release = CancelWhenLetGo(at == CancelAt::after_work ? std::optional(token) : std::nullopt)] {
    if (at == CancelAt::while_work_runs) {
      token.cancel();
      if (!tally->stalled.load()) {
        if (caller_resumed.wait_for(10s) == std::future_status::ready) {
          ++tally->outlived;
        } else {
          tally->stalled = true;
        }
      }
    }
    if (at == CancelAt::work_end) token.cancel();
    return marker;
  };
  auto job = zx::run_blocking(std::move(work));
  auto outcome = co_await zx::run_guarded(std::move(job), &token, zx::Deadline::max());
  resumed->set_value();
  if (!outcome && outcome.error() == zx::GuardEnd::cancelled) {
    ++tally->cancelled;
  } else {
    ++tally->finished;
  }
}

}  // namespace

// A caller cancelled as its pool work ends: the cancellation must never reach the pool
// after the caller's state is gone, and the caller never waits for the work. Each case
// puts the cancellation at one place against the work's end, many times over, the
// rounds side by side; under the sanitizers a cancellation handed to the pool shows as
// a use-after-free or a call through a stale vtable.
TEST(RunBlocking, ACallerCancelledAsItsWorkEndsIsSafe) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  constexpr int kWaves = 50;
  constexpr int kWave = 8;
  struct Case {
    const char* name;
    CancelAt at;
  };
  const Case cases[] = {
      {"while the work runs", CancelAt::while_work_runs},
      {"just before the work returns", CancelAt::work_end},
      {"just after the work returns", CancelAt::after_work},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tally = std::make_shared<Tally>();
    // Every result holds a copy: once all are dropped, only this one is left.
    auto marker = std::make_shared<int>(0);
    for (int wave = 0; wave < kWaves; ++wave) {
      std::vector<std::future<void>> rounds;
      for (int i = 0; i < kWave; ++i)
        rounds.push_back(zx::spawn(io.get_executor(), cancelled_round(c.at, marker, tally), asio::use_future));
      for (auto& r : rounds) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        r.get();
      }
    }
    // The pool's last pieces of work may still be ending: wait for every dropped result.
    for (int i = 0; i < 2000 && marker.use_count() != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(marker.use_count(), 1) << "a result the caller stopped waiting for was never dropped";
    EXPECT_EQ(tally->cancelled.load(), kWaves * kWave);
    EXPECT_EQ(tally->finished.load(), 0);
    if (c.at == CancelAt::while_work_runs) {
      EXPECT_FALSE(tally->stalled.load()) << "a cancelled caller waited for its work";
      EXPECT_EQ(tally->outlived.load(), kWaves * kWave);
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
}
