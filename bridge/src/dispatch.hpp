// Answers the hub's requests: one task per request, one reply per request.
#pragma once

#include "bridge/src/protocol.hpp"
#include "bridge/src/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

namespace zx::bridge {

boost::asio::awaitable<boost::json::object> handle_hub_request(std::shared_ptr<BridgeService> service,
                                                               std::string_view id, std::string_view method,
                                                               const boost::json::value& params);

// Task body: answers the request and queues the reply; a closed queue drops it.
boost::asio::awaitable<void> run_hub_request_task(HubRequest request, std::shared_ptr<BridgeService> service,
                                                  HubSender sender);

}  // namespace zx::bridge
