// The network watcher: every period (the first time at once) it reconnects the
// remembered network phones that the adb server no longer lists and that answer on
// their port. Silent: it reports nothing and remembers nothing new.
#pragma once

#include "bridge/src/otg/net_state.hpp"
#include "common/cancel.hpp"
#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace zx::bridge {

inline constexpr std::chrono::seconds kNetworkWatchPeriod{20};

// The next remembered endpoint from `cursor` on that adb does not list and that parses
// as a socket address.
std::optional<boost::asio::ip::tcp::endpoint> next_retry_endpoint(std::span<const std::string> remembered,
                                                                  const std::set<std::string, std::less<>>& listed,
                                                                  std::size_t& cursor);

// One pass; true when at least one phone was connected.
boost::asio::awaitable<bool> run_network_watch_pass(std::shared_ptr<NetState> state,
                                                    std::shared_ptr<device::DeviceRegistry> registry,
                                                    CancelToken cancel);

boost::asio::awaitable<void> run_network_watcher(std::chrono::nanoseconds period, std::shared_ptr<NetState> state,
                                                 std::shared_ptr<device::DeviceRegistry> registry, CancelToken cancel);

}  // namespace zx::bridge
