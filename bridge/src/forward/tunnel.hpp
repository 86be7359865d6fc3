// The hub join tunnel: a phone's WebSocket to the hub, carried through the forward port
// so that the phone's runner events go to the runner relay and the hub's runner
// messages for the phone come back from it.
#pragma once

#include "bridge/src/forward/heads.hpp"
#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace zx::bridge {

class RunnerRelay;

struct TunnelLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(15);  // resolve, connect and upgrade
  // Messages waiting to be written to the phone. A phone that stops reading ends its
  // tunnel once this many wait, instead of holding the others up or growing memory.
  std::size_t phone_queue = 256;
  // Each message written to the phone. A phone that takes nothing for this long has
  // stopped reading: the tunnel ends without waiting for it, and no close is offered to
  // it, since nothing more can be written to it.
  std::chrono::nanoseconds phone_write = std::chrono::seconds(10);
};

// Owns `phone` (its request head still unread in the socket) and closes it on return.
boost::asio::awaitable<void> tunnel_hub_join(boost::asio::ip::tcp::socket phone, std::string hub,
                                             HttpRequestHead head, std::string phone_id,
                                             std::shared_ptr<RunnerRelay> relay, CancelToken cancel,
                                             TunnelLimits limits = {});

}  // namespace zx::bridge
