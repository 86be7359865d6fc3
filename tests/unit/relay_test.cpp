// The runner relay: which phone frames it takes, its buffer and batches towards the hub,
// and delivery of hub items to phone tunnels.
#include "bridge/src/relay.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::bridge::HubSender;
using zx::bridge::RunnerEvent;

namespace {

std::string frame(int n, std::string_view method = "runner/events") {
  return R"({"method":")" + std::string(method) + R"(","params":{"n":)" + std::to_string(n) + "}}";
}

// A relay switched on with a hub queue of its own.
struct RelayOnQueue {
  std::shared_ptr<zx::bridge::RunnerRelay> relay = zx::bridge::create_runner_relay();
  std::shared_ptr<zx::bridge::HubQueue> queue;

  explicit RelayOnQueue(const asio::any_io_executor& ex) : queue(zx::bridge::make_hub_queue(ex)) {
    zx::bridge::relay_set_upstream(*relay, HubSender(queue));
  }
};

}  // namespace

TEST(RunnerRelay, TakesOnlyRunnerFramesWithoutAnId) {
  struct Case {
    const char* frame;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({"method":"runner/host","params":{"a":1}})", true},
      {R"({"method":"runner/done"})", true},
      {R"({"method":"runner/events","params":[1,2],"id":null})", true},
      {R"({"method":"runner/host","params":{"a":1},"id":7})", false},
      {R"({"method":"runner/hosts","params":{}})", false},
      {R"({"method":"runner/","params":{}})", false},
      {R"({"method":"other","note":"\"runner/host"})", false},
      {R"({"method": "runner/host"} trailing)", false},
      {R"(["runner/host"])", false},
      {R"({"method":"runner\/host"})", false},  // the substring test comes before parsing
  };
  zx::test::run([&]() -> asio::awaitable<void> {
    RelayOnQueue on(co_await asio::this_coro::executor);
    for (const auto& c : cases) EXPECT_EQ(zx::bridge::relay_device_frame(*on.relay, "p1", c.frame), c.taken) << c.frame;

    const auto batch = zx::bridge::relay_take_batch(*on.relay);
    EXPECT_EQ(batch.size(), 3u);
    if (batch.size() != 3u) co_return;
    EXPECT_EQ(json::serialize(zx::bridge::runner_event_json(batch[0])),
              R"({"device_id":"p1","method":"runner/host","params":{"a":1}})");
    EXPECT_EQ(json::serialize(zx::bridge::runner_event_json(batch[1])),
              R"({"device_id":"p1","method":"runner/done","params":null})");
    co_return;
  }());
}

// The hub reads batches with the same nesting bound as we do: a frame that is readable on
// its own but too deep once wrapped is refused, and never spoils the batch.
TEST(RunnerRelay, FramesTooDeepToWrapAreRefusedAloneAndBatchesStayReadable) {
  auto params_of_depth = [](std::size_t depth) {
    return R"({"method":"runner/events","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  zx::test::run([&]() -> asio::awaitable<void> {
    RelayOnQueue on(co_await asio::this_coro::executor);
    EXPECT_TRUE(zx::bridge::relay_device_frame(*on.relay, "p1", frame(1)));
    EXPECT_TRUE(zx::bridge::relay_device_frame(*on.relay, "p1", params_of_depth(124)));
    EXPECT_TRUE(zx::read_json(params_of_depth(126)));  // the frame alone is readable
    EXPECT_FALSE(zx::bridge::relay_device_frame(*on.relay, "p1", params_of_depth(125)));
    EXPECT_FALSE(zx::bridge::relay_device_frame(*on.relay, "p1", params_of_depth(126)));
    EXPECT_TRUE(zx::bridge::relay_device_frame(*on.relay, "p1", frame(2)));

    zx::CancelToken stop;
    auto flush = zx::spawn_task(co_await asio::this_coro::executor, zx::bridge::run_relay_flush(on.relay, stop.child()));
    auto [ec, message] = co_await on.queue->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(message.at("items").as_array().size(), 3u);
    EXPECT_TRUE(zx::read_json(json::serialize(message)));
    stop.cancel();
    co_await flush.join();
  }());
}

TEST(RunnerRelay, OffTakesNothingAndSwitchingOffDropsTheBuffer) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto relay = zx::bridge::create_runner_relay();
    EXPECT_FALSE(zx::bridge::relay_enabled(*relay));
    EXPECT_FALSE(zx::bridge::relay_device_frame(*relay, "p1", frame(1)));

    auto queue = zx::bridge::make_hub_queue(co_await asio::this_coro::executor);
    zx::bridge::relay_set_upstream(*relay, HubSender(queue));
    EXPECT_TRUE(zx::bridge::relay_enabled(*relay));
    EXPECT_TRUE(zx::bridge::relay_device_frame(*relay, "p1", frame(2)));
    zx::bridge::relay_set_upstream(*relay, std::nullopt);
    EXPECT_FALSE(zx::bridge::relay_enabled(*relay));
    EXPECT_TRUE(zx::bridge::relay_take_batch(*relay).empty());
  }());
}

TEST(RunnerRelay, FullBufferDropsTheOldestAndFlushSendsBatchesInOrder) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      RelayOnQueue on(ex);
      int taken = 0;
      for (int i = 0; i <= 50000; ++i) taken += zx::bridge::relay_device_frame(*on.relay, "p", frame(i));
      EXPECT_EQ(taken, 50001);
      const auto first = zx::bridge::relay_take_batch(*on.relay);
      EXPECT_EQ(first.size(), 5000u);
      if (!first.empty()) {
        EXPECT_EQ(first.front().params.at("n").as_int64(), 1);  // event 0 made room for 50000
      }
    }

    RelayOnQueue on(ex);
    for (int i = 0; i < 12000; ++i) zx::bridge::relay_device_frame(*on.relay, "p", frame(i));
    zx::CancelToken stop;
    auto flush = zx::spawn_task(ex, zx::bridge::run_relay_flush(on.relay, stop.child()));
    std::vector<std::size_t> sizes;
    std::int64_t expected_n = 0;
    bool in_order = true;
    while (sizes.size() < 3) {
      auto [ec, message] = co_await on.queue->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      EXPECT_EQ(message.at("type"), "runner");
      const auto& items = message.at("items").as_array();
      sizes.push_back(items.size());
      for (const auto& item : items) in_order &= item.at("params").at("n").as_int64() == expected_n++;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
    EXPECT_TRUE(in_order);
    stop.cancel();
    co_await flush.join();
  }());
}

TEST(RunnerRelay, FlushEndsWithItsTokenEvenBehindAFullHubQueue) {
  // The context runs only inside poll(), on this thread, which returns once every task
  // waits: each step below looks at the state the flush has come to, not at a clock.
  asio::io_context io;
  RelayOnQueue on(io.get_executor());
  zx::CancelToken stop;
  auto flush = zx::spawn_task(io.get_executor(), zx::bridge::run_relay_flush(on.relay, stop.child()));
  std::vector<json::value> received;
  auto take_all = [&] {
    while (received.size() <= 2 * zx::bridge::kHubQueueCapacity &&
           on.queue->try_receive([&](boost::system::error_code, json::value message) {
             received.push_back(std::move(message));
           })) {
    }
  };
  io.poll();
  zx::bridge::relay_device_frame(*on.relay, "p", frame(1, "runner/done"));
  io.poll();
  take_all();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(json::serialize(received[0]),
            R"({"type":"runner","items":[{"device_id":"p","method":"runner/done","params":{"n":1}}]})");
  received.clear();

  // A hub that stopped reading: the queue is full and the next batch waits for room.
  std::vector<json::value> fillers;
  for (std::size_t i = 0; i < zx::bridge::kHubQueueCapacity; ++i) {
    json::value filler = static_cast<std::int64_t>(i);
    fillers.push_back(filler);
    EXPECT_TRUE(HubSender(on.queue).try_send(filler));
  }
  zx::bridge::relay_device_frame(*on.relay, "p", frame(2, "runner/done"));
  io.poll();  // until the flush has nothing left to do but wait for room
  EXPECT_FALSE(flush.done());
  stop.cancel();
  io.poll();
  EXPECT_TRUE(flush.done());
  // It was cancelled holding the second frame's batch: the frame has left the relay.
  EXPECT_TRUE(zx::bridge::relay_take_batch(*on.relay).empty());
  // And its wait for room was withdrawn: room made now lets no batch in behind the
  // fillers, nor after them once the context has run again.
  take_all();
  io.poll();
  take_all();
  EXPECT_EQ(received, fillers);
}

TEST(RunnerRelay, DeliversHubItemsToSubscribedTunnels) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto relay = zx::bridge::create_runner_relay();  // delivery works with the relay off
    auto [n1, p1] = zx::bridge::relay_subscribe(*relay, "p1");
    EXPECT_EQ(n1, 1u);

    const json::array listed = json::parse(R"([
        {"device_id":"p1","method":"runner/","params":{"x":1}},
        {"device_id":"p1","method":"runner"},
        {"device_id":"p2","method":"runner/host"},
        {"device_id":7,"method":"runner/host"},
        "not an object",
        {"device_id":"p1","method":"runner/tick"}])").as_array();
    const std::vector<json::value> items(listed.begin(), listed.end());
    zx::bridge::relay_deliver_from_hub(*relay, items);
    EXPECT_EQ(co_await p1.receive(), R"({"method":"runner/","params":{"x":1}})");
    EXPECT_EQ(co_await p1.receive(), R"({"method":"runner/tick","params":null})");
    EXPECT_FALSE(p1.try_receive());

    // Only the first 5000 items of one message count.
    std::vector<json::value> many;
    for (int i = 0; i < 6000; ++i) many.push_back(json::object{{"device_id", "p1"}, {"method", "runner/x"}, {"params", i}});
    zx::bridge::relay_deliver_from_hub(*relay, many);
    int received = 0;
    while (auto text = p1.try_receive()) ++received;
    EXPECT_EQ(received, 5000);

    // A second subscription ends the first stream; the old number cannot remove the new one.
    auto [n2, p1_again] = zx::bridge::relay_subscribe(*relay, "p1");
    EXPECT_EQ(n2, 2u);
    EXPECT_EQ(co_await p1.receive(), std::nullopt);
    EXPECT_TRUE(p1.ended());
    zx::bridge::relay_unsubscribe(*relay, "p1", n1);
    zx::bridge::relay_deliver_from_hub(*relay, items);
    EXPECT_EQ(co_await p1_again.receive(), R"({"method":"runner/","params":{"x":1}})");
    zx::bridge::relay_unsubscribe(*relay, "p1", n2);
    EXPECT_EQ(co_await p1_again.receive(), R"({"method":"runner/tick","params":null})");
    EXPECT_EQ(co_await p1_again.receive(), std::nullopt);
  }());
}
