/*
 * Tests the bridge's side of the hub protocol: parse_hub_message turning one text frame into a
 * HubMessage alternative, collect_device_id_pairs walking a devices object, and the builders
 * giving each outgoing message's exact JSON. It also tests HubSender, the shared handle through
 * which tasks put values on the bounded queue made by make_hub_queue. Parse tests compare whole
 * variants, so a wrong alternative or field fails. Queue tests run as coroutines through
 * zx::test::run, or on an io_context with several threads when racing a close.
 */
#include "bridge/src/protocol.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace zx::bridge;

namespace {

// serialize gives the compact form, so comparing with a literal checks key order and escaping byte
// for byte.
std::string text(const json::value& v) { return json::serialize(v); }

}  // namespace

TEST(Protocol, ReadsEachHubFrame) {
  // A default Welcome is what a bare welcome frame must parse to, so every field has a default
  // when its key is missing.
  Welcome defaults;
  // reverse_port 65535, the largest port number, is accepted; 70000 below is not.
  Welcome full{.bridge_id = "b1", .outdated = true, .min_version = "1.2", .hub_url = "wss://h",
               .reverse_port = 65535, .brvagent_apk_url = "https://a/x.apk", .runner_relay = true};
  AgentSetup setup{.device_id = "d1", .ok = true};
  struct Case {
    std::string_view frame;
    HubMessage expected;
  };
  // A frame with a string id and a string method is a HubRequest, with null params when absent,
  // whatever its type says. A numeric id with no type is Ignored, and a null method falls back to
  // the type. A repeated welcome key keeps its last value, so 0 then 443 gives 443. A welcome
  // field of the wrong kind, or a reverse_port that is negative, too large, 443.0 or text, makes
  // the whole frame Ignored.
  const Case cases[] = {
      // Requests come first, whatever the type says.
      {R"({"id":"7","method":"adb_shell","type":"welcome"})", HubRequest{"7", "adb_shell", nullptr}},
      {R"({"id":"8","method":"media_read","params":{"key":"k","n":[1]}})",
       HubRequest{"8", "media_read", json::object{{"key", "k"}, {"n", json::array{1}}}}},
      {R"({"id":7,"method":"adb_shell"})", Ignored{}},
      {R"({"id":"7","method":null,"type":"runner"})", Runner{}},
      // Welcome: defaults, every field, skipped keys, wrong kinds.
      {R"({"type":"welcome"})", defaults},
      {R"({"type":"welcome","bridge_id":"b1","outdated":true,"min_version":"1.2","hub_url":"wss://h",)"
       R"("reverse_port":65535,"brvagent_apk_url":"https://a/x.apk","runner_relay":true})",
       full},
      {R"({"type":"welcome","bridge_id":"b2","extra":[1,{"x":null}]})", Welcome{.bridge_id = "b2"}},
      {R"({"type":"welcome","reverse_port":0,"reverse_port":443})", Welcome{.reverse_port = 443}},
      {R"({"type":"welcome","min_version":null})", Ignored{}},
      {R"({"type":"welcome","reverse_port":70000})", Ignored{}},
      {R"({"type":"welcome","reverse_port":443.0})", Ignored{}},
      {R"({"type":"welcome","reverse_port":"443"})", Ignored{}},
      {R"({"type":"welcome","reverse_port":-1})", Ignored{}},
      {R"({"type":"welcome","outdated":"true"})", Ignored{}},
      {R"({"type":"welcome","runner_relay":1})", Ignored{}},
      // devices_ack: string values only, in order; anything else is an empty list.
      {R"({"type":"devices_ack","devices":{"S1":"id-1","S2":5,"S3":"id-3","S4":null}})",
       DevicesAck{{{"S1", "id-1"}, {"S3", "id-3"}}}},
      {R"({"type":"devices_ack"})", DevicesAck{}},
      {R"({"type":"devices_ack","devices":[]})", DevicesAck{}},
      {R"({"type":"devices_ack","devices":"S1"})", DevicesAck{}},
      // agent_setup: the whole object is the reply.
      {R"({"type":"agent_setup","device_id":"d1","ok":true})", setup},
      {R"({"type":"agent_setup","device_id":"d1","ok":"yes"})", Ignored{}},
      // media_ack needs both texts.
      {R"({"type":"media_ack","key":"k","folder_id":"f"})", MediaAck{"k", "f"}},
      {R"({"type":"media_ack","key":"k"})", Ignored{}},
      {R"({"type":"media_ack","key":"k","folder_id":3})", Ignored{}},
      // runner: the items as received, or none.
      {R"({"type":"runner","items":[{"a":1},"x",null]})", Runner{{json::object{{"a", 1}}, "x", nullptr}}},
      {R"({"type":"runner","items":{}})", Runner{}},
      {R"({"type":"runner"})", Runner{}},
      // Everything else.
      {R"({"type":"Welcome"})", Ignored{}},
      {R"({"type":"media_index"})", Ignored{}},
      {R"({"type":5})", Ignored{}},
      {R"({})", Ignored{}},
      {"[]", Ignored{}},
      {"\"welcome\"", Ignored{}},
      {"not json", Ignored{}},
      {R"({"type":"runner"} x)", Ignored{}},
      {"", Ignored{}},
  };
  // Each row is one frame, printed on failure. Malformed or empty input gives Ignored, never an
  // exception.
  for (const auto& c : cases) EXPECT_EQ(parse_hub_message(c.frame), c.expected) << c.frame;
}

TEST(Protocol, NestingBeyond127MakesTheFrameIgnored) {
  // frame(depth) wraps depth - 1 arrays in the object, so frame(127) has 127 levels: the object
  // around 126 arrays. Items is the outermost of those arrays, holding one array, hence a size of
  // 1; frame(128) adds a level and is Ignored.
  auto frame = [](std::size_t depth) {
    return R"({"type":"runner","items":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const auto readable = parse_hub_message(frame(127));
  ASSERT_TRUE(std::holds_alternative<Runner>(readable));
  EXPECT_EQ(std::get<Runner>(readable).items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Ignored>(parse_hub_message(frame(128))));
}

// Each call moves the iterator past the pair it returns: A, a number, and C, an array, are
// skipped, and B and D come in order. At the end it keeps returning nullopt, so calling again is
// harmless.
TEST(Protocol, DevicePairsAreCollectedOneStepAtATime) {
  const json::object devices{{"A", 1}, {"B", "b"}, {"C", json::array{}}, {"D", "d"}};
  auto it = devices.begin();
  EXPECT_EQ(collect_device_id_pairs(it, devices.end()), (DeviceIdPair{"B", "b"}));
  EXPECT_EQ(collect_device_id_pairs(it, devices.end()), (DeviceIdPair{"D", "d"}));
  EXPECT_EQ(collect_device_id_pairs(it, devices.end()), std::nullopt);
  EXPECT_EQ(collect_device_id_pairs(it, devices.end()), std::nullopt);
}

TEST(Protocol, BuildsTheBridgeMessagesByteForByte) {
  // The keys come in a fixed order, and the name keeps its quote and tab as JSON escapes.
  // kHubCapabilities is sent as these seven names, in this order.
  EXPECT_EQ(text(build_hello_message("0.1.8", "Phòng \"A\"\t1", "windows", kHubCapabilities)),
            R"({"type":"hello","version":"0.1.8","name":"Phòng \"A\"\t1","platform":"windows",)"
            R"("caps":["adb","scrcpy","agent_setup","usb_reverse","media","zxstream","runner_relay"]})");

  // The second device has no sdk, width or height: nullopt is written as null, while the empty
  // model and android stay empty strings.
  const std::vector<BridgeDevice> devices{
      {"R58M", "R58M", "device", "SM-A515F", "13", 33, 1080, 2400, "usb"},
      {"192.168.1.5:5555", "192.168.1.5:5555", "offline", "", "", std::nullopt, std::nullopt, std::nullopt, "wifi"},
  };
  EXPECT_EQ(text(build_devices_message(devices)),
            R"({"type":"devices","devices":[)"
            R"({"serial":"R58M","transport":"R58M","state":"device","model":"SM-A515F","android":"13",)"
            R"("sdk":33,"width":1080,"height":2400,"connection":"usb"},)"
            R"({"serial":"192.168.1.5:5555","transport":"192.168.1.5:5555","state":"offline","model":"",)"
            R"("android":"","sdk":null,"width":null,"height":null,"connection":"wifi"}]})");
  // An empty list still gives a devices array rather than omitting the key.
  EXPECT_EQ(text(build_devices_message({})), R"({"type":"devices","devices":[]})");

  EXPECT_EQ(text(build_agent_setup_request("hub-9", "usb")), R"({"type":"agent_setup","device_id":"hub-9","via":"usb"})");
  // result carries whatever value it is given, null included, always with ok true.
  EXPECT_EQ(text(build_result_message("7", json::object{{"out", "a\nb"}, {"code", 0}})),
            R"({"id":"7","ok":true,"result":{"out":"a\nb","code":0}})");
  EXPECT_EQ(text(build_result_message("8", nullptr)), R"({"id":"8","ok":true,"result":null})");
  EXPECT_EQ(text(build_error_message("9", "Máy không còn cắm vào máy tính này.")),
            R"({"id":"9","ok":false,"error":"Máy không còn cắm vào máy tính này."})");
}

// Capacity is exactly kHubQueueCapacity. Sends alternate between sender and its copy, yet values
// come out 0, 1, 2 in order, so both feed one queue. A refused try_send leaves its argument as it
// was, and once the queue is drained, send succeeds.
TEST(Protocol, HubSenderQueuesInOrderUpToCapacity) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto queue = make_hub_queue(co_await asio::this_coro::executor);
    const HubSender sender(queue);
    const HubSender copy = sender;
    for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
      json::value v(static_cast<std::uint64_t>(i));
      EXPECT_TRUE((i % 2 ? copy : sender).try_send(v)) << i;
    }
    json::value extra("extra");
    EXPECT_FALSE(sender.try_send(extra));
    EXPECT_EQ(extra, json::value("extra"));
    for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
      auto [ec, v] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(v, json::value(static_cast<std::uint64_t>(i)));
    }
    EXPECT_TRUE(co_await sender.send(extra));
    auto [ec, v] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(v, json::value("extra"));
  }());
}

// The queue is full, so the send below must wait until the spawned reader takes a value. On
// success, back is left null.
TEST(Protocol, HubSenderWaitsForRoom) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = make_hub_queue(ex);
    const HubSender sender(queue);
    for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
      json::value v(static_cast<std::uint64_t>(i));
      EXPECT_TRUE(sender.try_send(v));
    }
    // A reader that takes one value makes room for the waiting send.
    zx::spawn(ex, [queue]() -> asio::awaitable<void> {
      co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    }(), asio::detached);
    json::value back;
    EXPECT_TRUE(co_await sender.send(json::value("last"), nullptr, &back));
    EXPECT_TRUE(back.is_null());
  }());
}

// Three ways a send ends unqueued: the queue closed before it, closed while it waits for room, or
// its token cancelled. In each, the message comes back whole through back.
TEST(Protocol, HubSenderFailsAndHandsTheValueBackOnceClosedOrCancelled) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const json::value message = build_error_message("1", "x");

    // Closed before the send.
    {
      auto queue = make_hub_queue(ex);
      const HubSender sender(queue);
      // After a close, send and try_send both fail and leave the value, and closed() reports it.
      queue->close();
      json::value back;
      EXPECT_FALSE(co_await sender.send(message, nullptr, &back));
      EXPECT_EQ(back, message);
      json::value again = message;
      EXPECT_FALSE(sender.try_send(again));
      EXPECT_EQ(again, message);
      EXPECT_TRUE(sender.closed());
    }
    // Closed while the send waits for room in a full queue.
    {
      auto queue = make_hub_queue(ex);
      const HubSender sender(queue);
      for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
        json::value v(nullptr);
        EXPECT_TRUE(sender.try_send(v));
      }
      // The close comes from another coroutine while the send waits for room in the full queue.
      zx::spawn(ex, [queue]() -> asio::awaitable<void> {
        queue->close();
        co_return;
      }(), asio::detached);
      json::value back;
      EXPECT_FALSE(co_await sender.send(message, nullptr, &back));
      EXPECT_EQ(back, message);
    }
    // Cancelled, before and while waiting.
    {
      auto queue = make_hub_queue(ex);
      const HubSender sender(queue);
      zx::CancelToken token;
      for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
        json::value v(nullptr);
        EXPECT_TRUE(sender.try_send(v));
      }
      // The lambda cancels its own copy of the token, and the send given the original fails, so
      // copies share one cancelled state.
      zx::spawn(ex, [token]() -> asio::awaitable<void> {
        token.cancel();
        co_return;
      }(), asio::detached);
      json::value back;
      EXPECT_FALSE(co_await sender.send(message, &token, &back));
      EXPECT_EQ(back, message);
      // Back is reset so the second check shows this send handed the value back again. The token
      // is already cancelled, so this send must fail too.
      back = nullptr;
      EXPECT_FALSE(co_await sender.send(message, &token, &back));
      EXPECT_EQ(back, message);
      // The cancelled send left no value behind: the queue still holds exactly its 256.
      json::value probe(nullptr);
      EXPECT_FALSE(sender.try_send(probe));
      std::size_t queued = 0;
      // try_receive returns true while it takes a value. Draining and counting shows the queue
      // holds exactly kHubQueueCapacity values, none from the cancelled sends.
      while (queue->try_receive([&](boost::system::error_code, json::value) { ++queued; })) {
      }
      EXPECT_EQ(queued, kHubQueueCapacity);
    }
  }());
}

// The writer closes its queue when it ends. Senders on several threads that wait for room
// in a full queue, or are just starting to, must all end then: each round closes the
// queue from another thread while they come in. None can be queued (nobody receives),
// so each fails and hands its value back.
TEST(Protocol, HubSendsWaitingForRoomEndWhenTheQueueCloses) {
  struct Case {
    const char* name;
    bool with_token;  // a token that is never cancelled: the send is raced against it
  };
  // Each case repeats every round, once with no token and once with a token that is never
  // cancelled.
  const Case cases[] = {{"without a token", false}, {"with a token", true}};
  // Forty rounds of eight senders make a race between a sender starting its wait and the close
  // likely to show.
  constexpr int kRounds = 40;
  constexpr int kSenders = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The work guard keeps the four threads inside run() between rounds when nothing is queued;
    // resetting it at the end lets them return.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    const zx::CancelToken token;
    for (int round = 0; round < kRounds; ++round) {
      auto queue = make_hub_queue(io.get_executor());
      const HubSender sender(queue);
      for (std::size_t i = 0; i < kHubQueueCapacity; ++i) {
        json::value v(nullptr);
        EXPECT_TRUE(sender.try_send(v));
      }
      // Shared by one round's senders, which run on different threads, hence the atomics; the
      // promise lets the test thread wait for all of them.
      struct Tally {
        std::atomic<int> ended = 0;
        std::atomic<int> queued = 0;
        std::atomic<int> kept = 0;  // values not handed back
        std::promise<void> all_ended;
      } tally;
      for (int k = 0; k < kSenders; ++k) {
        // Parameters, not captures: the coroutine outlives the lambda object.
        auto one = [](const HubSender& sender, const zx::CancelToken* token, Tally& tally,
                      json::value mine) -> asio::awaitable<void> {
          json::value back;
          if (co_await sender.send(mine, token, &back)) ++tally.queued;
          if (back != mine) ++tally.kept;
          // Only the sender whose increment reaches kSenders sets the promise, so set_value runs
          // once.
          if (++tally.ended == kSenders) tally.all_ended.set_value();
        };
        // Each sender gets a distinct value, so getting back another sender's value would count as
        // kept.
        zx::spawn(io.get_executor(), one(sender, c.with_token ? &token : nullptr, tally, json::value(k)),
                  asio::detached);
      }
      // Half the rounds give the senders time to reach their wait first.
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      queue->close();
      // The 20 s limit turns a send stuck on the closed queue into a failure instead of a hanging
      // test.
      if (tally.all_ended.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "round " << round << ": " << (kSenders - tally.ended)
                      << " sends still waiting on the closed queue";
        io.stop();  // their frames go with the context, never resumed
        for (auto& t : threads) t.join();
        return;
      }
      // The queue stayed full and nobody receives, so no send may have queued, and every value
      // must come back.
      EXPECT_EQ(tally.queued, 0) << "round " << round;
      EXPECT_EQ(tally.kept, 0) << "round " << round;
      // And after the close, a send fails at once.
      json::value late("late");
      EXPECT_FALSE(sender.try_send(late));
    }
    // Lets the four threads' run() return once no work is left, so the joins below finish.
    work.reset();
    for (auto& t : threads) t.join();
  }
}
