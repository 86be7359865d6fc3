// The network status the page shows: saved ranges, remembered endpoints, the LAN scan's
// progress and the network devices adb knows now; and their compact JSON.
#pragma once

#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zx::bridge {

struct BridgeService;

struct ScanFailure {
  std::string endpoint;
  std::string error;

  friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
};

struct ScanProgress {
  bool running = false;
  std::uint64_t total = 0;
  std::uint64_t scanned = 0;
  std::uint64_t open = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> connected;
  std::vector<ScanFailure> failed;
  bool cancelled = false;
  std::optional<std::string> error;

  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

struct NetDevice {
  std::string endpoint;
  std::string state;  // device, unauthorized, offline, or waiting for a remembered endpoint adb does not list
  std::string model;
  std::string connection;  // wifi or otg; empty while waiting
  bool also_usb = false;
  bool remembered = false;

  friend bool operator==(const NetDevice&, const NetDevice&) = default;
};

struct NetStatus {
  std::vector<IpRange> ranges;
  std::vector<std::string> remembered;
  ScanProgress scan;
  std::vector<NetDevice> devices;
};

std::optional<NetDevice> net_device_from_record(const BridgeDevice& device, std::span<const BridgeDevice> all,
                                                std::span<const std::string> remembered);
std::vector<NetDevice> build_net_devices(std::span<const BridgeDevice> devices, std::span<const std::string> remembered);
// Replaces the status's devices from a device refresh (not forced); a failed refresh
// leaves only the waiting entries of the remembered endpoints.
boost::asio::awaitable<NetStatus> fill_net_status_devices(NetStatus status, std::shared_ptr<BridgeService> service);

boost::json::array write_scan_connected_field(const ScanProgress& progress);
boost::json::array write_scan_failed_field(const ScanProgress& progress);
boost::json::object write_scan_progress_json(const ScanProgress& progress);
boost::json::object write_net_status_json(const NetStatus& status);

}  // namespace zx::bridge
