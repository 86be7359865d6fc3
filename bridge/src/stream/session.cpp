// TEMPORARY stand-in until the viewer session lands: reads until the viewer goes.
#include "bridge/src/stream/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zx::stream {

boost::asio::awaitable<void> run_viewer_session(std::shared_ptr<ViewerWebSocket> ws, std::shared_ptr<StreamHub>) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    buffer.clear();
  }
}

}  // namespace zx::stream
