// The page's pairing commands: read the bridge status, pair this computer with the hub
// and forget the pairing. Each answers the bridge status as it stands afterwards, so the
// page sees the effect of its action in the same answer.
#pragma once

#include "bridge/src/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zx::app {

inline constexpr std::string_view kPairingRefused = "Mã ghép hoặc địa chỉ nối không hợp lệ";

using JsonAnswer = std::expected<boost::json::value, std::string>;

// The bridge status as the page reads it; never fails.
boost::json::value bridge_status(const bridge::BridgeService& service);

boost::asio::awaitable<JsonAnswer> bridge_pair(std::shared_ptr<bridge::BridgeHandle> desk, std::string token,
                                               std::string join_url);

boost::asio::awaitable<JsonAnswer> bridge_unpair(std::shared_ptr<bridge::BridgeHandle> desk);

}  // namespace zx::app
