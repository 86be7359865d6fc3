// Fan-out benchmark, run under the test harness (bench/run.sh fanout): one live-tier
// encoder fed by a fake phone (real H.264, 60 frames a second, about 6 Mbit/s) through
// the real adb server, with 1, 16 and 64 receivers subscribed to it as viewers are.
//
// For each receiver count it measures, over a fixed window: the latency each frame
// gains from the moment the packet reader had it whole to its receipt by a receiver
// (p50, p99 over every receipt), the process's CPU time per delivered Mbit/s (all
// receivers' payload bytes), and the heap memory the receivers add, per receiver.
// Prints the figures and, last, ratio=<5 ms / p99 at 64 receivers> (at least 1 when 64
// receivers add under 5 ms at the 99th percentile).
#include "bench/stats.hpp"
#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/hub.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zx::stream;

namespace {

constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 8s;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Heap bytes in use, small and mapped blocks alike.
double heap_kib() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

struct Receipts {
  std::mutex samples_lock;
  std::vector<double> latency_ms;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> lagged{0};
};

// One viewer-like receiver: joins the broadcast with the cache snapshot and takes every
// packet; records frames only while `measuring`.
asio::awaitable<void> receive(std::shared_ptr<Encoder> encoder, zx::CancelToken stop, std::atomic<bool>& measuring,
                              Receipts& receipts) {
  auto snapshot = subscribe_encoder_packets(encoder);
  std::vector<double> mine;
  std::uint64_t bytes = 0;
  for (;;) {
    auto item = co_await zx::run_guarded(snapshot.receiver.recv(), stop, zx::Deadline::max());
    if (!item || item->index() == 2) break;
    if (item->index() == 1) {
      receipts.lagged.fetch_add(std::get<zx::BroadcastLagged>(*item).missed);
      continue;
    }
    const auto& packet = std::get<0>(*item);
    const auto* frame = std::get_if<FramePacket>(&*packet);
    if (!frame || !measuring.load(std::memory_order_relaxed)) continue;
    mine.push_back(zx::bench::ms(Clock::now() - frame->read_at));
    bytes += frame->bytes.size();
  }
  receipts.bytes.fetch_add(bytes);
  std::lock_guard lock(receipts.samples_lock);
  receipts.latency_ms.insert(receipts.latency_ms.end(), mine.begin(), mine.end());
}

struct Result {
  int receivers = 0;
  zx::bench::Stats latency;
  double mbps = 0;
  double cpu_ms_per_mbps = 0;
  double kib_per_receiver = 0;
  std::uint64_t lagged = 0;
};

Result measure(asio::io_context& io, const std::shared_ptr<Encoder>& encoder, int count) {
  zx::CancelToken stop;
  std::atomic<bool> measuring{false};
  Receipts receipts;
  const double heap_before = heap_kib();
  std::vector<zx::TaskHandle> tasks;
  for (int i = 0; i < count; ++i)
    tasks.push_back(zx::spawn_task(io.get_executor(), receive(encoder, stop, measuring, receipts)));
  std::this_thread::sleep_for(kWarmUp);
  const double heap_during = heap_kib();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(kWindow);
  measuring = false;
  const double cpu = cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.cancel();
  for (const auto& t : tasks) {
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(10ms);
  }
  Result r;
  r.receivers = count;
  r.latency = zx::bench::summarise(receipts.latency_ms, seconds * 1000.0);
  r.mbps = receipts.bytes.load() * 8.0 / 1e6 / seconds;
  r.cpu_ms_per_mbps = r.mbps > 0 ? cpu * 1000.0 / seconds / r.mbps : 0;
  r.kib_per_receiver = (heap_during - heap_before) / count;
  r.lagged = receipts.lagged.load();
  return r;
}

}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
  try {
    zx::test::FakePhones phones = zx::test::FakePhones::from_env();
    const auto phone = phones.add({});
    phones.set_scrcpy(phone.serial, {{"stream", "live"}});

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

    StreamConfig config;
    const std::string jar(100000, 'j');
    config.jar = make_scrcpy_jar(std::make_shared<const std::vector<std::uint8_t>>(jar.begin(), jar.end()));
    config.adb_server = zx::test::adb_endpoint_from_env();
    zx::CancelToken hub_token;
    auto hub = create_stream_hub(io.get_executor(), std::move(config), hub_token);
    auto encoder = ensure_encoder(hub, phone.serial, Tier::live, false);
    for (int i = 0; i < 3000 && !encoder->running.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!encoder->running.load()) throw std::runtime_error("the encoder never ran");
    // The phone makes its sample stream on first use; measure once frames flow. A
    // receiver that never reads keeps the broadcast's ring full throughout, so the
    // memory figures count the receivers alone.
    for (int i = 0; i < 6000 && encoder->frames.load() < 60; ++i) std::this_thread::sleep_for(10ms);
    if (encoder->frames.load() < 60) throw std::runtime_error("no frames came");
    auto anchor = subscribe_encoder_packets(encoder);
    const auto frames_at_anchor = encoder->frames.load();
    for (int i = 0; i < 6000 && encoder->frames.load() < frames_at_anchor + kBroadcastSlots; ++i)
      std::this_thread::sleep_for(10ms);

    std::printf("fanout: one live encoder (fake phone, 480x848, 60 frames/s, ~6 Mbit/s), %lld s per count\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));
    std::printf("%9s %10s %10s %12s %14s %14s %8s\n", "receivers", "p50_ms", "p99_ms", "Mbit/s", "cpu_ms/s/Mbps",
                "KiB/receiver", "lagged");
    double p99_64 = 0;
    for (int count : {1, 16, 64}) {
      const auto r = measure(io, encoder, count);
      std::printf("%9d %10.3f %10.3f %12.2f %14.3f %14.1f %8llu\n", r.receivers, r.latency.p50, r.latency.p99, r.mbps,
                  r.cpu_ms_per_mbps, r.kib_per_receiver, static_cast<unsigned long long>(r.lagged));
      if (count == 64) p99_64 = r.latency.p99;
    }
    const auto stats = encoder_stats(*encoder);
    std::printf("encoder: %llu frames, %llu bytes, %llu starts\n", static_cast<unsigned long long>(stats.frames),
                static_cast<unsigned long long>(stats.bytes), static_cast<unsigned long long>(stats.starts));

    hub_token.cancel();
    std::this_thread::sleep_for(200ms);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::printf("ratio=%.3f\n", p99_64 > 0 ? 5.0 / p99_64 : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fanout: %s\n", e.what());
    return 1;
  }
}
