// File push benchmark, run under the test harness (bench/run.sh push): a local file
// pushed to a fake phone through the bridge's file push (sync protocol, limits and
// checks included), side by side with `adb -s SERIAL push` of the same file through the
// same adb server and phone, for a 1 MiB and a 32 MiB file.
// Prints each throughput, the ratio at each size and, last, ratio=<our throughput / adb
// push throughput> at the size where it is smallest.
#include "bench/stats.hpp"
#include "bench/support.hpp"
#include "bridge/src/agent/push.hpp"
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

// MiB/s over `rounds` pushes made one after the other.
template <typename Push>
double throughput(std::size_t bytes, int rounds, Push push, const char* what) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    if (!push()) throw std::runtime_error(std::string(what) + " failed");
    samples.push_back(ms(Clock::now() - t0));
  }
  const auto stats = zx::bench::summarise(samples);
  const double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-9s %6.0f MiB %10.2f %10.2f %12.1f\n", what, mib, stats.mean, stats.p50, mib * stats.per_second);
  return mib * stats.per_second;
}

}  // namespace

int main() {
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
  for (const auto& [bytes, rounds] : {std::pair<std::size_t, int>{1 << 20, 30}, {32u << 20, 4}}) {
    const fs::path file = dir / ("push-" + std::to_string(bytes) + ".bin");
    {
      std::string data(bytes, '\0');
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream(file, std::ios::binary) << data;
    }
    const double ours = throughput(bytes, rounds, [&] {
      return run_once(zx::bridge::push_local_file_to_phone(registry, phone.serial, file, "/sdcard/Download/zx-bench.bin",
                                                           zx::bridge::kPushModeUserFile))
          .has_value();
    }, "ours");
    const double theirs = throughput(bytes, rounds, [&] {
      return run_adb_cli(adb, {"-s", phone.serial, "push", file.string(), "/sdcard/Download/zx-bench-adb.bin"}) == 0;
    }, "adb push");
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
