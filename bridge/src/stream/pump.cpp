#include "bridge/src/stream/pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zx::stream {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

asio::awaitable<bool> write_message(ViewerWebSocket& ws, const WsMessage& message) {
  boost::system::error_code ec;
  if (message.binary) {
    ws.binary(true);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(message.header),
                                                    asio::buffer(message.payload.data(), message.payload.size())};
    std::tie(ec, std::ignore) = co_await ws.async_write(buffers, asio::as_tuple(asio::use_awaitable));
  } else {
    ws.text(true);
    std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(message.text), asio::as_tuple(asio::use_awaitable));
  }
  co_return !ec;
}

asio::awaitable<bool> write_close(ViewerWebSocket& ws) {
  auto [ec] = co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

enum class Written { ok, failed, timed_out };

asio::awaitable<Written> write_limited(ViewerWebSocket& ws, const WsMessage& message, Clock::duration limit) {
  auto written = co_await run_with_timeout(write_message(ws, message), limit);
  if (!written) co_return Written::timed_out;
  co_return *written ? Written::ok : Written::failed;
}

// A viewer that stopped reading: its connection goes, so the session's read ends too.
void drop_connection(ViewerWebSocket& ws) {
  boost::system::error_code ignored;
  auto& socket = ws.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                  Clock::duration write_limit) {
  auto close = [&]() -> asio::awaitable<void> {
    (void)co_await run_with_timeout(write_close(*ws), write_limit);
  };
  for (;;) {
    auto first = co_await queue.recv();
    if (!first) {
      co_await close();
      co_return;
    }
    const auto written = co_await write_limited(*ws, *first, write_limit);
    if (written == Written::timed_out) {
      drop_connection(*ws);
      co_return;
    }
    if (written == Written::failed) {
      co_await close();
      co_return;
    }
    for (std::size_t handed = 1; handed < kPumpBatch; ++handed) {
      auto more = queue.try_recv();
      if (!more) break;
      const auto also = co_await write_limited(*ws, *more, write_limit);
      if (also == Written::timed_out) drop_connection(*ws);
      if (also != Written::ok) co_return;
    }
  }
}

}  // namespace zx::stream
