/*
 * Grants device permits: a caller passes a non-waiting admission bound, then waits on the gate of
 * its device id, then on the shared run bound, in that order. Gates live in a map of weak pointers
 * hashed with a per-object key, so a gate stays alive only while a permit or a waiter holds it.
 * Dead entries are pruned on the next acquisition.
 */
#include "device/scheduler.hpp"

#include "common/random.hpp"
#include "common/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zx::device {

namespace {

// Used for configuration errors that leave no usable scheduler.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "[zorvadex] %s\n", message);
  std::abort();
}

// Called only with counts from 13 to 32; a count of 0 would shift by 64, which C++ leaves
// undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3.
std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, std::string_view data) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Little-endian load of up to 8 bytes; the missing high bytes stay zero.
  auto load = [](const char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return m;
  };
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load(data.data() + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word puts the length's low byte on top of the 0 to 7 leftover bytes: an 11-byte id
  // has one whole block and a last word of (11 << 56) plus three data bytes; an empty id gives a
  // last word of 0.
  const std::uint64_t last = (std::uint64_t(data.size()) << 56) | load(data.data() + whole, data.size() - whole);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::string format_scheduler_error(SchedulerError error) {
  switch (error) {
    case SchedulerError::QueueFull: return "queue is full";
    case SchedulerError::Cancelled: return "operation cancelled";
    case SchedulerError::EmptyDeviceId: return "device id must not be empty";
  }
  // Reached only by a value outside the three enumerators.
  return "operation cancelled";
}

DeviceIdHash::DeviceIdHash() {
  // The key is drawn once per hash object, so bucket placement differs between objects and runs;
  // memcpy turns the bytes into the two key words.
  std::array<unsigned char, sizeof key_> bytes;
  random_bytes(bytes);
  std::memcpy(key_.data(), bytes.data(), sizeof key_);
}

std::size_t DeviceIdHash::operator()(std::string_view id) const noexcept {
  // Where size_t is 32 bits, the 64-bit hash is truncated.
  return static_cast<std::size_t>(siphash(key_, id));
}

DeviceScheduler::DeviceScheduler(std::size_t concurrency, std::size_t capacity)
    : admission_(capacity), run_(concurrency), capacity_(capacity), concurrency_(concurrency) {}

std::size_t DeviceScheduler::gate_entries() const {
  std::lock_guard lock(gates_mutex_);
  return gates_.size();
}

std::size_t DeviceScheduler::live_gates() const {
  std::lock_guard lock(gates_mutex_);
  std::size_t live = 0;
  // An expired entry stays counted by gate_entries until the next acquire_device_permit prunes it.
  for (const auto& [id, gate] : gates_) live += gate.expired() ? 0 : 1;
  return live;
}

std::shared_ptr<DeviceScheduler> create_device_scheduler(std::size_t concurrency, std::size_t queue) {
  if (concurrency == 0) fatal("concurrency must be positive");
  // Capacity is concurrency plus queue: 48 and 256 give 304 admission slots.
  if (queue > std::numeric_limits<std::size_t>::max() - concurrency) fatal("capacity overflow");
  return std::make_shared<DeviceScheduler>(concurrency, concurrency + queue);
}

boost::asio::awaitable<std::expected<DevicePermit, SchedulerError>> acquire_device_permit(
    std::shared_ptr<DeviceScheduler> scheduler, std::string device_id, const CancelToken& cancel) {
  if (trim_ws(device_id).empty()) co_return std::unexpected(SchedulerError::EmptyDeviceId);
  if (cancel.cancelled()) co_return std::unexpected(SchedulerError::Cancelled);
  // Admission never waits: once capacity callers hold or await permits, the next one is refused at
  // once.
  auto admission = scheduler->admission_.try_acquire();
  if (!admission) co_return std::unexpected(SchedulerError::QueueFull);

  std::shared_ptr<Semaphore> gate;
  {
    std::lock_guard lock(scheduler->gates_mutex_);
    // Pruning under the same lock bounds the map by the gates still in use.
    std::erase_if(scheduler->gates_, [](const auto& entry) { return entry.second.expired(); });
    // An entry whose gate has died is replaced, so two callers with one id share a live gate.
    if (auto found = scheduler->gates_.find(device_id); found != scheduler->gates_.end()) gate = found->second.lock();
    if (!gate) {
      gate = std::make_shared<Semaphore>(1);
      scheduler->gates_.insert_or_assign(device_id, gate);
    }
  }

  // Both waits look at the token first, so a cancelled caller never leaves with a permit.
  auto gate_permit = co_await gate->acquire(cancel);
  if (!gate_permit) co_return std::unexpected(SchedulerError::Cancelled);
  GatePermit held_gate{std::move(gate), std::move(*gate_permit)};
  auto run = co_await scheduler->run_.acquire(cancel);
  if (!run) co_return std::unexpected(SchedulerError::Cancelled);
  co_return DevicePermit{std::move(*admission), std::move(held_gate), std::move(*run)};
}

}  // namespace zx::device
