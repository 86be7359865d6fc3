// What the bridge keeps of each phone the adb server lists: one record per listed entry,
// then one per phone.
#include "bridge/src/device_list.hpp"

#include "bridge/src/otg/addresses.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <limits>

namespace zx::bridge {

namespace json = boost::json;

namespace {

std::string text_or_empty(const json::object& info, std::string_view key) {
  const auto* value = info.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<std::uint32_t> read_u32(const json::object& info, std::string_view key) {
  const auto* value = info.if_contains(key);
  if (!value) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (const auto* n = value->if_int64()) {
    if (*n >= 0 && static_cast<std::uint64_t>(*n) <= kMax) return static_cast<std::uint32_t>(*n);
    return std::nullopt;
  }
  if (const auto* n = value->if_uint64()) {
    if (*n <= kMax) return static_cast<std::uint32_t>(*n);
    return std::nullopt;
  }
  if (const auto* s = value->if_string()) {
    unsigned out = 0;
    if (parse_u32(trim_ws(std::string_view(*s)), out)) return out;
  }
  return std::nullopt;
}

bool is_network_transport(std::string_view transport) {
  return transport.find(':') != std::string_view::npos || transport.find("._adb") != std::string_view::npos;
}

int state_rank(std::string_view state) {
  if (state == "device") return 0;
  if (state == "unauthorized") return 1;
  return 2;
}

int connection_rank(std::string_view connection) {
  if (connection == "usb") return 0;
  if (connection == "otg") return 1;
  return 2;
}

bool replaces(const BridgeDevice& newcomer, const BridgeDevice& kept) {
  const int a = state_rank(newcomer.state), b = state_rank(kept.state);
  if (a != b) return a < b;
  return connection_rank(newcomer.connection) < connection_rank(kept.connection);
}

}  // namespace

std::optional<BridgeDevice> device_from_json(const json::object& info) {
  const auto* id = info.if_contains("currentDeviceId");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string_view transport = id->get_string();
  if (is_non_lan_endpoint(transport)) return std::nullopt;

  BridgeDevice device;
  device.transport = std::string(transport);
  const auto* serial = info.if_contains("serialNo");
  device.serial = serial && serial->is_string() && !serial->get_string().empty() ? std::string(serial->get_string())
                                                                                 : device.transport;
  const std::string type = text_or_empty(info, "type");
  device.state = type == "device" || type == "unauthorized" ? type : "offline";
  device.model = text_or_empty(info, "model");
  device.android = text_or_empty(info, "release");
  device.sdk = read_u32(info, "sdk");
  device.width = read_u32(info, "width");
  device.height = read_u32(info, "height");
  const std::string connection = text_or_empty(info, "connectionType");
  device.connection = connection == "otg" || connection == "wifi" ? connection : "usb";
  return device;
}

DeviceList merge_discovered_devices(std::span<const json::object> infos,
                                    std::unordered_map<std::string, std::string>& known_serials) {
  DeviceList kept;
  for (const auto& info : infos) {
    auto device = device_from_json(info);
    if (!device) continue;
    const bool network = is_network_transport(device->transport);
    const auto* verified_value = info.if_contains("identityVerified");
    const bool verified = verified_value && verified_value->is_bool() && verified_value->get_bool();
    if (verified) {
      if (network && !is_network_transport(device->serial)) known_serials[device->transport] = device->serial;
    } else if (network) {
      const auto known = known_serials.find(device->transport);
      if (device->state == "device" || known == known_serials.end()) continue;
      device->serial = known->second;
    }
    kept.push_back(std::move(*device));
  }

  DeviceList result;
  result.reserve(kept.size());
  for (auto& device : kept) {
    auto same = std::find_if(result.begin(), result.end(),
                             [&](const BridgeDevice& other) { return other.serial == device.serial; });
    if (same == result.end()) {
      result.push_back(std::move(device));
    } else if (replaces(device, *same)) {
      *same = std::move(device);
    }
  }
  return result;
}

}  // namespace zx::bridge
