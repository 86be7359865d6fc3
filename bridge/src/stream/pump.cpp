#include "bridge/src/stream/pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zx::stream {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> write_message(ViewerWebSocket& ws, const WsMessage& message) {
  boost::system::error_code ec;
  if (message.binary) {
    ws.binary(true);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(message.header),
                                                    asio::buffer(message.payload.data(), message.payload.size())};
    std::tie(ec, std::ignore) = co_await ws.async_write(buffers, kTuple);
  } else {
    ws.text(true);
    std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(message.text), kTuple);
  }
  co_return !ec;
}

// A viewer that stopped reading: its connection goes, so the session's read ends too.
void drop_connection(ViewerWebSocket& ws) {
  boost::system::error_code ignored;
  auto& socket = ws.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One timer per connection guards every write: armed before a batch is written and
// disarmed after it, so a viewer that stops reading is dropped without a timer per frame.
class WriteWatch {
 public:
  WriteWatch(asio::any_io_executor ex, std::shared_ptr<ViewerWebSocket> ws, Clock::duration limit)
      : timer_(std::move(ex)), ws_(std::move(ws)), limit_(limit) {}
  void arm() {
    fired_ = std::make_shared<bool>(false);
    timer_.expires_after(limit_);
    timer_.async_wait([ws = ws_, fired = fired_](const boost::system::error_code& ec) {
      if (ec) return;
      *fired = true;
      drop_connection(*ws);
    });
  }
  // True when the write ran out of time.
  bool disarm() {
    timer_.cancel();
    return *fired_;
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<ViewerWebSocket> ws_;
  Clock::duration limit_;
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
};

}  // namespace

asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                  Clock::duration write_limit) {
  WriteWatch watch(co_await asio::this_coro::executor, ws, write_limit);
  auto close = [&]() -> asio::awaitable<void> {
    watch.arm();
    (void)co_await ws->async_close(websocket::close_reason{}, kTuple);
    (void)watch.disarm();
  };
  for (;;) {
    auto first = co_await queue.recv();
    if (!first) {
      co_await close();
      co_return;
    }
    watch.arm();
    bool ok = co_await write_message(*ws, *first);
    for (std::size_t handed = 1; ok && handed < kPumpBatch; ++handed) {
      auto more = queue.try_recv();
      if (!more) break;
      ok = co_await write_message(*ws, *more);
      if (!ok) {
        (void)watch.disarm();
        co_return;
      }
    }
    if (watch.disarm()) co_return;
    if (!ok) {
      co_await close();
      co_return;
    }
  }
}

}  // namespace zx::stream
