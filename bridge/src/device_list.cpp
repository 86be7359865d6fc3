#include "bridge/src/device_list.hpp"

#include "bridge/src/adb_server.hpp"
#include "bridge/src/otg_addresses.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

namespace zx::bridge {

namespace asio = boost::asio;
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

// Ticks every `period`; a tick taken late is followed by the next one a full period
// later, so slow passes never cause a burst of catch-up ticks.
class PeriodicTicker {
 public:
  PeriodicTicker(asio::any_io_executor ex, std::chrono::nanoseconds period)
      : timer_(std::move(ex)), period_(std::chrono::duration_cast<Clock::duration>(period)), next_(Clock::now()) {}

  // False when `cancel` was cancelled first.
  asio::awaitable<bool> tick(const CancelToken& cancel) {
    timer_.expires_at(next_);
    auto fired = co_await run_guarded(wait(), &cancel, Deadline::max());
    if (!fired) co_return false;
    const auto now = Clock::now();
    next_ = now > next_ ? now + period_ : next_ + period_;
    co_return true;
  }

 private:
  asio::awaitable<bool> wait() {
    co_await timer_.async_wait(asio::use_awaitable);
    co_return true;
  }

  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

void set_adb_error(BridgeService& service, std::optional<std::string> error) {
  std::unique_lock lock(service.adb_error_lock);
  service.adb_error = std::move(error);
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

asio::awaitable<void> run_device_refresh(std::shared_ptr<BridgeService> service, WatchSender<DeviceList> sender,
                                         CancelToken cancel) {
  const auto& config = service->config;
  if (config.refresh_period <= std::chrono::nanoseconds::zero()) {
    std::fputs("[zorvadex-bridge] refresh_period must not be zero\n", stderr);
    std::terminate();
  }
  PeriodicTicker ticker(co_await asio::this_coro::executor, config.refresh_period);
  auto last_restart = Clock::now();
  // Why the adb server could not be started (no adb found, or why it failed): while the
  // server stays unreachable this is what tells the user what to install or mend.
  std::optional<std::string> start_failure;
  {
    std::shared_lock lock(service->adb_error_lock);
    start_failure = service->adb_error;
  }
  std::unordered_map<std::string, std::string> known_serials;

  while (co_await ticker.tick(cancel)) {
    auto listed = co_await service->registry->refresh_devices(false);
    if (listed) {
      set_adb_error(*service, std::nullopt);
      start_failure.reset();
      DeviceList fresh = merge_discovered_devices(*listed, known_serials);
      sender.send_if_modified([&](DeviceList& stored) {
        if (stored == fresh) return false;
        stored = std::move(fresh);
        return true;
      });
      continue;
    }
    std::string unreachable = "adb server: " + listed.error();
    set_adb_error(*service, start_failure ? *start_failure + "; " + unreachable : unreachable);
    if (!config.manage_adb_server) continue;
    const auto now = Clock::now();
    // A clock that went backwards counts as no time passed.
    const auto since = now > last_restart ? now - last_restart : Clock::duration::zero();
    if (since <= config.timings.adb_restart_interval) continue;
    last_restart = now;
    auto started = co_await ensure_adb_server(config.adb_server, config.adb_path);
    start_failure = started ? std::nullopt : std::optional<std::string>(std::move(started.error()));
  }
}

std::optional<std::string> find_online_device_transport(const BridgeService& service, std::string_view serial) {
  const DeviceList devices = service.devices.borrow();
  for (const auto& device : devices)
    if (device.serial == serial && device.state == "device") return device.transport;
  return std::nullopt;
}

DeviceList clone_bridge_devices(const WatchReceiver<DeviceList>& devices) { return devices.borrow(); }

json::value devices_json(const WatchReceiver<DeviceList>& devices) {
  try {
    const DeviceList list = devices.borrow();
    json::array out;
    out.reserve(list.size());
    for (const auto& device : list) out.emplace_back(bridge_device_json(device));
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace zx::bridge
