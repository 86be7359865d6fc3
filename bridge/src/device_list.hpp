// The bridge's own list of phones, derived from the registry's device records, and the
// task that refreshes it periodically.
#pragma once

#include "bridge/src/service.hpp"
#include "common/cancel.hpp"
#include "common/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace zx::bridge {

std::optional<BridgeDevice> device_from_json(const boost::json::object& info);

// `known_serials`: network transport -> serial, filled from verified network phones.
DeviceList merge_discovered_devices(std::span<const boost::json::object> infos,
                                    std::unordered_map<std::string, std::string>& known_serials);

boost::asio::awaitable<void> run_device_refresh(std::shared_ptr<BridgeService> service,
                                                WatchSender<DeviceList> sender, CancelToken cancel);

// The answer to the page and the hub when the phone is not (or no longer) attached.
inline constexpr std::string_view kDeviceGone = "Máy không còn cắm vào máy tính này.";

std::optional<std::string> find_online_device_transport(const BridgeService& service, std::string_view serial);

DeviceList clone_bridge_devices(const WatchReceiver<DeviceList>& devices);

// The device list as the stream server's bench route answers it.
using DeviceListFn = std::function<boost::json::value()>;
boost::json::value devices_json(const WatchReceiver<DeviceList>& devices);

}  // namespace zx::bridge
