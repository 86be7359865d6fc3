// The hub link: one WebSocket connection to the hub at a time, with its writer, and the
// supervisor that reconnects with a growing back-off and keeps the link status.
#pragma once

#include "bridge/src/pairing.hpp"
#include "bridge/src/service.hpp"
#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zx::bridge {

enum class HubConnectionEnd { stopped, rejected, closed };

void set_hub_link_status(BridgeService& service, std::string_view state, std::optional<std::string> error);

// One life of the link; a failure text only when it never got past its hello.
boost::asio::awaitable<std::expected<HubConnectionEnd, std::string>> run_hub_connection(
    std::shared_ptr<BridgeService> service, const Pairing& pairing, const CancelToken& link);

// The supervisor task: runs connections until the link token is cancelled or the hub
// rejects the pairing.
boost::asio::awaitable<void> run_hub_link(std::shared_ptr<BridgeService> service, Pairing pairing, CancelToken link);

}  // namespace zx::bridge
