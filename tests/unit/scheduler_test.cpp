/*
 * Exercises the device scheduler, which grants a permit only after two waits: a per-id gate that
 * lets one holder of a given device id through at a time, and one of a fixed number of run places.
 * Admission is capped at run places plus queue places. Refusals for a blank id, a cancelled token
 * or full admission come back at once. Admitted acquisitions wait until they are granted,
 * cancelled through their token or abandoned by a timeout. Helpers start acquisitions as detached
 * tasks whose results land in shared Pending records, so a test can hold, inspect and release
 * permits in whatever order it needs.
 */
#include "device/scheduler.hpp"

#include "common/guard.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zx::CancelToken;
using zx::device::acquire_device_permit;
using zx::device::create_device_scheduler;
using zx::device::DevicePermit;
using zx::device::DeviceScheduler;
using zx::device::SchedulerError;

namespace {

using Acquired = std::expected<DevicePermit, SchedulerError>;


// Waits, boundedly, until `done` holds; the test then checks it.
template <typename Pred>
asio::awaitable<void> settle(Pred done) {
  // Polls in 1 ms steps for at most 2000 rounds, about two seconds, and returns either way, so a
  // condition that never holds shows up as a failed check rather than a hung test.
  for (int i = 0; i < 2000 && !done(); ++i) co_await zx::test::pause(1ms);
}

// Turns a result into "granted" or the scheduler's error text, so one string comparison covers
// both success and refusal.
std::string outcome(const Acquired& acquired) {
  return acquired ? "granted" : zx::device::format_scheduler_error(acquired.error());
}

// One acquisition started as a task of its own; `result` is set when it finishes.
struct Pending {
  // Empty until the task ends; the permit stays held while it sits here, and reset() destroys it,
  // which is how tests release a gate and run place.
  std::optional<Acquired> result;
  bool granted() const { return result && result->has_value(); }
  std::string outcome() const { return result ? ::outcome(*result) : "still waiting"; }
};

// Takes the scheduler, id and record by value so the detached coroutine's frame keeps them alive
// after start() has returned.
asio::awaitable<void> acquire_into(std::shared_ptr<DeviceScheduler> scheduler, std::string id, CancelToken token,
                                   std::shared_ptr<Pending> out) {
  out->result = co_await acquire_device_permit(std::move(scheduler), std::move(id), token);
}

asio::awaitable<std::shared_ptr<Pending>> start(const std::shared_ptr<DeviceScheduler>& scheduler, std::string id,
                                                const CancelToken& token) {
  auto out = std::make_shared<Pending>();
  // Detached, so start() does not wait for the grant; the shared Pending is the only way back to
  // the outcome.
  zx::spawn(co_await asio::this_coro::executor, acquire_into(scheduler, std::move(id), token, out), asio::detached);
  co_await zx::test::pause(1ms);  // lets it reach its wait, which fixes the arrival order
  co_return out;
}

// An acquisition that is admitted but must wait runs into the short limit and is
// abandoned ("still waiting"); a refusal returns at once; a granted permit is dropped.
asio::awaitable<std::string> try_briefly(std::shared_ptr<DeviceScheduler> scheduler, std::string id,
                                         const CancelToken& token) {
  auto result =
      co_await zx::run_with_timeout(acquire_device_permit(std::move(scheduler), std::move(id), token), 30ms);
  // The outer optional is empty only when the 30 ms limit ran out; otherwise the inner result goes
  // through outcome().
  co_return result ? outcome(*result) : "still waiting";
}

// Releases whatever the acquisition holds.
void drop(Acquired& acquired) { acquired = std::unexpected(SchedulerError::Cancelled); }

}  // namespace

TEST(Scheduler, ErrorTexts) {
  EXPECT_EQ(zx::device::format_scheduler_error(SchedulerError::QueueFull), "queue is full");
  EXPECT_EQ(zx::device::format_scheduler_error(SchedulerError::Cancelled), "operation cancelled");
  EXPECT_EQ(zx::device::format_scheduler_error(SchedulerError::EmptyDeviceId), "device id must not be empty");
}

TEST(SchedulerDeathTest, ImpossibleSizesEndTheProgram) {
  // A scheduler with no run places could never grant, and 2 plus max−1 places cannot be summed in
  // size_t; both stop the process with these messages instead of returning a scheduler.
  EXPECT_DEATH(create_device_scheduler(0, 1), "concurrency must be positive");
  EXPECT_DEATH(create_device_scheduler(2, std::numeric_limits<std::size_t>::max() - 1), "capacity overflow");
}

TEST(Scheduler, RefusalsAreCheckedBlankIdThenTokenThenAdmission) {
  // Admission exhausted by one held permit throughout.
  zx::test::run([]() -> asio::awaitable<void> {
    // One run place and no queue places: the single held permit uses all admission, so any request
    // that gets past the first two checks is refused as full rather than queued.
    auto scheduler = create_device_scheduler(1, 0);
    CancelToken live;
    auto held = co_await acquire_device_permit(scheduler, "holder", live);
    EXPECT_TRUE(held.has_value());
    CancelToken cancelled;
    cancelled.cancel();

    struct Case {
      std::string id;
      bool cancelled;
      SchedulerError expected;
    };
    // Cases follow the check order: a blank id is refused even with a cancelled token, and a
    // cancelled token even when admission would also fail. "holder", though it matches the held
    // permit's id, is refused as full instead of waiting on that id's gate.
    const Case cases[] = {
        {"", true, SchedulerError::EmptyDeviceId},
        {" \t\r\n", true, SchedulerError::EmptyDeviceId},
        {"\xe3\x80\x80\xc2\xa0", false, SchedulerError::EmptyDeviceId},  // Unicode blanks only
        {"phone", true, SchedulerError::Cancelled},
        {"phone", false, SchedulerError::QueueFull},
        {"holder", false, SchedulerError::QueueFull},
    };
    for (const auto& c : cases) {
      auto result = co_await acquire_device_permit(scheduler, c.id, c.cancelled ? cancelled : live);
      EXPECT_EQ(outcome(result), zx::device::format_scheduler_error(c.expected)) << c.id;
    }
    // None of the refusals leaves a cancellation callback registered on the live token.
    EXPECT_EQ(live.registrations(), 0u);
  }());
}

TEST(Scheduler, CapacityRefusesAtOnceAndAReleaseAdmitsAgain) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    // Capacity counts both kinds of place: 48 run places plus 256 queue places gives 304.
    EXPECT_EQ(scheduler->capacity(), 304u);
    CancelToken token;
    std::vector<std::shared_ptr<Pending>> admitted;
    // Each start pauses 1 ms, so the 304 acquisitions arrive in index order; only 48 can be
    // granted and the other 256 fill the queue.
    for (int i = 0; i < 304; ++i) admitted.push_back(co_await start(scheduler, "dev-" + std::to_string(i), token));
    auto count_granted = [&] {
      std::size_t n = 0;
      for (const auto& p : admitted) n += p->granted() ? 1 : 0;
      return n;
    };
    co_await settle([&] { return count_granted() == 48; });
    EXPECT_EQ(count_granted(), 48u);

    // All 304 admissions are taken, so the extra request is refused without waiting.
    EXPECT_EQ(co_await try_briefly(scheduler, "one-more", token), "queue is full");
    admitted.front()->result.reset();  // drops one permit
    // Releasing a granted permit frees both a run place, taken by a queued waiter, and one
    // admission, so the new request is queued instead of refused and is abandoned after 30 ms.
    EXPECT_EQ(co_await try_briefly(scheduler, "one-more", token), "still waiting") << "admitted again";

    token.cancel();
    co_await settle([&] {
      // The released first record stays empty, so it is skipped; every other record must finish,
      // granted or cancelled.
      for (const auto& p : admitted) if (&p != &admitted.front() && !p->result) return false;
      return true;
    });
    std::size_t cancelled = 0;
    for (const auto& p : admitted)
      cancelled += p->result && !p->result->has_value() && p->result->error() == SchedulerError::Cancelled;
    // Of the 256 queued, one received the freed run place and stays granted after the cancel, so
    // 255 end cancelled; the token does not revoke permits already granted.
    EXPECT_EQ(cancelled, 256u - 1u) << "the freed run place went to the oldest waiter";
  }());
}

TEST(Scheduler, OneDeviceIdServesItsWaitersOneAtATimeInArrivalOrder) {
  std::vector<std::string> events;
  zx::test::run([](std::vector<std::string>& events) -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    auto ex = co_await asio::this_coro::executor;
    CancelToken token;
    // The first permit holds the "phone" gate, so the three tasks below queue behind it.
    auto first = co_await acquire_device_permit(scheduler, "phone", token);
    EXPECT_TRUE(first.has_value());
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      // The coroutine lambda captures nothing and takes everything as parameters, which are copied
      // into its frame; captured state would live in the lambda object, which is destroyed once
      // this full expression ends.
      zx::spawn(ex, [](std::shared_ptr<DeviceScheduler> s, CancelToken t, int i, std::vector<std::string>& events,
                       int& done) -> asio::awaitable<void> {
        auto permit = co_await acquire_device_permit(s, "phone", t);
        EXPECT_TRUE(permit.has_value());
        events.push_back("start " + std::to_string(i));
        co_await zx::test::pause(3ms);
        events.push_back("end " + std::to_string(i));
        drop(permit);  // released before `done` is seen
        ++done;
      }(scheduler, token, i, events, done), asio::detached);
      // The 2 ms spacing fixes the order in which the three tasks reach the gate.
      co_await zx::test::pause(2ms);
    }
    EXPECT_TRUE(events.empty()) << "nobody runs while the first permit is held";
    drop(first);
    // Each task holds its permit for 3 ms, so any overlap would interleave the start and end
    // entries checked after run() returns.
    co_await settle([&] { return done == 3; });
  }(events));
  EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
}

TEST(Scheduler, IdsAreGatedExactlyAsPassed) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    CancelToken token;
    auto plain = co_await acquire_device_permit(scheduler, "phone", token);
    EXPECT_EQ(outcome(plain), "granted");
    // The timeout only guards against a hang; a grant proves " phone" has a gate separate from the
    // held "phone".
    auto padded = co_await zx::run_with_timeout(acquire_device_permit(scheduler, " phone", token), 1s);
    EXPECT_EQ(padded ? outcome(*padded) : "still waiting", "granted") << "a leading blank names another gate";
    EXPECT_EQ(scheduler->live_gates(), 2u);
    EXPECT_EQ(co_await try_briefly(scheduler, "phone", token), "still waiting") << "the exact id waits for its gate";
    // A trailing tab also names a separate gate, and run places are free among the 48, so this is
    // granted within the limit.
    EXPECT_EQ(co_await try_briefly(scheduler, "phone\t", token), "granted");
  }());
}

TEST(Scheduler, CancelWhileWaitingForTheGateFreesAdmission) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(1, 1);  // capacity 2
    CancelToken token;
    auto held = co_await acquire_device_permit(scheduler, "phone", token);
    EXPECT_EQ(outcome(held), "granted");

    CancelToken waiter_token;
    auto waiter = co_await start(scheduler, "phone", waiter_token);
    // With "phone" held and the waiter queued on its gate, both admissions of capacity 2 are in
    // use.
    EXPECT_EQ(co_await try_briefly(scheduler, "other", token), "queue is full")
        << "the waiter holds the second admission";

    // Cancelling must release the waiter's admission and its token registration even though it
    // never got past the gate.
    waiter_token.cancel();
    co_await settle([&] { return waiter->result.has_value(); });
    EXPECT_EQ(waiter->outcome(), "operation cancelled");
    EXPECT_EQ(waiter_token.registrations(), 0u);
    // "other" is now admitted, but the one run place is still taken by the held permit, so it
    // times out waiting.
    EXPECT_EQ(co_await try_briefly(scheduler, "other", token), "still waiting")
        << "admitted again; it waits for the one run place";

    drop(held);
    // Both the released gate and the run place go to this new "phone" request, so the cancelled
    // waiter left nothing queued on the gate.
    EXPECT_EQ(co_await try_briefly(scheduler, "phone", token), "granted")
        << "a later acquisition for the same device proceeds";
  }());
}

TEST(Scheduler, TokenWinsOverAGateThatFreesAtTheSameMoment) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    CancelToken token;
    auto held = co_await acquire_device_permit(scheduler, "phone", token);
    CancelToken waiter_token;
    auto waiter = co_await start(scheduler, "phone", waiter_token);
    drop(held);      // hands the gate to the waiter...
    waiter_token.cancel();  // ...which wakes only after this
    co_await settle([&] { return waiter->result.has_value(); });
    EXPECT_EQ(waiter->outcome(), "operation cancelled");
    // Had the gate stayed with the cancelled waiter, this request would time out as still waiting.
    EXPECT_EQ(co_await try_briefly(scheduler, "phone", token), "granted") << "the gate was given back";
  }());
}

TEST(Scheduler, AWaiterForARunPlaceHoldsItsGate) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    CancelToken token;
    std::vector<std::shared_ptr<Pending>> running;
    for (int i = 0; i < 48; ++i) running.push_back(co_await start(scheduler, "dev-" + std::to_string(i), token));
    // With all 48 run places taken, "dev-48" passes its gate and waits for a run place; the second
    // "dev-48" waits at that gate, and "dev-49" takes its own gate and waits for a run place.
    auto forty_ninth = co_await start(scheduler, "dev-48", token);
    auto same_device = co_await start(scheduler, "dev-48", token);
    auto other_device = co_await start(scheduler, "dev-49", token);
    co_await settle([&] { return running.back()->granted(); });
    for (const auto& p : running) EXPECT_EQ(p->outcome(), "granted");
    EXPECT_EQ(forty_ninth->outcome(), "still waiting");
    // 48 running gates plus those of dev-48 and dev-49; the second dev-48 request adds no gate.
    EXPECT_EQ(scheduler->live_gates(), 50u);

    // The two freed run places go to the two run-place waiters; the same-device request cannot
    // take one because its gate is still held.
    running[0]->result.reset();
    running[1]->result.reset();
    co_await settle([&] { return forty_ninth->result && other_device->result; });
    EXPECT_EQ(forty_ninth->outcome(), "granted");
    EXPECT_EQ(other_device->outcome(), "granted");
    EXPECT_EQ(same_device->outcome(), "still waiting") << "its gate is taken by the 49th";

    // Releasing the 49th permit frees both its gate and its run place, which the same-device
    // waiter then takes.
    forty_ninth->result.reset();
    co_await settle([&] { return same_device->result.has_value(); });
    EXPECT_EQ(same_device->outcome(), "granted");
    token.cancel();
  }());
}

TEST(Scheduler, DeadGatesArePrunedByTheNextAcquisition) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    CancelToken token;
    {
      auto a = co_await acquire_device_permit(scheduler, "a", token);
      auto b = co_await acquire_device_permit(scheduler, "b", token);
      EXPECT_EQ(scheduler->live_gates(), 2u);
    }
    // Permits a and b were destroyed at the end of the block; their map entries remain, though no
    // longer live.
    EXPECT_EQ(scheduler->gate_entries(), 2u) << "entries outlive their gates until the next acquisition";
    EXPECT_EQ(scheduler->live_gates(), 0u);
    // Acquiring "c" prunes the two dead entries and adds its own.
    auto c = co_await acquire_device_permit(scheduler, "c", token);
    EXPECT_EQ(scheduler->gate_entries(), 1u);
    drop(c);
    // After the drop, "c"'s entry is dead; acquiring the same id takes over that entry instead of
    // adding a second one.
    auto c_again = co_await acquire_device_permit(scheduler, "c", token);
    EXPECT_TRUE(c_again.has_value());
    EXPECT_EQ(scheduler->gate_entries(), 1u) << "a dead entry of the same id is replaced";
    EXPECT_EQ(scheduler->live_gates(), 1u);
  }());
}

TEST(Scheduler, AnAbandonedAcquisitionLeavesNoWaiterBehind) {
  // Abandoned while waiting for the gate, then while waiting for a run place.
  for (const bool at_gate : {true, false}) {
    SCOPED_TRACE(at_gate ? "gate" : "run");
    zx::test::run([](bool at_gate) -> asio::awaitable<void> {
      // Capacity 2: the held "phone" permit uses the only run place and one admission.
      auto scheduler = create_device_scheduler(1, 1);
      CancelToken token;
      auto held = co_await acquire_device_permit(scheduler, "phone", token);
      EXPECT_EQ(outcome(held), "granted");
      // "phone" makes the abandoned request wait at the held gate; "other" gets its own gate and
      // waits for the run place.
      const std::string id = at_gate ? "phone" : "other";
      EXPECT_EQ(co_await try_briefly(scheduler, id, token), "still waiting");
      EXPECT_EQ(token.registrations(), 0u) << "its waits left the queues";
      EXPECT_EQ(scheduler->live_gates(), 1u) << "only the held device's gate is alive";

      // Had the abandoned request kept its admission, capacity 2 would be full and this would be
      // refused instead of waiting.
      EXPECT_EQ(co_await try_briefly(scheduler, "third", token), "still waiting") << "its admission was given back";
      drop(held);
      // The same id is granted within 30 ms of the release, so no abandoned waiter stands ahead of
      // it at the gate or for the run place.
      EXPECT_EQ(co_await try_briefly(scheduler, id, token), "granted") << "nobody stale stands in front";
    }(at_gate));
  }
}

TEST(Scheduler, ManyAcquisitionsLeaveNoGatesAndNoRegistrations) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto scheduler = create_device_scheduler(48, 256);
    CancelToken token;
    for (int i = 0; i < 100000; ++i) {
      // Each permit is destroyed at the end of its iteration, so only one is held at a time while
      // 1000 ids are each reused 100 times.
      auto permit = co_await acquire_device_permit(scheduler, "dev-" + std::to_string(i % 1000), token);
      if (!permit) {
        ADD_FAILURE() << "acquisition " << i << " refused";
        co_return;
      }
    }
    // Once all permits are gone no gate is live and the token keeps no registration, so repeated
    // acquisitions accumulate no state.
    EXPECT_EQ(scheduler->live_gates(), 0u);
    EXPECT_LE(scheduler->gate_entries(), 1u) << "at most the last device's entry, pruned by the next acquisition";
    EXPECT_EQ(token.registrations(), 0u);
  }(), std::chrono::seconds(120));
}
