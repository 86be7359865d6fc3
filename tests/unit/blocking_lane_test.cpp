#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// A group of lanes on `pool` with the cap `cap` on remote work, none by default.
std::shared_ptr<zx::LaneGroup> group(zx::ElasticPool& pool, std::size_t cap = zx::LaneGroup::kNoCap,
                                     std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) {
  return std::make_shared<zx::LaneGroup>(pool, cap, limit);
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
  zx::ElasticPool pool(4);
  auto lanes = group(pool);
  auto lane = std::make_shared<zx::BlockingLane>(lanes, 2);
  auto other = std::make_shared<zx::BlockingLane>(lanes, 2);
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
  // Another lane's work finds a thread.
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
  zx::ElasticPool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(group(pool), 1);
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
  zx::ElasticPool pool(4);
  auto capped = group(pool, 2);
  std::vector<std::shared_ptr<zx::BlockingLane>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_shared<zx::BlockingLane>(capped, 2));
  auto local = std::make_shared<zx::BlockingLane>(capped, 2);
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
  zx::ElasticPool pool(4);
  auto capped = group(pool, 1);
  auto lane = std::make_shared<zx::BlockingLane>(capped, 1);
  auto other = std::make_shared<zx::BlockingLane>(capped, 1);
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
  zx::ElasticPool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(group(pool), 1, 2);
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

// Work whose wait never starts, because the guard around it returns at once or its
// awaitable is dropped unawaited, leaves its lane at once with what it holds (a stand-in
// for a descriptor and a buffer), and never runs when the lane has room again.
TEST(BlockingLane, WorkWhoseWaitNeverStartsLeavesAtOnceAndNeverRuns) {
  zx::test::Runtime runtime(2);
  zx::ElasticPool pool(2);
  auto lane = std::make_shared<zx::BlockingLane>(group(pool), 1);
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

namespace {

// Lane work that is in one call until the test lets that call come back (`back`, which
// marks the work's progress) or end it (`end`), each at most 20 s.
struct Call {
  std::promise<void> started;
  std::promise<void> back_gate;
  std::promise<void> came_back;
  std::promise<void> end_gate;
  std::shared_future<void> back = back_gate.get_future().share();
  std::shared_future<void> ended = end_gate.get_future().share();

  auto work() {
    return [back = back, ended = ended, came_back = &came_back, started = &started] {
      started->set_value();
      bool is_back = false;
      // Bounded by the clock: a timed wait on a future may come back early.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until && ended.wait_for(5ms) != std::future_status::ready) {
        if (is_back || back.wait_for(0s) != std::future_status::ready) continue;
        is_back = true;
        zx::BlockingLane::progress();
        came_back->set_value();
      }
      return 0;
    };
  }
  // Lets the call come back and waits until it has.
  bool come_back() {
    back_gate.set_value();
    return came_back.get_future().wait_for(20s) == std::future_status::ready;
  }
};

constexpr auto kLimit = std::chrono::milliseconds(200);

}  // namespace

// A track stops answering once one of its calls has waited past the limit with none of
// the track's calls coming back meanwhile. Waiting for a place is no call, and neither
// track's calls, ending or coming back, say anything of the other track.
TEST(BlockingLane, EachTrackIsJudgedByItsOwnCalls) {
  using Track = zx::LaneTrack;
  using Runtime = zx::test::Runtime;
  using Lane = std::shared_ptr<zx::BlockingLane>;
  struct Case {
    const char* name;
    std::size_t cap;
    bool held;  // the lane's first remote call is held from the start, past the limit
    // Then, just before the lane's tracks are looked at.
    std::function<void(Runtime&, const Lane&, Call&)> then;
    bool remote_stalled;
    bool local_stalled;
  };
  const auto quick = [] { return 7; };
  const std::vector<Case> cases = {
      {"a remote call held past the limit", 2, true, [](Runtime&, const Lane&, Call&) {}, true, false},
      {"local work that ends", 2, true,
       [&](Runtime& runtime, const Lane& lane, Call&) {
         EXPECT_EQ(runtime.run(zx::run_blocking(lane, quick, Track::local), 20s), 7);
       },
       true, false},
      {"a local call that comes back", 2, true,
       [](Runtime& runtime, const Lane& lane, Call& other) {
         (void)zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, other.work(), Track::local),
                         asio::detached);
         EXPECT_TRUE(other.come_back());
       },
       true, false},
      {"another remote call that comes back", 2, true,
       [](Runtime& runtime, const Lane& lane, Call& other) {
         (void)zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, other.work()), asio::detached);
         EXPECT_TRUE(other.come_back());
       },
       false, false},
      // The cap's one place is held by another lane's work whose calls keep coming back,
      // so it is never written off, and this lane's work waits for the cap throughout.
      {"remote work waiting for the cap past the limit", 1, false,
       [&](Runtime& runtime, const Lane& lane, Call& other) {
         auto neighbour = std::make_shared<zx::BlockingLane>(lane->group(), 2);
         auto answering = [ended = other.ended] {
           const auto until = std::chrono::steady_clock::now() + 20s;
           while (std::chrono::steady_clock::now() < until && ended.wait_for(20ms) != std::future_status::ready)
             zx::BlockingLane::progress();
           return 0;
         };
         (void)zx::spawn(runtime.io().get_executor(), zx::run_blocking(neighbour, answering), asio::detached);
         ASSERT_TRUE(eventually([&] { return lane->group()->remote_working() == 1; }));
         (void)zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, quick), asio::detached);
         std::this_thread::sleep_for(3 * kLimit);
         EXPECT_EQ(lane->group()->remote_working(), 1u);
       },
       false, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    Call first, other;
    zx::ElasticPool pool(2);
    auto lane = std::make_shared<zx::BlockingLane>(group(pool, c.cap, kLimit), 2);
    std::future<int> held;
    if (c.held) {
      held = zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, first.work()), asio::use_future);
      ASSERT_EQ(first.started.get_future().wait_for(20s), std::future_status::ready);
      std::this_thread::sleep_for(kLimit + kLimit / 2);
    }
    c.then(runtime, lane, other);
    EXPECT_EQ(lane->stalled(Track::remote), c.remote_stalled);
    EXPECT_EQ(lane->stalled(Track::local), c.local_stalled);
    first.end_gate.set_value();
    other.end_gate.set_value();
    if (c.held) {
      ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    }
    // Whatever ran ends, and nothing of the lane is held: it answers again.
    ASSERT_TRUE(eventually([&] { return lane->group()->remote_working() == 0; }));
    EXPECT_FALSE(lane->stalled(Track::remote));
  }
}

// Calls that a stalled server holds past the limit stop counting against the cap: other
// lanes' remote work runs beside them, on more threads of the pool. A written-off call
// that comes back counts again.
TEST(BlockingLane, CallsPastTheLimitLeaveTheCapToOtherWork) {
  zx::test::Runtime runtime(2);
  std::array<Call, 2> stuck;
  zx::ElasticPool pool(1);
  auto lanes = group(pool, 2, kLimit);
  std::vector<std::future<int>> held;
  for (auto& call : stuck) {
    auto lane = std::make_shared<zx::BlockingLane>(lanes, 2);
    held.push_back(zx::spawn(runtime.io().get_executor(), zx::run_blocking(lane, call.work()), asio::use_future));
  }
  // Both calls have begun, so both outlast the limit while the healthy work waits.
  for (auto& call : stuck) ASSERT_EQ(call.started.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(lanes->remote_working(), 2u);

  // A healthy lane's work waits for the cap only until a stuck call outlasts the limit
  // (the watch writes it off; the other may have begun a little later).
  auto healthy = std::make_shared<zx::BlockingLane>(lanes, 2);
  auto quick = [] { return 7; };
  auto served = zx::spawn(runtime.io().get_executor(), zx::run_blocking(healthy, quick), asio::use_future);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), 7);
  // Past the limit both are written off as soon as more work asks for the cap, and once
  // that work has ended, nothing counts against it.
  std::this_thread::sleep_for(kLimit + kLimit / 2);
  auto again = zx::spawn(runtime.io().get_executor(), zx::run_blocking(healthy, quick), asio::use_future);
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return lanes->remote_working() == 0; })) << lanes->remote_working();
  EXPECT_GE(pool.threads(), 3u);

  // Its server answers: that call holds a place of the cap again.
  ASSERT_TRUE(stuck[0].come_back());
  EXPECT_EQ(lanes->remote_working(), 1u);
  for (auto& call : stuck) call.end_gate.set_value();
  for (auto& one : held) ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return lanes->remote_working() == 0; })) << lanes->remote_working();
}

// The pool makes a thread for work that finds none idle, and lets the threads past the
// ones it keeps go once they have been idle for a while.
TEST(ElasticPool, GrowsWithItsWorkAndShrinksBackWhenIdle) {
  zx::ElasticPool pool(1, std::chrono::milliseconds(100));
  auto held = std::make_shared<Held>(4);
  std::vector<std::future<int>> done;
  for (int id = 0; id < 4; ++id) {
    auto task = std::make_shared<std::packaged_task<int()>>([held, id] { return held->hold(id); });
    done.push_back(task->get_future());
    pool.post([task] { (*task)(); });
  }
  ASSERT_TRUE(eventually([&] { return held->running.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  for (auto& gate : held->gates) gate.set_value();
  for (auto& one : done) ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 1; }));
  // The one kept still takes work.
  std::promise<int> again;
  pool.post([&again] { again.set_value(3); });
  auto answer = again.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 3);
}
