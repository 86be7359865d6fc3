/*
 * Keeps remembered network phones connected. A timer loop wakes every period and runs one pass.
 * The pass copies the remembered endpoints, asks the adb server what it lists, probes the unlisted
 * ones on their ports, and connects those that answer in fixed-size chunks. A pass stands aside
 * while the scan holds its permit, needs the watcher permit, and ends quietly with false on any
 * failure or cancellation.
 */
#include "bridge/src/otg/watcher.hpp"

#include "bridge/src/otg/connect.hpp"
#include "bridge/src/otg/scan.hpp"
#include "common/guard.hpp"
#include "common/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

// The cursor moves past every entry it looks at, skipped or returned, so repeated calls walk the
// list once. With {A, B, C} where B is listed and A and C parse, the first call returns A (cursor
// 1), the next skips B and returns C (cursor 3), and a third returns none.
std::optional<tcp::endpoint> next_retry_endpoint(std::span<const std::string> remembered,
                                                 const std::set<std::string, std::less<>>& listed, std::size_t& cursor) {
  while (cursor < remembered.size()) {
    const std::string& text = remembered[cursor++];
    if (listed.contains(text)) continue;
    if (auto endpoint = parse_endpoint(text)) return endpoint;
  }
  return std::nullopt;
}

asio::awaitable<bool> run_network_watch_pass(std::shared_ptr<NetState> state,
                                             std::shared_ptr<device::DeviceRegistry> registry, CancelToken cancel) {
  // Copied under the lock so the saved list is not held across the awaits below.
  std::vector<std::string> remembered;
  {
    std::lock_guard lock(state->saved_lock);
    remembered = state->saved.endpoints;
  }
  if (remembered.empty()) co_return false;
  // The scan connects what it finds; a pass beside it would only double the work.
  if (state->scan_permit.available() == 0) co_return false;
  // When another pass holds the watcher permit, this one gives up at once instead of waiting.
  auto permit = state->watcher_permit.try_acquire();
  if (!permit) co_return false;

  const device::AdbClient client = network_adb_client(registry->adb());
  auto listed = co_await device::list_adb_devices(client, cancel);
  if (!listed) co_return false;
  std::set<std::string, std::less<>> listed_set;
  for (const auto& entry : *listed) listed_set.insert(entry.serial);
  std::vector<tcp::endpoint> retry;
  std::size_t cursor = 0;
  while (auto next = next_retry_endpoint(remembered, listed_set, cursor)) retry.push_back(*next);
  if (retry.empty()) co_return false;

  std::function<void()> no_count;
  auto sweep = co_await probe_addresses(retry, cancel, std::move(no_count));
  if (sweep.error) co_return false;

  bool connected = false;
  // Chunks are awaited whole, one after another; with a chunk of 8, 20 open endpoints go as 8, 8
  // and 4. A cancellation between or after chunks returns false even when earlier chunks
  // connected, and the device cache is then left alone.
  for (std::size_t start = 0; start < sweep.open.size(); start += kConnectChunk) {
    if (cancel.cancelled()) co_return false;
    const std::size_t end = std::min(sweep.open.size(), start + kConnectChunk);
    std::vector<asio::awaitable<ConnectResult>> tasks;
    for (std::size_t i = start; i < end; ++i)
      tasks.push_back(connect_endpoint_task(sweep.open[i], client, cancel, registry->scheduler()));
    auto results = co_await run_task_set(std::move(tasks));
    if (!results || cancel.cancelled()) co_return false;
    for (const auto& result : *results) connected = connected || result.outcome.has_value();
  }
  if (connected) co_await registry->invalidate_device_cache();
  co_return connected;
}

asio::awaitable<void> run_network_watcher(std::chrono::nanoseconds period, std::shared_ptr<NetState> state,
                                          std::shared_ptr<device::DeviceRegistry> registry, CancelToken cancel) {
  // The first tick is now, so the first pass runs at once. With a 20 s period and a pass from 0 to
  // 50 s, the next tick is max(20, 50) = 50 and the one after is 70.
  auto next_tick = Clock::now();
  for (;;) {
    auto ticked = co_await run_guarded(sleep_until(next_tick), &cancel, Clock::time_point::max());
    if (!ticked) co_return;
    (void)co_await run_network_watch_pass(state, registry, cancel);
    // A pass longer than the period is followed by one late tick, not by a burst.
    next_tick = std::max(next_tick + period, Clock::now());
  }
}

}  // namespace zx::bridge
