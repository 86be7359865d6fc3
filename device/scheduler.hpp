// Admission and ordering of all work done on phones: one operation per device id at a
// time, a bound on how many run at once, and a bound on how many may be admitted
// (running or waiting) before newcomers are refused outright.
#pragma once

#include "common/cancel.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zx::device {

enum class SchedulerError { QueueFull, Cancelled, EmptyDeviceId };

std::string format_scheduler_error(SchedulerError error);

// The single permit of one device's gate. Holding it keeps the gate alive, which is
// what keeps the gate's map entry from being pruned while the device is busy.
struct GatePermit {
  // Declared before `permit` so that the permit is given back before the gate is let go.
  std::shared_ptr<Semaphore> gate;
  SemaphorePermit permit;
};

// Held for the whole of one operation on a device; dropping it is the only release.
struct DevicePermit {
  // Members are destroyed in reverse order of declaration, so this order releases the
  // run permit first, then the device's gate, then the admission permit: a waiter on the
  // same device never finds its gate free while its predecessor still counts as running.
  SemaphorePermit admission;
  GatePermit gate;
  SemaphorePermit run;
};

// Keyed hash of device ids, so that ids chosen by others cannot be made to collide.
class DeviceIdHash {
 public:
  DeviceIdHash();
  std::size_t operator()(std::string_view id) const noexcept;

 private:
  std::array<std::uint64_t, 2> key_;
};

class DeviceScheduler {
 public:
  DeviceScheduler(std::size_t concurrency, std::size_t capacity);

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t concurrency() const noexcept { return concurrency_; }

  // Map entries, dead ones included, and gates still alive; for tests.
  [[nodiscard]] std::size_t gate_entries() const;
  [[nodiscard]] std::size_t live_gates() const;

 private:
  friend boost::asio::awaitable<std::expected<DevicePermit, SchedulerError>> acquire_device_permit(
      std::shared_ptr<DeviceScheduler> scheduler, std::string device_id, const CancelToken& cancel);

  Semaphore admission_;
  Semaphore run_;
  mutable std::mutex gates_mutex_;  // guards `gates_`
  std::unordered_map<std::string, std::weak_ptr<Semaphore>, DeviceIdHash> gates_;
  std::size_t capacity_;
  std::size_t concurrency_;
};

// Ends the program when `concurrency` is 0 or `concurrency + queue` overflows.
std::shared_ptr<DeviceScheduler> create_device_scheduler(std::size_t concurrency, std::size_t queue);

// The device id is judged blank after trimming, but gates are keyed by the id exactly as
// given. `cancel` must outlive the returned operation.
boost::asio::awaitable<std::expected<DevicePermit, SchedulerError>> acquire_device_permit(
    std::shared_ptr<DeviceScheduler> scheduler, std::string device_id, const CancelToken& cancel);

}  // namespace zx::device
