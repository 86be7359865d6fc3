/*
 * Checks zx::WatchSender and WatchReceiver inside zx::test::run, with short pauses that let a
 * spawned receiver loop run between steps. That loop records each value it wakes for and notes
 * when the watch closes. The first test covers changes collapsing into one wake-up, a modification
 * that reports no change, and closing by destroying the sender. The second shows mark_changed
 * making the next wait return at once.
 */
#include "common/task.hpp"
#include "common/watch.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;


TEST(Watch, ReceiversWakeOnChangeAndSeeTheLatestValueOnce) {
  zx::test::run([]() -> asio::awaitable<void> {
    // Held in an optional so that reset() can destroy the sender partway through the test.
    std::optional<zx::WatchSender<std::vector<int>>> sender(std::in_place, std::vector<int>{});
    auto receiver = sender->subscribe();
    std::vector<std::vector<int>> seen;
    bool ended = false;
    // The receiver is copied into the coroutine, so the test keeps its own copy to check closed()
    // afterwards.
    zx::spawn(co_await asio::this_coro::executor,
              [](zx::WatchReceiver<std::vector<int>> rx, std::vector<std::vector<int>>& seen,
                 bool& ended) -> asio::awaitable<void> {
                while (co_await rx.changed()) seen.push_back(rx.borrow_and_mark_seen());
                ended = true;
              }(receiver, seen, ended),
              asio::detached);
    co_await zx::test::pause(5ms);
    // Two changes before the watcher runs again collapse into one wake-up with the latest value.
    sender->send({1});
    sender->send({1, 2});
    co_await zx::test::pause(5ms);
    // A modification that reports no change wakes nobody.
    EXPECT_FALSE(sender->send_if_modified([](std::vector<int>&) { return false; }));
    co_await zx::test::pause(5ms);
    sender.reset();  // dropping the sender closes the value
    co_await zx::test::pause(5ms);
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2}}));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(receiver.closed());
  }());
}

TEST(Watch, MarkChangedMakesTheNextWaitReturnAtOnce) {
  zx::test::run([]() -> asio::awaitable<void> {
    zx::WatchSender<int> sender(7);
    auto receiver = sender.subscribe();
    receiver.mark_changed();
    // No send happens, yet the wait returns true at once because of mark_changed.
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_EQ(receiver.borrow_and_mark_seen(), 7);
  }());
}
