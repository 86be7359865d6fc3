// LAN scan benchmark, run under the test harness (bench/run.sh scan): a /24 inside the
// harness's own network namespace (tests/support/test_lan.hpp) holding fake phones with
// adb listening (open), addresses that refuse the port, and addresses nobody holds
// (silent). Our scan (probe, then adb connect of what is open) and `nmap -sT -Pn -p PORT`
// on the same range, each run several times, alternating.
// The scan probes in chunks of 32 addresses with 800 ms for each probe, so a chunk that
// holds a silent address lasts 800 ms, whatever nmap's adaptive time-outs do. Each run
// also measures that floor for its own address layout: every address probed once, all at
// once, with plain non-blocking connects (a chunk costs 800 ms when one of its addresses
// stays silent that long, else its slowest probe), plus the adb connects of the open
// hosts, 8 at a time, made directly. Prints our time, the floor and nmap's time and, last,
// ratio=<floor / our time> of the medians.
#include "bench/stats.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/scan.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "device/adb.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/test_lan.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zx::bench::ms;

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

// How long each address of `hosts` takes to answer a TCP connect (accepted or refused),
// all probed at once; those that stay silent count as `limit`.
std::vector<double> probe_times_ms(const std::vector<std::string>& hosts, std::chrono::milliseconds limit) {
  std::vector<double> times(hosts.size(), ms(limit));
  std::vector<pollfd> waiting;
  std::vector<std::size_t> index;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, hosts[i].c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EINPROGRESS) {
      times[i] = ms(Clock::now() - start);
      ::close(fd);
      continue;
    }
    waiting.push_back({fd, POLLOUT, 0});
    index.push_back(i);
  }
  const auto deadline = start + limit;
  for (int round = 0; round < 10000 && !waiting.empty() && Clock::now() < deadline; ++round) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left)) <= 0) continue;
    const double now = ms(Clock::now() - start);
    for (std::size_t k = waiting.size(); k-- > 0;) {
      if (!waiting[k].revents) continue;
      times[index[k]] = std::min(now, ms(limit));
      ::close(waiting[k].fd);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
      index.erase(index.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (const auto& w : waiting) ::close(w.fd);
  return times;
}

// The scan's own floor for this layout: each chunk of probes lasts as long as its
// slowest probe, at most the probe limit.
double probe_floor_ms(const std::vector<double>& times) {
  double total = 0;
  for (std::size_t start = 0; start < times.size(); start += zx::bridge::kProbeChunk) {
    const auto end = times.begin() + static_cast<std::ptrdiff_t>(std::min(times.size(), start + zx::bridge::kProbeChunk));
    total += *std::max_element(times.begin() + static_cast<std::ptrdiff_t>(start), end);
  }
  return total;
}

}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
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
  std::vector<std::string> hosts;  // in the scan's order
  for (int last = 0; last <= 255; ++last) hosts.push_back(prefix + "." + std::to_string(last));
  std::vector<std::string> open_endpoints;
  for (int last = 0; last <= 255; ++last)
    if (is_open(last) && last >= 2 && last <= 254) open_endpoints.push_back(prefix + "." + std::to_string(last) + ":" + std::to_string(kPort));
  // Disconnects the open hosts and waits (at most 2 s) until adb no longer lists them.
  const auto disconnect_all = [&] {
    for (const auto& serial : open) (void)run(zx::device::adb_host_request(adb, "host:disconnect:" + serial, root));
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto listed = run(zx::device::list_adb_devices(adb, root));
      if (listed && std::ranges::none_of(*listed, [&](const auto& entry) {
            return std::ranges::find(open, entry.serial) != open.end();
          }))
        return;
      std::this_thread::sleep_for(20ms);
    }
  };
  // The adb connects of the open hosts, 8 at a time, as the scan makes them.
  const auto connect_floor_ms = [&] {
    double total = 0;
    for (std::size_t start = 0; start < open_endpoints.size(); start += zx::bridge::kConnectChunk) {
      const auto t0 = Clock::now();
      std::vector<std::future<zx::device::AdbResult<std::string>>> connects;
      for (std::size_t i = start; i < std::min(open_endpoints.size(), start + zx::bridge::kConnectChunk); ++i)
        connects.push_back(zx::spawn(io.get_executor(),
                                     zx::device::adb_host_request(adb, "host:connect:" + open_endpoints[i], root),
                                     asio::use_future));
      for (auto& c : connects) {
        auto reply = c.get();
        if (!reply || reply->find("connected") == std::string::npos)
          throw std::runtime_error("adb connect failed: " + (reply ? *reply : std::string("no reply")));
      }
      total += ms(Clock::now() - t0);
    }
    return total;
  };

  std::vector<double> ours, theirs, floors;
  bool failed = false;
  for (int i = 0; i < kRuns && !failed; ++i) {
    // The floor of this run's layout, measured just before it.
    disconnect_all();
    const auto times = probe_times_ms(hosts, zx::bridge::kProbeLimit);
    const double probes = probe_floor_ms(times);
    const double connects = connect_floor_ms();
    floors.push_back(probes + connects);
    // Every run starts from nothing connected, so it probes and connects the same hosts.
    disconnect_all();
    auto state = zx::bridge::load_net_state(dir);
    auto started = Clock::now();
    auto scanned = run(zx::bridge::run_lan_scan(state, registry, ranges, root));
    ours.push_back(zx::bench::ms(Clock::now() - started));
    if (!scanned || scanned->connected.size() != open.size() || scanned->error) {
      std::fprintf(stderr, "our scan went wrong: %s (connected %zu of %zu, skipped %zu, failed %zu%s%s)\n",
                   scanned ? scanned->error.value_or("").c_str() : scanned.error().c_str(),
                   scanned ? scanned->connected.size() : 0, open.size(), scanned ? scanned->skipped : 0,
                   scanned ? scanned->failed.size() : 0, scanned && !scanned->failed.empty() ? ": " : "",
                   scanned && !scanned->failed.empty() ? scanned->failed.front().error.c_str() : "");
      failed = true;
      break;
    }
    started = Clock::now();
    const auto found = nmap_open(nmap_range);
    theirs.push_back(zx::bench::ms(Clock::now() - started));
    const auto silent = std::ranges::count_if(times, [](double t) { return t >= ms(zx::bridge::kProbeLimit); });
    std::printf("run %d: ours %.0f ms; floor %.0f ms (probes %.0f ms, %td addresses silent for 800 ms; adb connects "
                "%.0f ms); nmap %.0f ms\n",
                i + 1, ours.back(), floors.back(), probes, silent, connects, theirs.back());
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
  const auto f = zx::bench::summarise(floors);
  std::printf("range %s (256 addresses): %zu open (fake phones), 16 silent, the rest refusing; %d runs\n",
              nmap_range.c_str(), open.size(), kRuns);
  std::printf("our scan (probe + adb connect): median %.0f ms, mean %.0f ms\n", a.p50, a.mean);
  std::printf("floor (32-probe chunks, 800 ms probe limit, + adb connects): median %.0f ms, mean %.0f ms\n", f.p50,
              f.mean);
  std::printf("nmap -sT -Pn (probe only):      median %.0f ms, mean %.0f ms\n", b.p50, b.mean);
  std::printf("nmap / ours: %.2f (nmap's adaptive time-outs; the scan keeps 800 ms per probe)\n", b.p50 / a.p50);
  std::printf("ratio=%.2f\n", f.p50 / a.p50);
  return 0;
}
