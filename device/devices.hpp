// The device registry: the one record of every phone the adb server has shown, device
// discovery with its short-lived cache, the root of the cancellation tokens of adb
// operations, and shell commands run under the device scheduler.
#pragma once

#include "common/cancel.hpp"
#include "common/guard.hpp"
#include "common/semaphore.hpp"
#include "device/adb.hpp"
#include "device/device_probe.hpp"
#include "device/scheduler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zx::device {

struct RegistryOptions {
  // A discovery that ended less than this long ago is answered from memory.
  std::chrono::steady_clock::duration cache_period = std::chrono::seconds(3);
  ProbeOptions probe;
};

class DeviceRegistry : public std::enable_shared_from_this<DeviceRegistry> {
 public:
  DeviceRegistry(AdbClient adb, RegistryOptions options);

  [[nodiscard]] CancelToken issue_cancel_token() const;
  // Sorted by "index" (missing or not a non-negative integer counts as 0), stable over
  // the serial order of the map.
  [[nodiscard]] std::vector<boost::json::object> snapshot_devices() const;
  // Returns only after a running discovery has ended.
  boost::asio::awaitable<void> invalidate_device_cache();
  boost::asio::awaitable<std::expected<std::vector<boost::json::object>, std::string>> refresh_devices(bool force);
  // The shell's output bytes, unchanged.
  boost::asio::awaitable<std::expected<std::string, std::string>> run_device_shell(std::string device_id,
                                                                                   std::string command);

  [[nodiscard]] const std::shared_ptr<DeviceScheduler>& scheduler() const noexcept { return scheduler_; }
  [[nodiscard]] const AdbClient& adb() const noexcept { return adb_; }
  // The root of every token handed out; nothing in the system cancels it but tests.
  [[nodiscard]] CancelToken root_token() const;

 private:
  mutable std::shared_mutex devices_mutex_;  // guards `devices_`
  std::map<std::string, boost::json::object> devices_;
  // The lock over `last_refresh_`; whoever holds its permit may run a discovery.
  Semaphore last_refresh_lock_{1};
  std::optional<Clock::time_point> last_refresh_;
  mutable std::shared_mutex cancel_mutex_;  // guards `cancel_`
  CancelToken cancel_;
  std::shared_ptr<DeviceScheduler> scheduler_;
  AdbClient adb_;
  RegistryOptions options_;
};

std::shared_ptr<DeviceRegistry> create_device_registry(AdbClient adb, RegistryOptions options = {});

// Pure steps of discovery.
// The record's "index" when it is a non-negative integer.
std::optional<std::uint64_t> device_index(const boost::json::object& info);
// One more than the largest index in `devices`; 1 when none has one.
std::uint64_t next_device_index(const std::map<std::string, boost::json::object>& devices);
// Stable: records with equal indexes keep their order; a missing index counts as 0.
void sort_by_index(std::vector<boost::json::object>& devices);
// Whether a listed phone's previous record is complete and current enough to keep
// without probing the phone again.
bool can_reuse_device_info(const AdbDeviceEntry& entry, const boost::json::object& previous);

}  // namespace zx::device
