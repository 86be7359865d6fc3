// The page's six network-phone commands: status, saved ranges, LAN scan and its cancel,
// the switch of USB phones to network adb, and forgetting a remembered endpoint.
#pragma once

#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/service.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zx::app {

inline constexpr std::string_view kForgetRefusal = "Chỉ ngắt được máy nối qua mạng nội bộ (IP:cổng)";

// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// The `ranges` argument: a list of ranges, each all four keys; the shell's texts otherwise.
std::expected<std::vector<bridge::IpRange>, std::string> read_ip_ranges_arg(const shell::InvokeArgs& args,
                                                                            std::string_view command);

using NetAnswer = std::expected<boost::json::value, std::string>;

boost::asio::awaitable<NetAnswer> bridge_net_status(std::shared_ptr<bridge::BridgeHandle> desk);
boost::asio::awaitable<NetAnswer> bridge_net_ranges(std::shared_ptr<bridge::BridgeHandle> desk,
                                                    std::vector<bridge::IpRange> ranges);
boost::asio::awaitable<NetAnswer> bridge_net_scan(std::shared_ptr<bridge::BridgeHandle> desk,
                                                  std::vector<bridge::IpRange> ranges);
boost::asio::awaitable<NetAnswer> bridge_net_cancel(std::shared_ptr<bridge::BridgeHandle> desk);
boost::asio::awaitable<NetAnswer> bridge_net_tcpip(std::shared_ptr<bridge::BridgeHandle> desk,
                                                   std::vector<std::string> transports, std::uint16_t port,
                                                   bool connect);
boost::asio::awaitable<NetAnswer> bridge_net_forget(std::shared_ptr<bridge::BridgeHandle> desk, std::string endpoint);

// The command bodies as the invoke table runs them: state, arguments, then the work.
boost::asio::awaitable<shell::Answer> run_net_command(shell::Shell& shell, std::string command, shell::InvokeArgs args);

}  // namespace zx::app
