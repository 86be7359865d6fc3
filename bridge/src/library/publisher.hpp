// The media index publisher of one hub connection: tells the hub which folders are no
// longer shared, and sends each folder's listing when it changed, the first time on each
// connection, every period and whenever the page adds or removes a folder.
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

// The checks of the stored folders, once the bridge has started and then every
// `media_check_period`, with or without a hub connection: a shared folder renamed away
// and made anew at its path is served from the new one after the next pass at the
// latest. Keys that leave the list wait for the publisher as removed ones do.
boost::asio::awaitable<void> run_media_folder_checks(std::shared_ptr<BridgeService> service, CancelToken cancel);

}  // namespace zx::bridge
