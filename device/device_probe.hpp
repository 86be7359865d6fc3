// Probing: turns one line of the device listing into a full device record by asking the
// phone three questions under its scheduler permit, and the parsers of the answers.
#pragma once

#include "common/cancel.hpp"
#include "device/adb.hpp"
#include "device/scheduler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::device {

struct ProbeOptions {
  // How long a probe waits for the phone's permit before settling for the listing.
  std::chrono::steady_clock::duration permit_wait = std::chrono::seconds(3);
  // Limit of each of the three shell commands.
  std::chrono::steady_clock::duration command_limit = std::chrono::seconds(4);
};

using ProbeResult = std::expected<std::pair<std::string, boost::json::object>, std::string>;

// The error is the scheduler's refusal text; every other failure only leaves defaults.
boost::asio::awaitable<ProbeResult> probe_device(AdbClient adb, AdbDeviceEntry entry,
                                                 std::optional<boost::json::object> previous,
                                                 std::shared_ptr<DeviceScheduler> scheduler, CancelToken cancel,
                                                 std::uint64_t index, ProbeOptions options = {});

struct InterfaceAddress {
  std::string name;
  std::string ipv4;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

std::map<std::string, std::string> parse_getprop(std::string_view text);
std::optional<std::pair<std::string, std::string>> parse_getprop_line(std::string_view line);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_wm_size(std::string_view text);
// Ordered by name, then by address.
std::vector<InterfaceAddress> parse_inet_interfaces(std::string_view text);

}  // namespace zx::device
