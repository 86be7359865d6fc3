/*
 * Builds the network-device list the page shows, from adb's device records and the remembered
 * endpoints, and writes the network status as compact JSON. build_net_devices turns each record
 * whose transport parses as an endpoint into a NetDevice through net_device_from_record. It then
 * adds a waiting entry for each remembered endpoint adb does not list, and sorts the result by
 * address. fill_net_status_devices feeds it the records of a non-forced registry refresh. The
 * write_* functions emit a fixed set of keys, with JSON null where an optional text is absent.
 */
#include "bridge/src/otg/net_status.hpp"

#include "bridge/src/device_list.hpp"
#include "bridge/src/service.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace zx::bridge {

namespace json = boost::json;

std::optional<NetDevice> net_device_from_record(const BridgeDevice& device, std::span<const BridgeDevice> all,
                                                std::span<const std::string> remembered) {
  // Only records whose transport parses as an endpoint count as network devices; any other record
  // yields nothing here.
  if (!parse_endpoint(device.transport)) return std::nullopt;
  NetDevice out;
  out.endpoint = device.transport;
  out.state = device.state;
  out.model = device.model;
  // Every connection value other than exactly "otg", including an empty one, is reported as
  // "wifi".
  out.connection = device.connection == "otg" ? "otg" : "wifi";
  // also_usb is set when any record with the same serial is in state "device" over a transport
  // with no ':' in it.
  out.also_usb = std::ranges::any_of(all, [&](const BridgeDevice& other) {
    return other.serial == device.serial && other.state == "device" &&
           other.transport.find(':') == std::string::npos;
  });
  out.remembered = std::ranges::find(remembered, device.transport) != remembered.end();
  return out;
}

std::vector<NetDevice> build_net_devices(std::span<const BridgeDevice> devices, std::span<const std::string> remembered) {
  std::vector<NetDevice> out;
  for (const BridgeDevice& device : devices) {
    if (auto net = net_device_from_record(device, devices, remembered)) out.push_back(std::move(*net));
  }
  for (const std::string& endpoint : remembered) {
    // Skips endpoints adb already lists. A remembered endpoint stored twice still gets one waiting
    // entry, because its first entry matches on the second pass.
    if (std::ranges::any_of(out, [&](const NetDevice& d) { return d.endpoint == endpoint; })) continue;
    // Fields in order: endpoint, state "waiting", empty model and connection, also_usb false,
    // remembered true.
    out.push_back(NetDevice{endpoint, "waiting", "", "", false, true});
  }
  // The sort is stable, so endpoints that compare equal keep their insertion order, with adb's
  // records ahead of the waiting entries.
  std::ranges::stable_sort(out, [](const NetDevice& a, const NetDevice& b) {
    return compare_endpoints_by_address(a.endpoint, b.endpoint);
  });
  return out;
}

boost::asio::awaitable<NetStatus> fill_net_status_devices(NetStatus status, std::shared_ptr<BridgeService> service) {
  DeviceList devices;
  auto refreshed = co_await service->registry->refresh_devices(false);
  if (refreshed) {
    for (const auto& info : *refreshed) {
      // Records that device_from_json rejects are dropped silently rather than failing the status.
      if (auto device = device_from_json(info)) devices.push_back(std::move(*device));
    }
  }
  status.devices = build_net_devices(devices, status.remembered);
  co_return status;
}

json::array write_scan_connected_field(const ScanProgress& progress) {
  json::array out;
  for (const auto& endpoint : progress.connected) out.emplace_back(endpoint);
  return out;
}

json::array write_scan_failed_field(const ScanProgress& progress) {
  json::array out;
  for (const auto& failure : progress.failed) {
    json::object entry;
    entry["endpoint"] = failure.endpoint;
    entry["error"] = failure.error;
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::object write_scan_progress_json(const ScanProgress& progress) {
  json::object out;
  out["running"] = progress.running;
  out["total"] = progress.total;
  out["scanned"] = progress.scanned;
  out["open"] = progress.open;
  out["skipped"] = progress.skipped;
  out["connected"] = write_scan_connected_field(progress);
  out["failed"] = write_scan_failed_field(progress);
  out["cancelled"] = progress.cancelled;
  // The key is always written, as null when there is no error, so readers can rely on its
  // presence.
  out["error"] = progress.error ? json::value(*progress.error) : json::value(nullptr);
  return out;
}

json::object write_net_status_json(const NetStatus& status) {
  json::object out;
  json::array ranges;
  for (const auto& range : status.ranges) ranges.emplace_back(ip_range_json(range));
  out["ranges"] = std::move(ranges);
  json::array remembered;
  for (const auto& endpoint : status.remembered) remembered.emplace_back(endpoint);
  out["remembered"] = std::move(remembered);
  out["scan"] = write_scan_progress_json(status.scan);
  json::array devices;
  for (const auto& device : status.devices) {
    json::object entry;
    entry["endpoint"] = device.endpoint;
    entry["state"] = device.state;
    entry["model"] = device.model;
    entry["connection"] = device.connection;
    entry["also_usb"] = device.also_usb;
    entry["remembered"] = device.remembered;
    devices.emplace_back(std::move(entry));
  }
  out["devices"] = std::move(devices);
  return out;
}

}  // namespace zx::bridge
