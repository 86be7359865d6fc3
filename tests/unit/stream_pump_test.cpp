// The viewer pump's write limit (one timer per connection, armed around each batch) and
// the most bytes that may wait in one write.
#include "bridge/src/stream/pump.hpp"

#include "bridge/src/stream/protocol.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs `task` alone on `io` (for 30 s at most) and gives its result; a task still
// running then is a failure of its own.
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto done = zx::spawn(io.get_executor(), std::move(task), asio::use_future);
  io.run_for(30s);
  if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the task did not end within 30 s");
  return done.get();
}

}  // namespace

// The limit passes while a batch's completion is already queued (the write finished at
// the limit): the batch completed, so the connection stays. Repeated, because which of
// the two reaches the strand first depends on when the reactor looks at its timers.
TEST(WriteWatch, AWriteThatCompletedAtItsLimitNeverClosesTheConnection) {
  asio::io_context io;
  int expiries = 0;
  auto rounds = [&]() -> asio::awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    zx::stream::WriteWatch watch(ex, 0ms, [&] { ++expiries; });
    int fired = 0;
    for (int i = 0; i < 200; ++i) {
      watch.arm();
      std::this_thread::sleep_for(1ms);  // the limit passes while the write is in flight
      co_await asio::post(ex, asio::use_awaitable);  // the write's completion
      if (watch.disarm()) ++fired;
    }
    // Whatever was still queued runs before the test looks.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return fired;
  };
  EXPECT_EQ(run_to_end(io, rounds()), 0);
  EXPECT_EQ(expiries, 0);
}

// A batch that never completes is given up at its limit, once.
TEST(WriteWatch, AStuckWriteIsGivenUpAtItsLimit) {
  asio::io_context io;
  int expiries = 0;
  auto stuck = [&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    zx::stream::WriteWatch watch(ex, 5ms, [&] { ++expiries; });
    watch.arm();
    asio::steady_timer write(ex, 200ms);  // a write that hangs past the limit
    co_await write.async_wait(asio::use_awaitable);
    co_return watch.disarm();
  };
  EXPECT_TRUE(run_to_end(io, stuck()));
  EXPECT_EQ(expiries, 1);
}

// A sender on the receiver's strand resumes the waiting receiver before its send
// returns, and the last sender's going ends it.
TEST(OutgoingQueue, ASenderOnTheReceiversStrandResumesItAtOnce) {
  zx::test::run([]() -> asio::awaitable<void> {
    auto [sender, receiver] = zx::stream::make_outgoing_queue(4);
    std::vector<std::string> got;
    bool ended = false;
    auto pump = [](zx::stream::OutgoingReceiver rx, std::vector<std::string>& got,
                   bool& ended) -> asio::awaitable<void> {
      while (auto message = co_await rx.recv()) got.push_back(message->text);
      ended = true;
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(std::move(receiver), got, ended), asio::detached);
    co_await zx::test::pause(2ms);
    for (const char* text : {"one", "two"}) {
      auto message = zx::stream::WsMessage::text_message(text);
      EXPECT_EQ(sender.try_send(message), zx::stream::Offer::sent);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    { auto last = std::move(sender); }
    EXPECT_TRUE(ended);
  }());
}

// Batches that each complete well within the limit never expire, however many limits
// they span (the one timer goes off during later batches and is moved on); a batch
// that then hangs is still given up, once.
TEST(WriteWatch, QuickBatchesNeverExpireAndAStuckOneAfterThemIsGivenUp) {
  asio::io_context io;
  int expiries = 0;
  auto batches = [&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    zx::stream::WriteWatch watch(ex, 200ms, [&] { ++expiries; });
    const auto until = std::chrono::steady_clock::now() + 500ms;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
      watch.arm();
      asio::steady_timer write(ex, 1ms);
      co_await write.async_wait(asio::use_awaitable);
      EXPECT_FALSE(watch.disarm());
    }
    EXPECT_EQ(expiries, 0);
    watch.arm();
    asio::steady_timer stuck(ex, 600ms);
    co_await stuck.async_wait(asio::use_awaitable);
    co_return watch.disarm();
  };
  EXPECT_TRUE(run_to_end(io, batches()));
  EXPECT_EQ(expiries, 1);
}

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace zx::stream;

WsMessage binary_of(std::size_t payload, std::uint8_t fill) {
  FramePacket frame;
  frame.bytes.assign(payload, fill);
  auto packet = share_packet(std::move(frame));
  const auto& bytes = std::get<FramePacket>(*packet).bytes;
  return WsMessage::binary_message(frame_header(1, kKindFrame, 0, 1, 0), packet, bytes);
}

struct Received {
  std::vector<std::pair<bool, std::size_t>> messages;  // binary?, size
  bool closed_by_server = false;
};

// Queues `messages`, lets the queue end, runs the pump against a WebSocket client on
// loopback and gives what the client read until the connection ended.
Received pump_to_client(std::vector<WsMessage> messages) {
  asio::io_context io;
  // The server side: the upgrade, the pump, and a reader as the session has, so the
  // client's Close answer ends the connection.
  auto serve = [](asio::ip::tcp::acceptor& acceptor, std::vector<WsMessage> messages) -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ws = std::make_shared<ViewerWebSocket>(zx::bridge::MaybeTlsStream(std::move(socket)));
    co_await ws->async_accept(asio::use_awaitable);
    auto [sender, receiver] = make_outgoing_queue(messages.size() + 1);
    for (auto& m : messages) EXPECT_EQ(sender.try_send(m), Offer::sent);
    {
      auto gone = std::move(sender);  // the queue ends once it is written
    }
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_ws_pump(std::move(receiver), ws), asio::detached);
    beast::flat_buffer buffer;
    for (int i = 0; i < 100; ++i) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  };
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  zx::spawn(io.get_executor(), serve(acceptor, std::move(messages)), asio::detached);
  auto run = [&]() -> asio::awaitable<Received> {
    const auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> client(ex);
    co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await client.async_handshake("127.0.0.1", "/zxstream", asio::use_awaitable);
    client.read_message_max(64 * 1024 * 1024);
    Received got;
    beast::flat_buffer buffer;
    for (int i = 0; i < 100; ++i) {
      buffer.clear();
      auto [ec, n] = co_await client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        got.closed_by_server = ec == websocket::error::closed;
        break;
      }
      got.messages.emplace_back(client.got_binary(), n);
    }
    co_return got;
  };
  auto got = zx::spawn(io.get_executor(), run(), asio::use_future);
  io.run_for(60s);
  if (got.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the connection did not end";
    return {};
  }
  return got.get();
}

}  // namespace

// Messages that together are more than may wait in one write all arrive, in order: what
// does not fit waits for the next write.
TEST(ViewerPump, MessagesPastTheWaitingBytesGoInTheNextWrite) {
  std::vector<WsMessage> messages;
  messages.push_back(WsMessage::text_message("a"));
  messages.push_back(binary_of(20 * 1024 * 1024, 1));
  messages.push_back(binary_of(20 * 1024 * 1024, 2));
  messages.push_back(WsMessage::text_message("bc"));
  const auto got = pump_to_client(std::move(messages));
  const std::vector<std::pair<bool, std::size_t>> expected{
      {false, 1}, {true, 16 + 20 * 1024 * 1024}, {true, 16 + 20 * 1024 * 1024}, {false, 2}};
  EXPECT_EQ(got.messages, expected);
  EXPECT_TRUE(got.closed_by_server);
}

// A message that alone is more than may wait ends the connection with a Close frame;
// nothing after it is written.
TEST(ViewerPump, AMessageLargerThanTheWaitingBytesClosesTheConnection) {
  EXPECT_EQ(ws_frame_bytes(binary_of(kPumpMostWaiting - 16 - 10, 0)), kPumpMostWaiting);
  std::vector<WsMessage> messages;
  messages.push_back(WsMessage::text_message("a"));
  messages.push_back(binary_of(kPumpMostWaiting - 16 - 10 + 1, 1));
  messages.push_back(WsMessage::text_message("bc"));
  const auto got = pump_to_client(std::move(messages));
  const std::vector<std::pair<bool, std::size_t>> expected{{false, 1}};
  EXPECT_EQ(got.messages, expected);
  EXPECT_TRUE(got.closed_by_server);
}

// One exactly at the limit is written.
TEST(ViewerPump, AMessageOfExactlyTheWaitingBytesIsWritten) {
  std::vector<WsMessage> messages;
  messages.push_back(binary_of(kPumpMostWaiting - 16 - 10, 1));
  messages.push_back(WsMessage::text_message("a"));
  const auto got = pump_to_client(std::move(messages));
  const std::vector<std::pair<bool, std::size_t>> expected{{true, kPumpMostWaiting - 10}, {false, 1}};
  EXPECT_EQ(got.messages, expected);
  EXPECT_TRUE(got.closed_by_server);
}
