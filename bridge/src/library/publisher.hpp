// The media index publisher of one hub connection: tells the hub which folders are no
// longer shared, and sends each folder's listing when it changed, on the connection's
// first pass, every period and whenever the page adds or removes a folder.
#pragma once

#include "bridge/src/protocol.hpp"
#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zx::bridge {

struct BridgeService;

boost::asio::awaitable<void> run_media_index_task(std::shared_ptr<BridgeService> service, HubSender sender,
                                                  CancelToken cancel);

}  // namespace zx::bridge
