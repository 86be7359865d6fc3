/*
 * Tests for cancellation: a CancelToken forms a tree where cancelling a node reaches its
 * descendants, and each child() or on_cancel counts in registrations() until it is dropped.
 * async_wait lets a coroutine sleep until a cancel, even one from another thread. run_guarded
 * races an awaitable against a token and a deadline and reports which ended it. TaskHandle must
 * stay usable after its io_context is gone. Each test builds its own tokens and io_context, so no
 * state is shared.
 */
#include "common/cancel.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zx::CancelToken;

TEST(CancelToken, CancellingAParentReachesEveryDescendantButNotTheParent) {
  CancelToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_TRUE(root.child().cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelToken, DroppedChildrenAndRegistrationsLeaveNoTrace) {
  CancelToken root;
  // Many rounds, so any child or registration left behind would show as a large count rather than
  // slipping past.
  for (int i = 0; i < 100000; ++i) {
    auto child = root.child();
    auto grandchild = child.child();
    auto registration = grandchild.on_cancel([] {});
  }
  EXPECT_EQ(root.registrations(), 0u);

  // A child that outlives its registration slot keeps working.
  auto kept = root.child();
  // The live child takes one registration slot on root, so the count is 1, not 0.
  EXPECT_EQ(root.registrations(), 1u);
  root.cancel();
  EXPECT_TRUE(kept.cancelled());
}

TEST(CancelToken, CallbackRunsOnceAndNotAfterItsRegistrationIsDropped) {
  CancelToken token;
  int runs = 0, dropped_runs = 0;
  auto kept = token.on_cancel([&] { ++runs; });
  { auto dropped = token.on_cancel([&] { ++dropped_runs; }); }
  token.cancel();
  // A repeated cancel must not rerun callbacks, so runs stays 1.
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancelToken, AsyncWaitWakesOnCancelFromAnotherThread) {
  CancelToken token;
  // The thread cancels one copy and the coroutine waits on another, so the wake-up shows that
  // copies share one cancellation state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto ec = zx::test::run([](CancelToken t) -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }(token));
  canceller.join();
  // A cancel ends the wait with no error code, and the wait's registration is removed when it
  // ends.
  EXPECT_FALSE(ec);
  EXPECT_EQ(token.registrations(), 0u);
}

namespace {

asio::awaitable<int> sleeper(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

}  // namespace

TEST(Guard, EndsWithTheFirstOfResultCancellationAndDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds work;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds cancel_after;  // 0: never
    bool cancel_before = false;
    // Either the value 7 from sleeper or the GuardEnd reason that cut the race short.
    zx::Guarded<int> expected;
  };
  const Case cases[] = {
      {"finishes", 5ms, 5s, 0ms, false, 7},
      {"deadline", 10s, 20ms, 0ms, false, std::unexpected(zx::GuardEnd::timed_out)},
      {"cancelled", 10s, 10s, 20ms, false, std::unexpected(zx::GuardEnd::cancelled)},
      {"cancelled before start wins over an expired deadline", 5ms, 0ms, 0ms, true,
       std::unexpected(zx::GuardEnd::cancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken token;
    // In the last case the limit is 0ms, so the deadline has already passed at the start, yet the
    // guard reports cancelled.
    if (c.cancel_before) token.cancel();
    auto result = zx::test::run([](Case c, CancelToken token) -> asio::awaitable<zx::Guarded<int>> {
      asio::steady_timer canceller(co_await asio::this_coro::executor);
      if (c.cancel_after.count() > 0) {
        canceller.expires_after(c.cancel_after);
        // In the "cancelled" case the token fires 20ms into a 10s sleep with a 10s limit, so the
        // cancel ends the guard first.
        canceller.async_wait([token](auto) { token.cancel(); });
      }
      // In the "deadline" case the sleep is 10s and the limit 20ms, so the result is timed_out.
      auto r = co_await zx::run_guarded(sleeper(c.work, 7), token, zx::Clock::now() + c.limit);
      // Stops a timer that is still pending so it does not keep the run going after the guard has
      // ended.
      canceller.cancel();
      co_return r;
    }(c, token), 5s);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(token.registrations(), 0u) << "the guard leaves no registration behind";
  }
}

// A handle kept past its io_context (a test fixture's member, an object the shut-down
// left behind) must let go of it cleanly, whether the task ended or was cut off.
TEST(TaskHandle, OutlivesItsIoContextWhetherTheTaskEndedOrNot) {
  zx::TaskHandle ended;
  zx::TaskHandle cut_off;
  {
    asio::io_context io;
    ended = zx::spawn_task(io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
    cut_off = zx::spawn_task(io.get_executor(), []() -> asio::awaitable<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }());
    // 50ms is ample for the empty coroutine to end, while the hour-long timer stays pending.
    io.run_for(50ms);
    EXPECT_TRUE(ended.done());
    EXPECT_FALSE(cut_off.done());
  }
  // The io_context is destroyed here, so abort must work without it.
  ended.abort();  // both no-ops now
  cut_off.abort();
  ended = {};
  cut_off = {};
}
