// LAN scan benchmark, run under the test harness (bench/run.sh scan): a /24 inside the
// harness's own network namespace (tests/support/test_lan.hpp) holding fake phones with
// adb listening (open), addresses that refuse the port, and addresses nobody holds
// (silent). Our scan (probe, then adb connect of what is open) and `nmap -sT -Pn -p PORT`
// on the same range, each run several times, alternating. Prints both times and, last,
// ratio=<nmap time / our time> of the medians.
#include "bench/stats.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/scan.hpp"
#include "common/task.hpp"
#include "device/adb.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/test_lan.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 47555;
constexpr int kRuns = 5;

// Last byte of each kind of host: 8 phones, 16 silent addresses, the rest refusing.
bool is_open(int last) { return last % 32 == 5; }
bool is_silent(int last) { return last % 16 == 9; }

std::set<std::string> nmap_open(const std::string& range) {
  const std::string command = "nmap -n -sT -Pn -p " + std::to_string(kPort) + " -oG - " + range + " 2>/dev/null";
  std::set<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run nmap");
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    if (text.starts_with("Host: ") && text.find("/open/") != std::string::npos)
      out.insert(text.substr(6, text.find(' ', 6) - 6) + ":" + std::to_string(kPort));
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("nmap failed");
  return out;
}

}  // namespace

int main() {
  const std::string prefix = zx::test::kTestLanPrefix;
  auto phones = zx::test::FakePhones::from_env();
  std::vector<std::string> open;
  for (int last = 2; last <= 254; ++last) {
    const std::string host = prefix + "." + std::to_string(last);
    if (is_silent(last)) continue;
    zx::test::add_test_lan_address(host);
    if (!is_open(last)) continue;
    zx::test::PhoneSpec spec;
    spec.attach = false;
    spec.extra["host"] = host;
    spec.extra["port"] = kPort;
    open.push_back(phones.add(spec).serial);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  const auto run = [&](auto task) { return zx::spawn(io.get_executor(), std::move(task), asio::use_future).get(); };

  const fs::path dir = fs::temp_directory_path() / "zx-bench-scan";
  fs::remove_all(dir);
  const zx::device::AdbClient adb{.server = zx::test::adb_endpoint_from_env(), .max_output = 65536, .timeout = 15s};
  auto registry = zx::device::create_device_registry(adb);
  const zx::CancelToken root;
  const std::vector<zx::bridge::IpRange> ranges = {{prefix, 0, 255, kPort}};
  const std::string nmap_range = prefix + ".0/24";

  std::vector<double> ours, theirs;
  bool failed = false;
  for (int i = 0; i < kRuns && !failed; ++i) {
    // Every run starts from nothing connected, so it probes and connects the same hosts.
    for (const auto& serial : open) (void)run(zx::device::adb_host_request(adb, "host:disconnect:" + serial, root));
    auto state = zx::bridge::load_net_state(dir);
    auto started = Clock::now();
    auto scanned = run(zx::bridge::run_lan_scan(state, registry, ranges, root));
    ours.push_back(zx::bench::ms(Clock::now() - started));
    if (!scanned || scanned->connected.size() != open.size() || scanned->error) {
      std::fprintf(stderr, "our scan went wrong: %s\n", scanned ? scanned->error.value_or("").c_str() : scanned.error().c_str());
      failed = true;
      break;
    }
    started = Clock::now();
    const auto found = nmap_open(nmap_range);
    theirs.push_back(zx::bench::ms(Clock::now() - started));
    if (found != std::set<std::string>(open.begin(), open.end())) {
      std::fprintf(stderr, "nmap found %zu open hosts, we have %zu\n", found.size(), open.size());
      failed = true;
    }
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  if (failed) return 1;

  const auto a = zx::bench::summarise(ours);
  const auto b = zx::bench::summarise(theirs);
  std::printf("range %s (256 addresses): %zu open (fake phones), 16 silent, the rest refusing; %d runs\n",
              nmap_range.c_str(), open.size(), kRuns);
  std::printf("our scan (probe + adb connect): median %.0f ms, mean %.0f ms\n", a.p50, a.mean);
  std::printf("nmap -sT -Pn (probe only):      median %.0f ms, mean %.0f ms\n", b.p50, b.mean);
  std::printf("ratio=%.2f\n", b.p50 / a.p50);
  return 0;
}
