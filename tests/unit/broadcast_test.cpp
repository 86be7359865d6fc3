#include "common/broadcast.hpp"
#include "common/guard.hpp"
#include "common/notify.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Item = zx::BroadcastItem<std::shared_ptr<const int>>;

// The values of a run of receives, with lag reports as negative counts and the end as 0.
std::vector<long> drain(zx::BroadcastReceiver<std::shared_ptr<const int>>& rx) {
  std::vector<long> out;
  while (auto item = rx.try_recv()) {
    if (auto* v = std::get_if<0>(&*item)) out.push_back(**v);
    if (auto* lag = std::get_if<zx::BroadcastLagged>(&*item)) out.push_back(-static_cast<long>(lag->missed));
    if (std::holds_alternative<zx::BroadcastClosed>(*item)) {
      out.push_back(0);
      break;
    }
  }
  return out;
}

}  // namespace

TEST(Broadcast, ReceiversSeeValuesSentAfterTheyJoinSharingOneCopy) {
  zx::BroadcastSender<std::shared_ptr<const int>> tx(4);
  EXPECT_EQ(tx.send(std::make_shared<const int>(1)), 0u);  // nobody listens: reaches nobody
  auto a = tx.subscribe();
  auto value = std::make_shared<const int>(2);
  EXPECT_EQ(tx.send(value), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(std::make_shared<const int>(3)), 2u);

  auto first = a.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<0>(*first).get(), value.get());  // the same stored value, not a copy
  EXPECT_EQ(drain(a), (std::vector<long>{3}));
  EXPECT_EQ(drain(b), (std::vector<long>{3}));
}

TEST(Broadcast, ALaggingReceiverLearnsHowManyItMissedAndGoesOnFromTheOldestHeld) {
  struct Case {
    int sent;
    std::vector<long> seen;
  };
  for (const auto& c : std::vector<Case>{
           {4, {1, 2, 3, 4}},             // exactly the capacity: nothing lost
           {5, {-1, 2, 3, 4, 5}},         // one over
           {11, {-7, 8, 9, 10, 11}},      // far behind
       }) {
    zx::BroadcastSender<std::shared_ptr<const int>> tx(4);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) tx.send(std::make_shared<const int>(i));
    EXPECT_EQ(drain(rx), c.seen) << c.sent;
  }
}

TEST(Broadcast, CloseEndsReceiversAfterWhatIsStillHeld) {
  std::optional<zx::BroadcastSender<std::shared_ptr<const int>>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  tx->send(std::make_shared<const int>(1));
  tx.reset();
  EXPECT_EQ(drain(rx), (std::vector<long>{1, 0}));
}

TEST(Broadcast, AWaitingReceiverWakesForEachSendAndAtTheEnd) {
  zx::test::run([]() -> asio::awaitable<void> {
    std::optional<zx::BroadcastSender<std::shared_ptr<const int>>> tx(std::in_place, 256);
    std::vector<long> seen;
    zx::spawn(co_await asio::this_coro::executor,
              [](zx::BroadcastReceiver<std::shared_ptr<const int>> rx, std::vector<long>& seen) -> asio::awaitable<void> {
                for (;;) {
                  auto item = co_await rx.recv();
                  if (std::holds_alternative<zx::BroadcastClosed>(item)) break;
                  seen.push_back(**std::get_if<0>(&item));
                }
                seen.push_back(0);
              }(tx->subscribe(), seen),
              asio::detached);
    for (int i = 1; i <= 3; ++i) {
      co_await zx::test::pause(2ms);
      tx->send(std::make_shared<const int>(i));
    }
    co_await zx::test::pause(2ms);
    tx.reset();
    co_await zx::test::pause(5ms);
    EXPECT_EQ(seen, (std::vector<long>{1, 2, 3, 0}));
  }());
}

TEST(Broadcast, TheLastReceiverLeavingReleasesHeldValues) {
  zx::BroadcastSender<std::shared_ptr<const int>> tx(4);
  auto value = std::make_shared<const int>(1);
  {
    auto rx = tx.subscribe();
    tx.send(value);
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Notify, StoresOneWakeUpUntilTaken) {
  zx::test::run([]() -> asio::awaitable<void> {
    zx::Notify wake;
    EXPECT_FALSE(wake.try_take());
    wake.notify();
    wake.notify();  // several before the waiter looks count as one
    co_await wake.wait();
    EXPECT_FALSE(wake.try_take());

    bool woken = false;
    zx::spawn(co_await asio::this_coro::executor,
              [](zx::Notify& w, bool& woken) -> asio::awaitable<void> {
                co_await w.wait();
                woken = true;
              }(wake, woken),
              asio::detached);
    co_await zx::test::pause(2ms);
    EXPECT_FALSE(woken);
    wake.notify();
    co_await zx::test::pause(2ms);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(wake.try_take());  // the waiter took it
  }());
}

// The ready token is cancelled when a receive would not wait: at once while a value,
// a lag report or the end is there, else with the next send.
TEST(Broadcast, ReadyTokenFollowsWhatAReceiveWouldGet) {
  zx::BroadcastSender<int> sender(2);
  auto rx = sender.subscribe();
  auto token = rx.ready_token();
  EXPECT_FALSE(token.cancelled());
  sender.send(1);
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(rx.ready_token().cancelled());
  (void)rx.try_recv();
  EXPECT_FALSE(rx.ready_token().cancelled());
  sender.send(2);
  sender.send(3);
  sender.send(4);  // overruns the receiver
  EXPECT_TRUE(rx.ready_token().cancelled());
  while (rx.try_recv()) {
  }
  token = rx.ready_token();
  EXPECT_FALSE(token.cancelled());
  sender.close();
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(rx.ready_token().cancelled());
}

// A wait inside a timed race takes the cancellable way: its time-out leaves the next
// wake-up for the next wait, and a notify ends it like any other.
TEST(Notify, ACancellableWaitEndsAtItsLimitOrAtTheNotify) {
  zx::test::run([]() -> asio::awaitable<void> {
    zx::Notify wake;
    auto waiting = [](zx::Notify& w) -> asio::awaitable<bool> {
      co_await w.wait();
      co_return true;
    };
    auto first = waiting(wake);  // named: g++ 12 and temporaries in co_await
    auto timed_out = co_await zx::run_guarded(std::move(first), nullptr, zx::Clock::now() + 5ms);
    EXPECT_FALSE(timed_out);
    wake.notify();
    EXPECT_TRUE(wake.try_take());

    const auto ex = co_await asio::this_coro::executor;
    auto notifier = [](zx::Notify& w) -> asio::awaitable<void> {
      co_await zx::test::pause(2ms);
      w.notify();
    };
    zx::spawn(ex, notifier(wake), asio::detached);
    auto second = waiting(wake);
    auto woken = co_await zx::run_guarded(std::move(second), nullptr, zx::Clock::now() + 10s);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(wake.try_take());
  }());
}

// An armed wake-up is notified once, by the next send or the close; a receiver with
// something to take arms nothing.
TEST(Broadcast, AnArmedWakeUpIsNotifiedOnceByTheNextSendOrTheClose) {
  zx::BroadcastSender<int> sender(4);
  auto rx = sender.subscribe();
  auto wake = std::make_shared<zx::Notify>();
  EXPECT_TRUE(rx.arm(wake));
  EXPECT_TRUE(rx.arm(wake));  // once per send, however often armed
  EXPECT_FALSE(wake->try_take());
  sender.send(1);
  EXPECT_TRUE(wake->try_take());
  EXPECT_FALSE(rx.arm(wake));  // 1 waits
  (void)rx.try_recv();
  sender.send(2);  // nothing armed
  EXPECT_FALSE(wake->try_take());
  (void)rx.try_recv();
  EXPECT_TRUE(rx.arm(wake));
  sender.close();
  EXPECT_TRUE(wake->try_take());
  EXPECT_FALSE(rx.arm(wake));  // the end is there to take
}
