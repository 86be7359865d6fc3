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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

namespace {

// A clock that moves only when a test moves it, so that a slow or busy machine stretches
// no batch.
struct HandClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<HandClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration d) { ticks += d.count(); }
  static inline std::atomic<rep> ticks{0};
};

// The io_context looks at a hand clock's timers at least every millisecond of real time:
// a timer whose time the hand has reached goes off at its next look.
struct HandClockWaits {
  static HandClock::duration to_wait_duration(const HandClock::duration& d) {
    return std::min<HandClock::duration>(d, 1ms);
  }
  static HandClock::duration to_wait_duration(const HandClock::time_point& t) {
    return to_wait_duration(t - HandClock::now());
  }
};

using HandWriteWatch = zx::stream::BasicWriteWatch<HandClock, HandClockWaits>;

// A write that takes `d` on the hand clock. The real wait after the move ends in a look
// at every timer, so a watch timer that the move made due has gone off by the time this
// returns, and what it queued has run.
asio::awaitable<void> write_taking(HandClock::duration d) {
  HandClock::advance(d);
  co_await zx::test::pause(2ms);
  for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// Batches that each complete within the limit never expire, however many limits they
// span (the one timer goes off during later batches and is moved on); a batch that
// hangs, first or after them, is given up at its limit, not before, and once.
TEST(WriteWatch, QuickBatchesNeverExpireAndAStuckOneIsGivenUpAtItsLimit) {
  constexpr HandClock::duration kLimit = 10s;
  struct Case {
    const char* name;
    int quick_batches;  // each taking 3 s of the 10 s limit
  };
  const Case cases[] = {
      {"a stuck first batch", 0},
      {"a stuck batch after forty quick ones", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    int expiries = 0;
    auto batches = [&]() -> asio::awaitable<bool> {
      const auto ex = co_await asio::this_coro::executor;
      HandWriteWatch watch(ex, kLimit, [&] { ++expiries; });
      for (int i = 0; i < c.quick_batches; ++i) {
        watch.arm();
        co_await write_taking(3s);
        EXPECT_FALSE(watch.disarm()) << "batch " << i;
      }
      EXPECT_EQ(expiries, 0);
      watch.arm();
      co_await write_taking(kLimit - 1ns);
      EXPECT_EQ(expiries, 0) << "given up before its limit";
      co_await write_taking(1ns);
      // At most 10 s of real time for the timer's next look.
      for (int i = 0; i < 5000 && expiries == 0; ++i) co_await zx::test::pause(2ms);
      co_await write_taking(kLimit);
      co_return watch.disarm();
    };
    EXPECT_TRUE(run_to_end(io, batches()));
    EXPECT_EQ(expiries, 1);
  }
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

// What a viewer reads of messages that together, or alone, are more than may wait in
// one write (32 MiB of frames): what does not fit waits for the next write, and a message
// larger on its own ends the connection with a Close frame, nothing after it written.
// A binary message is its 16-byte packet header and payload, in a frame with a 10-byte
// head; the client reads messages whole.
TEST(ViewerPump, MessagesAgainstTheMostBytesThatMayWait) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kWholeLimit = 32 * kMiB - 16 - 10;  // a payload whose frame is exactly 32 MiB
  struct Sent {
    bool binary;
    std::size_t size;  // payload (binary) or text bytes
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    std::vector<std::pair<bool, std::size_t>> read;  // binary?, message size
  };
  const Case cases[] = {
      {"more than 32 MiB together go in two writes",
       {{false, 1}, {true, 20 * kMiB}, {true, 20 * kMiB}, {false, 2}},
       {{false, 1}, {true, 16 + 20 * kMiB}, {true, 16 + 20 * kMiB}, {false, 2}}},
      {"one frame of exactly 32 MiB is written",
       {{true, kWholeLimit}, {false, 1}},
       {{true, 16 + kWholeLimit}, {false, 1}}},
      {"one frame a byte over 32 MiB closes the connection",
       {{false, 1}, {true, kWholeLimit + 1}, {false, 2}},
       {{false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WsMessage> messages;
    std::uint8_t fill = 0;
    for (const auto& m : c.sent)
      messages.push_back(m.binary ? binary_of(m.size, ++fill) : WsMessage::text_message(std::string(m.size, 't')));
    const auto got = pump_to_client(std::move(messages));
    EXPECT_EQ(got.messages, c.read);
    EXPECT_TRUE(got.closed_by_server);
  }
}
