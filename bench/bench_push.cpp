// File push benchmark, run under the test harness (bench/run.sh push): a local file
// pushed to a fake phone through the bridge's file push (sync protocol, limits and
// checks included), side by side with `adb -s SERIAL push` of the same file through the
// same adb server and phone, for a 1 MiB and a 32 MiB file.
// Prints each throughput and, last, ratio=<our throughput / adb push throughput> (the
// geometric mean over the two sizes).
#include "bench/stats.hpp"
#include "bridge/src/agent/push.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zx::bench::ms;

namespace {

int run_adb_push(const std::string& adb, const std::string& serial, const fs::path& file, const std::string& target) {
  std::vector<std::string> storage{adb, "-s", serial, "push", file.string(), target};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, adb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + adb);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename T>
T run_once(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = zx::spawn(io.get_executor(), std::move(task), asio::use_future);
  io.run();
  return future.get();
}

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
  double log_ratio_sum = 0;
  int sizes = 0;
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
      return run_adb_push(adb, phone.serial, file, "/sdcard/Download/zx-bench-adb.bin") == 0;
    }, "adb push");
    log_ratio_sum += std::log(ours / theirs);
    ++sizes;
  }
  daemon.remove(phone.serial);
  fs::remove_all(dir);
  std::printf("ratio=%.2f\n", std::exp(log_ratio_sum / sizes));
  return 0;
}
