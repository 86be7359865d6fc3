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

}  // namespace

WriteWatch::WriteWatch(asio::any_io_executor ex, Clock::duration limit, std::function<void()> on_expiry)
    : timer_(std::move(ex)), limit_(limit), on_expiry_(std::move(on_expiry)) {}

void WriteWatch::arm() {
  batch_ = std::make_shared<Batch>();
  timer_.expires_after(limit_);
  timer_.async_wait([ex = timer_.get_executor(), on_expiry = on_expiry_,
                     batch = batch_](const boost::system::error_code& ec) {
    if (ec || !batch->armed) return;
    // The limit passed, but the batch's completion may be queued already: look again
    // after it, so a write that completed never closes the connection.
    asio::post(ex, [on_expiry, batch] {
      if (!batch->armed) return;
      batch->fired = true;
      on_expiry();
    });
  });
}

bool WriteWatch::disarm() {
  batch_->armed = false;
  timer_.cancel();
  return batch_->fired;
}

asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                  Clock::duration write_limit) {
  // Named first: g++ 12 destroys a lambda written in a co_await expression twice.
  auto drop = [ws] { drop_connection(*ws); };
  const auto ex = co_await asio::this_coro::executor;
  WriteWatch watch(ex, write_limit, std::move(drop));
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
