// A viewer session: one zxstream WebSocket connection from the upgrade to its end. It
// reads the viewer's commands and control packets, runs one subscription task per tile,
// and sends the connection's statistics; everything it and its subscriptions send goes
// through the connection's outgoing queue to the pump (pump.hpp).
#pragma once

#include "bridge/src/stream/hub.hpp"
#include "bridge/src/stream/subscription.hpp"
#include "bridge/src/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>

namespace zx::stream {

using ViewerWebSocket = boost::beast::websocket::stream<bridge::MaybeTlsStream>;

// Runs on the caller's strand until the viewer goes; never fails outward. The stream is
// already upgraded (server role, limits set); the pump shares it for writing.
boost::asio::awaitable<void> run_viewer_session(std::shared_ptr<ViewerWebSocket> ws, std::shared_ptr<StreamHub> hub);

// Periods that tests shorten; the bridge keeps the defaults.
struct ViewerTimings {
  Clock::duration stats_period = std::chrono::seconds(2);
  Clock::duration pump_wait = std::chrono::seconds(2);  // at the end, for the last messages
  Clock::duration write_limit = std::chrono::seconds(10);  // one message to the viewer
  SubscriptionTimings subscription;
};

boost::asio::awaitable<void> run_viewer_session(std::shared_ptr<ViewerWebSocket> ws, std::shared_ptr<StreamHub> hub,
                                                ViewerTimings timings);

}  // namespace zx::stream
