// Device benchmark, run under the test harness (bench/run.sh device):
//  (a) the round trip of a short shell command through the registry and the scheduler,
//      side by side with the floor (the same exchange by a minimal client written here:
//      host:transport, shell:, read to the end; no registry, no scheduler, no limits)
//      and with `adb -s SERIAL shell true` run as a process (for reference), with 1, 16
//      and 40 fake phones busy at once (one command in flight per phone). The floor and
//      the registry take turns in several passes, so that a change of load on the
//      machine weighs on both alike;
//  (b) a cold discovery (every phone probed) and a warm one (complete records reused).
// Prints the figures and, last, ratio=<floor time / our time>, the smallest over the
// three phone counts (1 means as fast as the floor).
#include "bench/stats.hpp"
#include "bench/support.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <numeric>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using zx::bench::ms;
using zx::bench::run_adb_cli;
using zx::bench::run_once;
using zx::bench::Stats;
using zx::bench::summarise;

// One round trip: true when the command ran.
using RoundTrip = std::function<asio::awaitable<bool>(const std::string& serial)>;

// Round-trip times (ms) and the wall time they were taken in.
struct Timings {
  std::vector<double> samples;
  double wall_ms = 0;
};

// `rounds` commands per phone, one in flight per phone, all phones at once, on the same
// four-thread run time for every path that runs in-process; added to `into`.
void in_process(const RoundTrip& round_trip, const std::vector<zx::test::Phone>& phones, int rounds,
                const char* what, Timings& into) {
  asio::io_context io;
  std::vector<std::vector<double>> per_phone(phones.size());
  std::atomic<int> failures = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < phones.size(); ++i) {
    zx::spawn(io.get_executor(),
              [](const RoundTrip& round_trip, std::string serial, int rounds, std::vector<double>& out,
                 std::atomic<int>& failures) -> asio::awaitable<void> {
                for (int r = 0; r < rounds; ++r) {
                  const auto t0 = Clock::now();
                  const bool ran = co_await round_trip(serial);
                  out.push_back(ms(Clock::now() - t0));
                  if (!ran) ++failures;
                }
              }(round_trip, phones[i].serial, rounds, per_phone[i], failures),
              asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  const double wall = ms(Clock::now() - start);
  if (failures) std::fprintf(stderr, "warning: %d %s commands failed\n", failures.load(), what);
  for (auto& v : per_phone) into.samples.insert(into.samples.end(), v.begin(), v.end());
  into.wall_ms += wall;
}

// The floor: the least a client can do for one shell command. Each request goes out in
// one write, as ours do, so the difference is our own time (registry, scheduler, limits).
asio::awaitable<bool> minimal_shell(tcp::endpoint server, const std::string& serial) {
  tcp::socket socket(co_await asio::this_coro::executor);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (auto [ec] = co_await socket.async_connect(server, tuple); ec) co_return false;
  socket.set_option(tcp::no_delay(true));
  auto request = [&](std::string text) -> asio::awaitable<bool> {
    char length[5];
    std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(text.size()));
    const std::array<asio::const_buffer, 2> framed{asio::buffer(length, 4), asio::buffer(text)};
    if (auto [ec, n] = co_await asio::async_write(socket, framed, tuple); ec) co_return false;
    char status[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(status), tuple);
    co_return !ec && std::string_view(status, 4) == "OKAY";
  };
  if (!co_await request("host:transport:" + serial)) co_return false;
  if (!co_await request("shell:true")) co_return false;
  char chunk[8192];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple);
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
}

Stats cli(const std::string& adb, const std::vector<zx::test::Phone>& phones, int rounds) {
  std::vector<std::vector<double>> per_phone(phones.size());
  std::atomic<int> failures = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        if (run_adb_cli(adb, {"-s", phones[i].serial, "shell", "true"}) != 0) ++failures;
        per_phone[i].push_back(ms(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = ms(Clock::now() - start);
  if (failures) std::fprintf(stderr, "warning: %d adb command-line runs failed\n", failures.load());
  std::vector<double> all;
  for (auto& v : per_phone) all.insert(all.end(), v.begin(), v.end());
  return summarise(all, wall);
}



}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
  if (!zx::test::FakePhones::available()) {
    std::fprintf(stderr, "run me through bench/run.sh device (I need the test harness)\n");
    return 2;
  }
  auto daemon = zx::test::FakePhones::from_env();
  const std::string adb = zx::test::adb_bin_from_env();
  zx::device::AdbClient client;
  client.server = zx::test::adb_endpoint_from_env();

  const RoundTrip floor = [server = client.server](const std::string& serial) { return minimal_shell(server, serial); };
  std::printf("%-7s %-10s %10s %10s %10s %12s\n", "phones", "path", "mean ms", "p50 ms", "p99 ms", "commands/s");
  double smallest = 1e300;
  std::vector<std::string> discovery_lines;
  for (const int n : {1, 16, 40}) {
    std::vector<zx::test::Phone> phones;
    for (int i = 0; i < n; ++i) phones.push_back(daemon.add({}));

    // A cache period of zero makes every call a discovery, so the second one shows the
    // cost of a discovery that reuses complete records.
    zx::device::RegistryOptions options;
    options.cache_period = std::chrono::seconds(0);
    auto registry = zx::device::create_device_registry(client, options);
    auto t0 = Clock::now();
    auto cold = run_once(registry->refresh_devices(false));
    const double cold_ms = ms(Clock::now() - t0);
    t0 = Clock::now();
    auto warm = run_once(registry->refresh_devices(false));
    const double warm_ms = ms(Clock::now() - t0);
    if (!cold || !warm) std::fprintf(stderr, "warning: discovery failed\n");
    char line[160];
    std::snprintf(line, sizeof line, "discovery phones=%d cold_ms=%.1f warm_ms=%.1f listed=%zu", n, cold_ms, warm_ms,
                  cold ? cold->size() : 0);
    discovery_lines.push_back(line);

    const int our_rounds = std::max(50, 2000 / n);
    const int cli_rounds = std::max(4, 80 / n);
    const RoundTrip through_registry = [&registry](const std::string& serial) -> asio::awaitable<bool> {
      co_return (co_await registry->run_device_shell(serial, "true")).has_value();
    };
    constexpr int kPasses = 5;
    Timings floor_times, registry_times;
    for (int pass = 0; pass < kPasses; ++pass) {
      in_process(floor, phones, our_rounds / kPasses, "floor", floor_times);
      in_process(through_registry, phones, our_rounds / kPasses, "registry", registry_times);
    }
    const Stats f = summarise(floor_times.samples, floor_times.wall_ms);
    const Stats a = summarise(registry_times.samples, registry_times.wall_ms);
    const Stats b = cli(adb, phones, cli_rounds);
    std::printf("%-7d %-10s %10.3f %10.3f %10.3f %12.0f\n", n, "floor", f.mean, f.p50, f.p99, f.per_second);
    std::printf("%-7d %-10s %10.3f %10.3f %10.3f %12.0f\n", n, "registry", a.mean, a.p50, a.p99, a.per_second);
    std::printf("%-7d %-10s %10.3f %10.3f %10.3f %12.0f\n", n, "adb-cli", b.mean, b.p50, b.p99, b.per_second);
    // Speed against the floor: the floor's mean round trip over ours.
    const double ratio = f.mean / a.mean;
    std::printf("%-7d registry / floor: %.2f; mean round trips, adb-cli / registry: %.1f\n", n, ratio,
                b.mean / a.mean);
    smallest = std::min(smallest, ratio);

    for (const auto& p : phones) daemon.remove(p.serial);
  }
  for (const auto& l : discovery_lines) std::printf("%s\n", l.c_str());
  std::printf("ratio=%.2f\n", smallest);
  return 0;
}
