#include "bridge/src/device_list.hpp"

#include "bridge/src/adb_server.hpp"
#include "bridge/src/otg/addresses.hpp"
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
