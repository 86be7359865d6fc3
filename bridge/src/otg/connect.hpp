// Asking the adb server to connect a phone's network endpoint ("host:connect:"), and
// wording its answers for the page.
#pragma once

#include "common/cancel.hpp"
#include "device/adb.hpp"
#include "device/scheduler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zx::bridge {

inline constexpr std::string_view kStoppedText = "Đã dừng.";

// The client of every network operation: the registry's adb server, small replies, 15 s.
device::AdbClient network_adb_client(const device::AdbClient& registry_client);

bool is_connect_success_reply(std::string_view reply, std::string_view endpoint);
std::string connect_reply_error(std::string_view reply);

// Success, or the text for the page.
boost::asio::awaitable<std::expected<void, std::string>> adb_connect(device::AdbClient client, std::string endpoint,
                                                                     const CancelToken& cancel);

struct ConnectResult {
  std::string endpoint;
  std::expected<void, std::string> outcome;
};

// One connect under the endpoint's device permit.
boost::asio::awaitable<ConnectResult> connect_endpoint_task(boost::asio::ip::tcp::endpoint address,
                                                            device::AdbClient client, CancelToken cancel,
                                                            std::shared_ptr<device::DeviceScheduler> scheduler);

}  // namespace zx::bridge
