/*
 * Keeps the registry of phones the adb server has listed, and refreshes it. A discovery lists
 * devices, keeps the complete records of unchanged phones and probes the rest in chunks of
 * parallel coroutines. It then replaces the whole map in one step under the write lock, so
 * readers, who copy under the shared lock, never see a half-built map. Discoveries are serialised
 * by holding the single permit of last_refresh_lock_, which also guards the cache stamp.
 * Cancellation tokens all descend from one root, and shell commands run only while a device permit
 * from the scheduler is held.
 */
#include "device/devices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

namespace zx::device {

namespace asio = boost::asio;

namespace {

// Up to 16 probes per parallel group: 40 phones to probe run as groups of 16, 16 and 8, one after
// another.
constexpr std::size_t kProbeChunk = 16;
// Scheduler bounds: 48 operations at once and 256 more waiting, so a 305th concurrent request is
// refused.
constexpr std::size_t kConcurrency = 48;
constexpr std::size_t kQueue = 256;

using DeviceList = std::vector<boost::json::object>;

// A JSON integer may be stored as signed or unsigned 64-bit; either kind must exceed zero, and a
// double never counts.
bool is_positive_integer(const boost::json::value* value) {
  if (!value) return false;
  if (value->is_uint64()) return value->get_uint64() > 0;
  return value->is_int64() && value->get_int64() > 0;
}

// The caller may run on a strand of its own; probes get strands over the bare
// io_context so that they spread over its threads.
asio::any_io_executor probe_base_executor(const asio::any_io_executor& ex) {
  // Unwraps strands down to the executor beneath them; any other executor kind passes through
  // unchanged.
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return probe_base_executor(strand->get_inner_executor());
  return ex;
}

// Rethrowing is the only way to read the message inside an exception_ptr.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("device probe failed: ") + e.what();
  } catch (...) {
    return "device probe failed";
  }
}

// The first failed probe aborts the rest of its chunk.
struct AbortOnFailure {
  // A thrown exception and a returned scheduler refusal both stop the group; terminal cancellation
  // goes to every probe not yet finished.
  asio::cancellation_type_t operator()(const std::exception_ptr& failure, const ProbeResult& result) const {
    return failure || !result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

using ProbeOperation = decltype(asio::co_spawn(std::declval<asio::strand<asio::any_io_executor>>(),
                                               std::declval<asio::awaitable<ProbeResult>>(), asio::deferred));

}  // namespace

std::optional<std::uint64_t> device_index(const boost::json::object& info) {
  const auto* index = info.if_contains("index");
  if (!index) return std::nullopt;
  if (index->is_uint64()) return index->get_uint64();
  // A negative or non-integer index counts as none.
  if (index->is_int64() && index->get_int64() >= 0) return static_cast<std::uint64_t>(index->get_int64());
  return std::nullopt;
}

std::uint64_t next_device_index(const std::map<std::string, boost::json::object>& devices) {
  // Numbering starts at 1; with indexes 1 and 4 known the next is 5, whatever gaps lie between.
  std::uint64_t next = 1;
  for (const auto& [serial, info] : devices) {
    if (const auto index = device_index(info)) next = std::max(next, *index + 1);
  }
  return next;
}

void sort_by_index(std::vector<boost::json::object>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    // Records without an index sort first, as index 0.
    return device_index(a).value_or(0) < device_index(b).value_or(0);
  });
}

bool can_reuse_device_info(const AdbDeviceEntry& entry, const boost::json::object& previous) {
  // Reuse needs every test to pass: listing and record both say "device", the transport id is the
  // same string or absent on both sides, identity was verified, and width and height are known. A
  // phone listed under transport id "8" whose record holds "7" is probed again.
  if (entry.state != "device") return false;
  const auto* type = previous.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "device") return false;
  const auto listed = entry.properties.find("transport_id");
  const auto* transport = previous.if_contains("_adbTransportId");
  // A stored transport id that is not a string is treated as absent.
  if (transport && transport->is_string()) {
    if (listed == entry.properties.end() || transport->get_string() != listed->second) return false;
  } else if (listed != entry.properties.end()) {
    return false;
  }
  const auto* verified = previous.if_contains("identityVerified");
  if (!verified || !verified->is_bool() || !verified->get_bool()) return false;
  return is_positive_integer(previous.if_contains("width")) && is_positive_integer(previous.if_contains("height"));
}

DeviceRegistry::DeviceRegistry(AdbClient adb, RegistryOptions options)
    : scheduler_(create_device_scheduler(kConcurrency, kQueue)), adb_(std::move(adb)), options_(options) {}

std::shared_ptr<DeviceRegistry> create_device_registry(AdbClient adb, RegistryOptions options) {
  return std::make_shared<DeviceRegistry>(std::move(adb), options);
}

CancelToken DeviceRegistry::issue_cancel_token() const {
  std::shared_lock lock(cancel_mutex_);
  // Each token is a child of the root, so cancelling the root reaches every operation that was
  // handed one.
  return cancel_.child();
}

CancelToken DeviceRegistry::root_token() const {
  std::shared_lock lock(cancel_mutex_);
  return cancel_;
}

DeviceList DeviceRegistry::snapshot_devices() const {
  DeviceList list;
  {
    std::shared_lock lock(devices_mutex_);
    list.reserve(devices_.size());
    // Copies are made under the shared lock and sorted after it is released, so writers wait only
    // for the copying.
    for (const auto& [serial, info] : devices_) list.push_back(info);
  }
  sort_by_index(list);
  return list;
}

asio::awaitable<void> DeviceRegistry::invalidate_device_cache() {
  // Keeps the registry alive across the suspension.
  auto self = shared_from_this();
  // Waiting for the permit means waiting out any running discovery; the permit is released when
  // this coroutine ends.
  auto held = co_await last_refresh_lock_.async_acquire(asio::use_awaitable);
  last_refresh_.reset();
}

asio::awaitable<std::expected<DeviceList, std::string>> DeviceRegistry::refresh_devices(bool force) {
  auto self = shared_from_this();

  // Holding this permit is what serialises discoveries.
  std::optional<SemaphorePermit> held;
  // A forced refresh skips this attempt and always waits for the permit below.
  if (!force) held = last_refresh_lock_.try_acquire();
  if (!held) {
    bool known = false;
    {
      std::shared_lock lock(devices_mutex_);
      known = !devices_.empty();
    }
    // A discovery is running: its callers would rather have the current list than wait.
    if (!force && known) co_return snapshot_devices();
    // Reached by a forced call, or by one with no known phones to answer from; after the wait, the
    // cache check below sees the stamp of the discovery it waited on.
    held = co_await last_refresh_lock_.async_acquire(asio::use_awaitable);
  }
  if (!force && last_refresh_) {
    const auto now = Clock::now();
    // A stamp later than now also counts as fresh; with a 3-second period, a call 2 seconds after
    // the last discovery gets the snapshot.
    if (*last_refresh_ > now || now - *last_refresh_ < options_.cache_period) co_return snapshot_devices();
  }

  const CancelToken token = issue_cancel_token();
  auto listed = co_await list_adb_devices(adb_, token);
  if (!listed) co_return std::unexpected(format_adb_error(listed.error()));

  std::map<std::string, boost::json::object> previous;
  {
    std::shared_lock lock(devices_mutex_);
    // Probes work from this copy, so no lock is held across any suspension.
    previous = devices_;
  }
  std::uint64_t next_index = next_device_index(previous);

  const auto base = probe_base_executor(co_await asio::this_coro::executor);
  std::map<std::string, boost::json::object> found;
  for (std::size_t start = 0; start < listed->size(); start += kProbeChunk) {
    const std::size_t end = std::min(listed->size(), start + kProbeChunk);
    // One strand for the whole chunk: the group's first failure cancels the other probes
    // from the failing probe's context, and cancellation slots are not thread-safe, so
    // probes on strands of their own could be cancelled while they run (a use-after-free
    // seen under load). The probes still overlap while they wait on the phones.
    const auto chunk_strand = asio::make_strand(base);
    std::vector<ProbeOperation> probes;
    for (std::size_t i = start; i < end; ++i) {
      const AdbDeviceEntry& entry = (*listed)[i];
      std::optional<boost::json::object> before;
      if (const auto it = previous.find(entry.serial); it != previous.end()) before = it->second;
      // A reused record goes straight into the result with the new state word and is never probed.
      if (!force && before && can_reuse_device_info(entry, *before)) {
        (*before)["type"] = entry.state;
        found.insert_or_assign(entry.serial, std::move(*before));
        continue;
      }
      std::uint64_t index = 0;
      // A known phone keeps its number and a new one takes the next free one: with records
      // numbered 1 and 2, two new phones get 3 and 4 in listing order.
      if (const auto kept = before ? device_index(*before) : std::nullopt) {
        index = *kept;
      } else {
        index = next_index++;
      }
      probes.push_back(asio::co_spawn(
          chunk_strand,
          probe_device(adb_, entry, std::move(before), scheduler_, token, index, options_.probe), asio::deferred));
    }
    // A chunk made only of reused records needs no group.
    if (probes.empty()) continue;

    auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                          .async_wait(AbortOnFailure{}, asio::use_awaitable);
    // Results are read in completion order; the first failure returns an error and drops every
    // record found so far, so devices_ and the cache stamp stay as they were.
    for (const std::size_t i : order) {
      if (failures[i]) co_return std::unexpected(describe_failure(failures[i]));
      if (!results[i]) co_return std::unexpected(std::move(results[i].error()));
      // The probe's own returned serial keys the result.
      found.insert_or_assign(std::move(results[i]->first), std::move(results[i]->second));
    }
  }

  // A cancelled discovery commits nothing, even when every probe returned.
  if (token.cancelled()) co_return std::unexpected(std::string("Device discovery cancelled"));

  // Phones that left the listing stay known, so one that comes back keeps its number.
  for (auto& [serial, info] : previous) {
    if (found.contains(serial)) continue;
    info["type"] = "offline";
    found.emplace(serial, std::move(info));
  }
  {
    std::unique_lock lock(devices_mutex_);
    devices_ = std::move(found);
  }
  // Written while the permit is still held, so no other discovery reads or writes the stamp
  // meanwhile.
  last_refresh_ = Clock::now();
  co_return snapshot_devices();
}

asio::awaitable<std::expected<std::string, std::string>> DeviceRegistry::run_device_shell(std::string device_id,
                                                                                         std::string command) {
  auto self = shared_from_this();
  const CancelToken token = issue_cancel_token();
  // The permit lives until the coroutine returns, so the shell command is the device's only
  // operation and counts against the concurrency bound.
  auto permit = co_await acquire_device_permit(scheduler_, device_id, token);
  if (!permit) co_return std::unexpected(format_scheduler_error(permit.error()));
  // The id is moved only after the permit call has taken its own copy.
  auto output = co_await run_adb_shell(adb_, std::move(device_id), std::move(command), token);
  if (!output) co_return std::unexpected(format_adb_error(output.error()));
  co_return std::move(*output);
}

}  // namespace zx::device
