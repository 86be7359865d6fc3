// File push benchmark, run under the test harness (bench/run.sh push): a local file
// pushed to a fake phone through the bridge's file push (sync protocol, limits and
// checks included), side by side with `adb -s SERIAL push` of the same file through the
// same adb server and phone, for a 1 MiB and a 32 MiB file.
// Prints each throughput, the ratio at each size and, last, ratio=<our throughput / adb
// push throughput> at the size where it is smallest.
#include "bench/stats.hpp"
#include "bench/support.hpp"
#include "bridge/src/agent/push.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zx::bench::ms;
using zx::bench::run_adb_cli;
using zx::bench::run_once;

namespace {

// One push's time in ms; throws when it fails.
template <typename Push>
double timed(Push& push, const char* what) {
  const auto t0 = Clock::now();
  if (!push()) throw std::runtime_error(std::string(what) + " failed");
  return ms(Clock::now() - t0);
}

// MiB/s over the pushes' summed time.
double report(std::size_t bytes, std::vector<double> samples, const char* what) {
  const auto stats = zx::bench::summarise(std::move(samples));
  const double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-9s %6.0f MiB %10.2f %10.2f %12.1f\n", what, mib, stats.mean, stats.p50, mib * stats.per_second);
  return mib * stats.per_second;
}

}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
  if (!zx::test::FakePhones::available()) {
    std::fprintf(stderr, "run me through bench/run.sh push (I need the test harness)\n");
    return 2;
  }
  auto daemon = zx::test::FakePhones::from_env();
  const std::string adb = zx::test::adb_bin_from_env();
  zx::device::AdbClient client;
  client.server = zx::test::adb_endpoint_from_env();
  auto registry = zx::device::create_device_registry(client, {});
  const auto phone = daemon.add({});

  const fs::path dir = fs::temp_directory_path() / ("zx-bench-push-" + zx::random_hex(6));
  fs::create_directories(dir);
  std::printf("%-9s %10s %10s %10s %12s\n", "path", "size", "mean ms", "p50 ms", "MiB/s");
  double smallest = 0;
  bool first = true;
  for (const auto& [bytes, rounds] : {std::pair<std::size_t, int>{1 << 20, 30}, {32u << 20, 6}}) {
    const fs::path file = dir / ("push-" + std::to_string(bytes) + ".bin");
    {
      std::string data(bytes, '\0');
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream(file, std::ios::binary) << data;
    }
    const auto ours_push = [&] {
      return run_once(zx::bridge::push_local_file_to_phone(registry, phone.serial, file, "/sdcard/Download/zx-bench.bin",
                                                           zx::bridge::kPushModeUserFile))
          .has_value();
    };
    const auto adb_push = [&] {
      return run_adb_cli(adb, {"-s", phone.serial, "push", file.string(), "/sdcard/Download/zx-bench-adb.bin"}) == 0;
    };
    // Taken in turns, so that a load that comes and goes on the machine weighs on both.
    std::vector<double> our_samples, adb_samples;
    for (int r = 0; r < rounds; ++r) {
      our_samples.push_back(timed(ours_push, "ours"));
      adb_samples.push_back(timed(adb_push, "adb push"));
    }
    const double ours = report(bytes, std::move(our_samples), "ours");
    const double theirs = report(bytes, std::move(adb_samples), "adb push");
    const double ratio = ours / theirs;
    std::printf("%-9s %6.0f MiB %34.2f\n", "ours/adb", static_cast<double>(bytes) / 1048576.0, ratio);
    smallest = first ? ratio : std::min(smallest, ratio);
    first = false;
  }
  daemon.remove(phone.serial);
  fs::remove_all(dir);
  std::printf("ratio=%.2f\n", smallest);
  return 0;
}
