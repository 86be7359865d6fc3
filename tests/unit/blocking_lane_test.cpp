#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Work that holds its thread until the test opens its gate (at most 20 s), noting when
// it starts and how many of its kind run at once.
struct Held {
  explicit Held(int count) : gates(count) {
    for (auto& gate : gates) opened.push_back(gate.get_future().share());
  }
  std::vector<std::promise<void>> gates;
  std::vector<std::shared_future<void>> opened;
  std::mutex order_lock;  // guards `order`
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  int hold(int id) {
    {
      std::lock_guard lock(order_lock);
      order.push_back(id);
    }
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    opened[static_cast<std::size_t>(id)].wait_for(20s);
    --running;
    return id;
  }
  std::vector<int> started() {
    std::lock_guard lock(order_lock);
    return order;
  }
};

// Polls `done` for up to 20 s.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

}  // namespace

// A lane that is full leaves the rest of its pool to other lanes, holds its own further
// work on no thread, and starts it in order as places free up.
TEST(BlockingLane, HoldsAtMostItsShareOfThePoolAndStartsTheRestInOrder) {
  // One thread: the callers reach the lane in the order they were started. The caller's
  // context comes before the pool in every test here, so the pool's threads are joined
  // first: a job's last step (its answer posted to the caller) still uses the context
  // after the caller has resumed.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::thread_pool pool(4);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 2);
  auto other = std::make_shared<zx::BlockingLane>(pool, 2);
  auto held = std::make_shared<Held>(6);

  std::vector<std::future<int>> results;
  for (int id = 0; id < 6; ++id) {
    auto caller = [](std::shared_ptr<zx::BlockingLane> lane, std::shared_ptr<Held> held, int id) -> asio::awaitable<int> {
      auto hold = [held, id] { return held->hold(id); };
      co_return co_await zx::run_blocking(lane, std::move(hold));
    };
    results.push_back(zx::spawn(io.get_executor(), caller(lane, held, id), asio::use_future));
  }

  ASSERT_TRUE(eventually([&] { return held->running.load() == 2; }));
  // Two threads of the pool are still free, for another lane's work.
  auto quick = [] { return 7; };
  auto elsewhere = zx::spawn(io.get_executor(), zx::run_blocking(other, quick), asio::use_future);
  ASSERT_EQ(elsewhere.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(elsewhere.get(), 7);
  EXPECT_EQ(held->started().size(), 2u);

  // Each place that frees up goes to the oldest waiting work, one at a time.
  for (std::size_t done = 0; done < 6; ++done) {
    held->gates[done].set_value();
    ASSERT_EQ(results[done].wait_for(20s), std::future_status::ready) << done;
    EXPECT_EQ(results[done].get(), static_cast<int>(done));
    const std::size_t expected = std::min<std::size_t>(done + 3, 6);
    ASSERT_TRUE(eventually([&] { return held->started().size() >= expected; })) << done;
    const auto order = held->started();
    ASSERT_EQ(order.size(), expected);
    if (done + 3 <= 6) {
      EXPECT_EQ(order.back(), static_cast<int>(done + 2));
    }
  }
  EXPECT_EQ(held->most.load(), 2);
  work.reset();
  runner.join();
}

// Work whose caller gave up while it waited for a place never runs; work that throws
// hands the exception to its caller; either way the place goes to the next in line.
TEST(BlockingLane, WorkLeftOrFailedFreesItsPlace) {
  zx::test::Runtime runtime(2);
  asio::thread_pool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 1);
  auto held = std::make_shared<Held>(1);
  auto ran_late = std::make_shared<std::atomic<bool>>(false);

  auto hold = [held] { return held->hold(0); };
  auto first = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, std::move(hold)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1; }));

  auto given_up = [](std::shared_ptr<zx::BlockingLane> lane,
                     std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<bool> {
    auto late = [ran] {
      ran->store(true);
      return 1;
    };
    auto waited = co_await zx::run_with_timeout(zx::run_blocking(lane, std::move(late)), 50ms);
    co_return !waited && waited.error() == zx::GuardEnd::timed_out;
  };
  EXPECT_TRUE(runtime.run(given_up(lane, ran_late), 20s));

  held->gates[0].set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);

  auto fails = []() -> int { throw std::runtime_error("share gone"); };
  auto failing = [](std::shared_ptr<zx::BlockingLane> lane, auto fails) -> asio::awaitable<std::string> {
    try {
      (void)co_await zx::run_blocking(lane, std::move(fails));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(runtime.run(failing(lane, fails), 20s), "share gone");
  auto after = [] { return 3; };
  EXPECT_EQ(runtime.run(zx::run_blocking(lane, after), 20s), 3);
  EXPECT_FALSE(ran_late->load());
}

// Remote work of every lane under one cap never holds more threads than the cap, however
// many lanes have it waiting; local work still finds the threads the cap keeps free.
TEST(BlockingLane, RemoteWorkOfAllLanesStaysUnderTheCapAndLeavesThreadsToLocalWork) {
  // One thread: the callers reach their lanes in the order they were started.
  zx::test::Runtime runtime(1);
  asio::thread_pool pool(4);
  auto cap = std::make_shared<zx::BlockingCap>(2);
  std::vector<std::shared_ptr<zx::BlockingLane>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_shared<zx::BlockingLane>(pool, 2, cap));
  auto local = std::make_shared<zx::BlockingLane>(pool, 2, cap);
  auto held = std::make_shared<Held>(8);

  std::vector<std::future<int>> results;
  for (int id = 0; id < 8; ++id) {
    auto hold = [held, id] { return held->hold(id); };
    auto& lane = stalled[static_cast<std::size_t>(id % 4)];
    results.push_back(zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, std::move(hold)), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return held->running.load() == 2; }));

  // A local lane's local work and another lane's local work both run at once.
  auto quick = [] { return 7; };
  auto first = zx::spawn(runtime.io().get_executor(), zx::run_blocking(local, quick, zx::LaneTrack::local),
                         asio::use_future);
  auto second = zx::spawn(runtime.io().get_executor(), zx::run_blocking(stalled[0], quick, zx::LaneTrack::local),
                          asio::use_future);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get() + second.get(), 14);
  EXPECT_EQ(held->running.load(), 2);

  // The cap's places go in the order the work became ready, whatever its lane.
  for (std::size_t id = 0; id < 8; ++id) {
    held->gates[id].set_value();
    ASSERT_EQ(results[id].wait_for(20s), std::future_status::ready) << id;
    ASSERT_TRUE(eventually([&] { return held->started().size() >= std::min<std::size_t>(id + 3, 8); })) << id;
  }
  EXPECT_EQ(held->most.load(), 2);
  // The first two got their places together, so either may note its start first.
  auto order = held->started();
  ASSERT_EQ(order.size(), 8u);
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Work whose caller stops waiting leaves its queue at once, and what it holds (here a
// stand-in for a client's socket) is let go then, not when a stalled lane reaches it;
// also work that waited for the cap rather than the lane.
TEST(BlockingLane, WorkLeftBehindLetsGoOfWhatItHoldsAtOnce) {
  zx::test::Runtime runtime(2);
  asio::thread_pool pool(4);
  auto cap = std::make_shared<zx::BlockingCap>(1);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 1, cap);
  auto other = std::make_shared<zx::BlockingLane>(pool, 1, cap);
  auto held = std::make_shared<Held>(1);
  auto hold = [held] { return held->hold(0); };
  auto first = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, std::move(hold)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1; }));

  // One behind the lane's bound, one behind the cap (its own lane has room).
  for (const auto& behind : {lane, other}) {
    auto holding = std::make_shared<int>(0);
    std::weak_ptr<int> watch = holding;
    auto given_up = [](std::shared_ptr<zx::BlockingLane> lane, std::shared_ptr<int> holding) -> asio::awaitable<bool> {
      auto late = [holding] { return *holding; };
      auto waited = co_await zx::run_with_timeout(zx::run_blocking(lane, std::move(late)), 50ms);
      co_return !waited;
    };
    EXPECT_TRUE(runtime.run(given_up(behind, std::move(holding)), 20s));
    EXPECT_TRUE(watch.expired()) << (behind == lane ? "behind the lane" : "behind the cap");
  }

  held->gates[0].set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  // Both places are free again.
  auto after = [] { return 3; };
  EXPECT_EQ(runtime.run(zx::run_blocking(lane, after), 20s), 3);
  EXPECT_EQ(runtime.run(zx::run_blocking(other, after), 20s), 3);
}

// A track's queue holds at most its bound of work asked for with try_run_blocking; one
// more is refused at once without running, while run_blocking still queues.
TEST(BlockingLane, ABoundedQueueRefusesWorkPastItsBound) {
  zx::test::Runtime runtime(2);
  asio::thread_pool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 1, nullptr, 2);
  auto held = std::make_shared<Held>(1);
  auto hold = [held] { return held->hold(0); };
  auto first = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, std::move(hold)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1; }));

  auto ran = std::make_shared<std::atomic<int>>(0);
  auto count = [ran] { return ++*ran; };
  std::vector<std::future<std::expected<int, zx::LaneFull>>> queued;
  for (int i = 0; i < 2; ++i)
    queued.push_back(zx::spawn(runtime.io().get_executor(), zx::try_run_blocking(lane, count), asio::use_future));
  auto refused = runtime.run(zx::try_run_blocking(lane, count), 20s);
  EXPECT_FALSE(refused.has_value());
  // The other track has a queue of its own.
  auto local = zx::spawn(runtime.io().get_executor(), zx::try_run_blocking(lane, count, zx::LaneTrack::local),
                         asio::use_future);
  ASSERT_EQ(local.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(local.get().has_value());
  auto unbounded = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, count), asio::use_future);

  held->gates[0].set_value();
  for (auto& one : queued) {
    ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(one.get().has_value());
  }
  ASSERT_EQ(unbounded.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran->load(), 4);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
}

// A lane counts as stalled while work has held a place longer than the limit with no
// work of the lane ending since: work waiting for the cap holds a place too, and any
// work that ends (the server answered) clears it, however long the held work goes on.
TEST(BlockingLane, StallsWhileHeldWorkOutlastsTheLimitAndNothingEnds) {
  zx::test::Runtime runtime(2);
  asio::thread_pool pool(4);
  auto cap = std::make_shared<zx::BlockingCap>(1);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 2, cap);
  auto other = std::make_shared<zx::BlockingLane>(pool, 2, cap);
  auto held = std::make_shared<Held>(3);
  const auto ex = runtime.io().get_executor();
  constexpr auto kNow = std::chrono::nanoseconds(0);

  EXPECT_FALSE(lane->stalled(kNow));  // nothing held
  // A walk of a whole folder may rightly take long: it never counts.
  auto walk = zx::spawn(
      ex, zx::run_blocking(lane, [held] { return held->hold(2); }, zx::LaneTrack::local, zx::LaneWatch::unwatched),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1; }));
  EXPECT_FALSE(lane->stalled(kNow));
  // The other lane takes the cap, so this lane's remote work waits for it.
  auto cap_holder = zx::spawn(ex, zx::run_blocking(other, [held] { return held->hold(0); }), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 2; }));
  auto waiting = zx::spawn(ex, zx::run_blocking(lane, [held] { return held->hold(1); }), asio::use_future);
  ASSERT_TRUE(eventually([&] { return lane->stalled(kNow); }));
  EXPECT_FALSE(lane->stalled(std::chrono::hours(1)));  // not for that long

  // Work that ends on the lane's local track: the lane answers again.
  EXPECT_EQ(runtime.run(zx::run_blocking(lane, [] { return 7; }, zx::LaneTrack::local), 20s), 7);
  EXPECT_FALSE(lane->stalled(kNow));

  // Work made of several calls that each come back is answering, however long it takes.
  auto step = std::make_shared<std::promise<void>>();
  auto stepped = std::make_shared<std::promise<void>>();
  auto calls = [step = step->get_future().share(), stepped] {
    (void)step.wait_for(20s);
    zx::BlockingLane::progress();  // a call came back
    stepped->set_value();
    return 0;
  };
  auto slow = zx::spawn(ex, zx::run_blocking(lane, std::move(calls), zx::LaneTrack::local), asio::use_future);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(lane->stalled(2s));  // held past the limit, nothing back meanwhile
  step->set_value();
  ASSERT_EQ(stepped->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(lane->stalled(2s));
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);

  held->gates[0].set_value();
  ASSERT_EQ(cap_holder.wait_for(20s), std::future_status::ready);
  held->gates[1].set_value();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  held->gates[2].set_value();
  ASSERT_EQ(walk.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(lane->stalled(kNow));
  EXPECT_FALSE(other->stalled(kNow));
}

// Work whose wait never starts, because the guard around it returns at once or its
// awaitable is dropped unawaited, leaves its lane at once with what it holds (a stand-in
// for a descriptor and a buffer), and never runs when the lane has room again.
TEST(BlockingLane, WorkWhoseWaitNeverStartsLeavesAtOnceAndNeverRuns) {
  zx::test::Runtime runtime(2);
  asio::thread_pool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(pool, 1);
  auto held = std::make_shared<Held>(1);
  auto hold = [held] { return held->hold(0); };
  auto first = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, std::move(hold)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held->running.load() == 1; }));

  using Late = std::function<int()>;
  using Caller = std::function<asio::awaitable<void>(std::shared_ptr<zx::BlockingLane>, Late)>;
  struct Case {
    const char* name;
    Caller call;
  };
  const std::vector<Case> cases = {
      {"deadline already past",
       [](std::shared_ptr<zx::BlockingLane> lane, Late late) -> asio::awaitable<void> {
         auto waiting = zx::run_blocking(lane, std::move(late));
         auto guarded = zx::run_guarded(std::move(waiting), nullptr, zx::Clock::now() - 1s);
         auto ended = co_await std::move(guarded);
         EXPECT_EQ(ended, std::unexpected(zx::GuardEnd::timed_out));
       }},
      {"token already cancelled",
       [](std::shared_ptr<zx::BlockingLane> lane, Late late) -> asio::awaitable<void> {
         zx::CancelToken token;
         token.cancel();
         auto waiting = zx::run_blocking(lane, std::move(late));
         auto guarded = zx::run_guarded(std::move(waiting), &token, zx::Deadline::max());
         auto ended = co_await std::move(guarded);
         EXPECT_EQ(ended, std::unexpected(zx::GuardEnd::cancelled));
       }},
      {"awaitable dropped before it starts",
       [](std::shared_ptr<zx::BlockingLane> lane, Late late) -> asio::awaitable<void> {
         { auto waiting = zx::run_blocking(lane, std::move(late)); }
         co_return;
       }},
  };

  auto ran = std::make_shared<std::atomic<int>>(0);
  for (const auto& c : cases) {
    auto holding = std::make_shared<int>(0);
    std::weak_ptr<int> watch = holding;
    Late late = [holding, ran] { return ++*ran + *holding; };
    holding.reset();
    runtime.run(c.call(lane, std::move(late)), 20s);
    EXPECT_TRUE(watch.expired()) << c.name;
  }

  held->gates[0].set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  // The lane runs its work in order: once this has run, whatever was left ahead of it
  // would have run too.
  auto after = [] { return 3; };
  EXPECT_EQ(runtime.run(zx::run_blocking(lane, after), 20s), 3);
  EXPECT_EQ(ran->load(), 0);
}
