/*
 * Runs the LAN scan and keeps NetState's progress current for the page. run_lan_scan expands the
 * ranges and takes the single scan permit. It publishes a cancel token that cancel_lan_scan can
 * reach, then resets the progress. Next it lists adb's devices, drops addresses already connected,
 * probes the rest for an open port kProbeChunk at a time, and connects the open ones kConnectChunk
 * at a time, recording each outcome. Endpoints that connected are remembered, and the device cache
 * is invalidated. Every progress change goes through update_progress under progress_lock. The
 * final step always clears the token and the running flag, and turns any failure into either
 * cancelled or an error.
 */
#include "bridge/src/otg/scan.hpp"

#include "bridge/src/otg/connect.hpp"
#include "common/guard.hpp"
#include "common/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<bool> try_connect(tcp::endpoint address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple turns a refused or unreachable connect into an error code instead of an exception.
  // The socket closes when the coroutine returns.
  auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::optional<ProbeResult>> probe_and_count(tcp::endpoint address, std::size_t position,
                                                            CancelToken cancel, std::function<void()> on_probed) {
  auto result = co_await probe_endpoint_task(address, position, cancel);
  // Only probes that finished uncancelled are counted; a null result means the token fired first.
  if (result && !cancel.cancelled() && on_probed) on_probed();
  co_return result;
}

void update_progress(NetState& state, const std::function<void(ScanProgress&)>& change) {
  std::lock_guard lock(state.progress_lock);
  change(state.progress);
}

}  // namespace

asio::awaitable<std::optional<ProbeResult>> probe_endpoint_task(tcp::endpoint address, std::size_t position,
                                                                CancelToken cancel) {
  auto connected = co_await run_guarded(try_connect(address), &cancel, Clock::now() + kProbeLimit);
  // Only cancellation yields nothing. Hitting the kProbeLimit deadline falls through to
  // value_or(false), so the address counts as probed and closed.
  if (!connected && connected.error() == GuardEnd::cancelled) co_return std::nullopt;
  co_return ProbeResult{address, position, connected.value_or(false)};
}

asio::awaitable<ProbeSweep> probe_addresses(const std::vector<tcp::endpoint>& addresses, CancelToken cancel,
                                            std::function<void()> on_probed) {
  ProbeSweep sweep;
  // With 70 addresses the chunks are 0–31, 32–63 and 64–69. Each chunk is awaited whole before the
  // next starts, so at most kProbeChunk probes are in flight.
  for (std::size_t start = 0; start < addresses.size(); start += kProbeChunk) {
    if (cancel.cancelled()) {
      sweep.error = std::string(kStoppedText);
      co_return sweep;
    }
    const std::size_t end = std::min(addresses.size(), start + kProbeChunk);
    std::vector<asio::awaitable<std::optional<ProbeResult>>> tasks;
    // position is the index within the chunk; it only restores address order after the concurrent
    // tasks finish.
    for (std::size_t i = start; i < end; ++i) tasks.push_back(probe_and_count(addresses[i], i - start, cancel, on_probed));
    auto results = co_await run_task_set(std::move(tasks));
    if (!results) {
      sweep.error = std::move(results.error());
      co_return sweep;
    }
    // A cancel that lands during a chunk discards that chunk's open addresses and reports the stop
    // text instead.
    if (cancel.cancelled()) {
      sweep.error = std::string(kStoppedText);
      co_return sweep;
    }
    std::vector<ProbeResult> open;
    for (auto& result : *results) {
      if (result && result->open) open.push_back(*result);
    }
    // Sorting each chunk by position, and appending chunks in turn, leaves sweep.open in input
    // order.
    std::ranges::sort(open, {}, &ProbeResult::position);
    for (const auto& result : open) sweep.open.push_back(result.address);
  }
  co_return sweep;
}

bool is_not_connected(const std::set<std::string, std::less<>>& connected, const tcp::endpoint& address) {
  // Matches the endpoint's text form against the serials of ready adb devices.
  return !connected.contains(endpoint_text(address));
}

void record_scan_result(NetState& state, const std::string& endpoint, const std::optional<std::string>& error) {
  update_progress(state, [&](ScanProgress& progress) {
    if (error) {
      progress.failed.push_back(ScanFailure{endpoint, *error});
    } else {
      progress.connected.push_back(endpoint);
    }
  });
}

asio::awaitable<std::expected<ScanProgress, std::string>> run_lan_scan(std::shared_ptr<NetState> state,
                                                                       std::shared_ptr<device::DeviceRegistry> registry,
                                                                       std::vector<IpRange> ranges,
                                                                       CancelToken service_cancel) {
  auto expanded = expand_scan_ranges(ranges);
  if (!expanded) co_return std::unexpected(std::move(expanded.error()));
  // Ranges are validated before the permit is tried, so a bad range reports its own error even
  // while another scan runs. A second scan fails at once with kScanBusyText; it never waits.
  auto permit = state->scan_permit.try_acquire();
  if (!permit) co_return std::unexpected(std::string(kScanBusyText));

  // A child of the service's token, stored under scan_cancel_lock so cancel_lan_scan can stop this
  // scan alone.
  const CancelToken token = service_cancel.child();
  {
    std::lock_guard lock(state->scan_cancel_lock);
    state->scan_cancel = token;
  }
  std::vector<tcp::endpoint> addresses = std::move(*expanded);
  update_progress(*state, [&](ScanProgress& progress) {
    // The whole progress is replaced, clearing the previous scan's lists, counts, cancelled flag
    // and error.
    progress = ScanProgress{};
    progress.running = true;
    progress.total = addresses.size();
  });

  const device::AdbClient client = network_adb_client(registry->adb());
  std::optional<std::string> inner_error;
  // do/while(false) lets each failure break out to the cleanup after the loop. That cleanup must
  // run on every path, or the token and the running flag would stay set.
  do {
    auto listed = co_await device::list_adb_devices(client, token);
    if (!listed) {
      inner_error = "adb server: " + device::format_adb_error(listed.error());
      break;
    }
    std::set<std::string, std::less<>> connected_set;
    for (const auto& entry : *listed) {
      if (entry.state == "device") connected_set.insert(entry.serial);
    }
    const std::size_t before = addresses.size();
    // Example: 254 addresses with 2 already connected gives skipped 2 and total 252.
    std::erase_if(addresses, [&](const tcp::endpoint& a) { return !is_not_connected(connected_set, a); });
    update_progress(*state, [&](ScanProgress& progress) {
      progress.skipped = before - addresses.size();
      progress.total = addresses.size();
    });

    // The callback captures the shared_ptr, so the state outlives every probe that calls it.
    std::function<void()> count_probe = [state] {
      update_progress(*state, [](ScanProgress& progress) { ++progress.scanned; });
    };
    auto sweep = co_await probe_addresses(addresses, token, std::move(count_probe));
    if (sweep.error) {
      inner_error = std::move(sweep.error);
      break;
    }
    update_progress(*state, [&](ScanProgress& progress) { progress.open = sweep.open.size(); });

    std::vector<std::string> connected;
    // The loop also stops once inner_error is set; a failed chunk ends the connect phase.
    for (std::size_t start = 0; start < sweep.open.size() && !inner_error; start += kConnectChunk) {
      if (token.cancelled()) {
        inner_error = std::string(kStoppedText);
        break;
      }
      const std::size_t end = std::min(sweep.open.size(), start + kConnectChunk);
      std::vector<asio::awaitable<ConnectResult>> tasks;
      for (std::size_t i = start; i < end; ++i)
        tasks.push_back(connect_endpoint_task(sweep.open[i], client, token, registry->scheduler()));
      auto results = co_await run_task_set(std::move(tasks));
      if (!results) {
        inner_error = std::move(results.error());
        break;
      }
      if (token.cancelled()) {
        inner_error = std::string(kStoppedText);
        break;
      }
      // Each chunk's results are sorted so the connected and failed lists read in address order
      // within that chunk.
      std::ranges::stable_sort(*results, [](const ConnectResult& a, const ConnectResult& b) {
        return compare_endpoints_by_address(a.endpoint, b.endpoint);
      });
      for (const auto& result : *results) {
        if (result.outcome) {
          record_scan_result(*state, result.endpoint, std::nullopt);
          connected.push_back(result.endpoint);
        } else {
          record_scan_result(*state, result.endpoint, result.outcome.error());
        }
      }
    }
    // A stop or failure during the connect phase skips remembering, even for endpoints that had
    // already connected earlier in this scan.
    if (inner_error) break;
    if (!connected.empty()) {
      co_await remember_endpoints(state, connected);
      co_await registry->invalidate_device_cache();
    }
  } while (false);

  {
    std::lock_guard lock(state->scan_cancel_lock);
    state->scan_cancel.reset();
  }
  update_progress(*state, [&](ScanProgress& progress) {
    progress.running = false;
    if (!inner_error) return;
    // When the token was cancelled, the end is reported as cancelled and the error stays empty,
    // whatever text the inner step produced.
    if (token.cancelled()) {
      progress.cancelled = true;
    } else {
      progress.error = std::move(inner_error);
    }
  });
  co_return scan_progress_snapshot(*state);
}

void cancel_lan_scan(NetState& state) {
  // The token is copied under the lock and cancelled outside it, so scan_cancel_lock is not held
  // while cancellation runs. With no scan running there is nothing to cancel.
  std::optional<CancelToken> token;
  {
    std::lock_guard lock(state.scan_cancel_lock);
    token = state.scan_cancel;
  }
  if (token) token->cancel();
}

}  // namespace zx::bridge
