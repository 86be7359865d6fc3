// The forward port: phones reach it through adb reverse, and each connection goes on to
// the hub. By default a connection is a raw TCP pipe; while the runner relay is on, the
// port peeks at the request head and serves runner bundles itself and hands the hub
// join WebSocket to the tunnel. At most 64 connections are open at once; a full port
// refuses at once rather than queueing.
#pragma once

#include "bridge/src/forward/bundles.hpp"
#include "common/cancel.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zx::bridge {

class RunnerRelay;

inline constexpr std::size_t kForwardSlots = 64;

// The fixed waits of the port; tests shorten them.
struct ForwardTimings {
  std::chrono::nanoseconds head_wait = std::chrono::seconds(3);         // the whole head look
  std::chrono::nanoseconds head_poll = std::chrono::milliseconds(10);   // between two peeks
  std::chrono::nanoseconds head_read = std::chrono::seconds(3);         // each read of the bundle route
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(15);    // hub resolve and connect
  // After an accept error (often no descriptor left), so that a failing accept does not
  // spin a thread at full speed.
  std::chrono::nanoseconds accept_error_pause = std::chrono::milliseconds(50);
};

// Reads the hub authority (host:port) the phones' traffic goes to; nothing while none is set.
using ForwardTargetReader = std::function<std::optional<std::string>()>;

struct ForwardContext {
  ForwardTargetReader target;
  Semaphore slots{kForwardSlots};
  std::shared_ptr<RunnerRelay> relay;
  std::shared_ptr<BundleCache> bundles;
  ForwardTimings timings;
};

// Runs until `cancel` is cancelled; connections already handed to their tasks go on
// (they watch the same token).
boost::asio::awaitable<void> run_forward_accept_loop(boost::asio::ip::tcp::acceptor listener, CancelToken cancel,
                                                     std::shared_ptr<ForwardContext> context);

}  // namespace zx::bridge
