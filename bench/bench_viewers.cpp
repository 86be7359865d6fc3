// Viewers benchmark, run under the test harness (bench/run.sh viewers): the real bridge
// with its stream server, 16 fake phones streaming at the thumb tier and one at the live
// tier (real H.264, the phones stamping each frame with their CLOCK_MONOTONIC time), and
// 1, 16 and 64 WebSocket viewers that each subscribe to all 17 phones: one of them
// subscribes and never reads, the others read as fast as they can (with 1, the stalled
// viewer comes on top; 64 is the server's limit).
//
// For each viewer count, over a fixed window: frames delivered and dropped per viewer
// (drops as the bridge counts them in its stats messages), the latency from the phone's
// write to the viewer's receipt (p50, p99 over every frame), the time to first frame
// (cold: the first viewer, encoders not yet running; warm: each later viewer), and the
// CPU time of the bridge's threads and the process's heap per viewer. Prints, last,
// ratio=<5 ms / p99 at 64 viewers>.
#include "bench/stats.hpp"
#include "bridge/src/service.hpp"
#include "common/guard.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThumbPhones = 16;
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 8s;

struct Sub {
  std::uint32_t id;
  std::string serial;
  const char* tier;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Heap bytes in use, small and mapped blocks alike.
double heap_kib() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

// CPU seconds of the given threads of this process.
double threads_cpu_seconds(const std::vector<pid_t>& tids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

// What one viewer saw; written by its task, read after it ended.
struct ViewerRecord {
  std::vector<double> latency_ms;  // frames received while measuring
  std::uint64_t frames = 0;        // while measuring
  std::map<std::uint32_t, std::uint64_t> dropped;  // the bridge's last count per subscription
  std::map<std::uint32_t, std::uint64_t> dropped_at_start;
  std::vector<double> first_frame_ms;  // per subscription, from its "sub"
  bool failed = false;
  std::string error;
};

struct Round {
  std::atomic<bool> measuring{false};
  std::atomic<bool> snapshot_drops{false};
};

asio::awaitable<void> run_viewer(std::uint16_t port, std::vector<Sub> subs, zx::CancelToken stop, Round& round,
                                 ViewerRecord& record, bool stall) {
  try {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
    auto& ws = *socket;
    // The round's end closes the connection, which ends the read below; a timed race
    // around every read would cost more than the reading it measures.
    asio::co_spawn(
        ex,
        [](zx::CancelToken stop, std::shared_ptr<websocket::stream<beast::tcp_stream>> socket) -> asio::awaitable<void> {
          co_await zx::wait_cancelled(&stop);
          beast::get_lowest_layer(*socket).close();
        }(stop, socket),
        asio::detached);
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(16 * 1024 * 1024);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/zxstream", asio::use_awaitable);
    std::map<std::uint32_t, Clock::time_point> sub_sent;
    for (const auto& sub : subs) {
      json::object cmd{{"t", "sub"}, {"id", sub.id}, {"serial", sub.serial}, {"tier", sub.tier}};
      ws.text(true);
      sub_sent[sub.id] = Clock::now();
      co_await ws.async_write(asio::buffer(json::serialize(cmd)), asio::use_awaitable);
    }
    if (stall) {
      co_await zx::wait_cancelled(&stop);
      co_return;
    }
    beast::flat_buffer buffer;
    bool snapped = false;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const auto data = static_cast<const std::uint8_t*>(buffer.data().data());
      const std::size_t size = buffer.size();
      if (ws.got_binary()) {
        if (size < 16 || data[4] != 2) continue;
        const std::uint32_t id = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                 (std::uint32_t{data[2]} << 8) | data[3];
        std::uint64_t pts = 0;
        for (int i = 8; i < 16; ++i) pts = (pts << 8) | data[i];
        if (auto sent = sub_sent.find(id); sent != sub_sent.end()) {
          record.first_frame_ms.push_back(zx::bench::ms(Clock::now() - sent->second));
          sub_sent.erase(sent);
        }
        if (round.measuring.load(std::memory_order_relaxed)) {
          ++record.frames;
          record.latency_ms.push_back((now_us() - static_cast<double>(pts)) / 1000.0);
        }
        continue;
      }
      const auto text = std::string_view(reinterpret_cast<const char*>(data), size);
      boost::system::error_code parse_error;
      auto message = json::parse(text, parse_error);
      if (parse_error || !message.is_object()) continue;
      const auto* t = message.as_object().if_contains("t");
      if (!t || !t->is_string() || t->as_string() != "stats") continue;
      for (const auto& entry : message.as_object().at("subs").as_array()) {
        const auto& o = entry.as_object();
        record.dropped[static_cast<std::uint32_t>(o.at("id").to_number<std::uint64_t>())] =
            o.at("dropped").to_number<std::uint64_t>();
      }
      if (!snapped && round.snapshot_drops.load()) {
        record.dropped_at_start = record.dropped;
        snapped = true;
      }
    }
  } catch (const std::exception& e) {
    record.failed = true;
    record.error = e.what();
  }
}

struct Result {
  int viewers = 0;
  double frames_per_viewer_s = 0;
  double dropped_per_viewer = 0;
  zx::bench::Stats latency;
  zx::bench::Stats first_frame;
  double cpu_ms_per_s_per_viewer = 0;
  double kib_per_viewer = 0;
  int failed = 0;
};

Result measure(asio::io_context& clients, std::uint16_t port, const std::vector<Sub>& subs, int count,
               const std::vector<pid_t>& bridge_threads) {
  zx::CancelToken stop;
  Round round;
  const int readers = count > 1 ? count - 1 : count;
  std::vector<ViewerRecord> records(readers + 1);
  const double heap_before = heap_kib();
  std::vector<zx::TaskHandle> tasks;
  for (int i = 0; i <= readers; ++i)
    tasks.push_back(
        zx::spawn_task(clients.get_executor(), run_viewer(port, subs, stop, round, records[i], i == readers)));
  std::this_thread::sleep_for(kWarmUp);
  round.snapshot_drops = true;
  std::this_thread::sleep_for(2500ms);  // one stats message (every 2 s) takes the snapshot
  const double heap_during = heap_kib();
  const double cpu_start = threads_cpu_seconds(bridge_threads);
  const auto start = Clock::now();
  round.measuring = true;
  std::this_thread::sleep_for(kWindow);
  round.measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = threads_cpu_seconds(bridge_threads) - cpu_start;
  std::this_thread::sleep_for(2500ms);  // the next stats message carries the drops of the window
  stop.cancel();
  for (const auto& t : tasks)
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(10ms);

  Result r;
  r.viewers = count;
  std::vector<double> latency, first;
  std::uint64_t frames = 0, dropped = 0;
  for (int i = 0; i < readers; ++i) {
    const auto& rec = records[i];
    if (rec.failed) {
      ++r.failed;
      std::fprintf(stderr, "viewer %d: %s\n", i, rec.error.c_str());
    }
    latency.insert(latency.end(), rec.latency_ms.begin(), rec.latency_ms.end());
    first.insert(first.end(), rec.first_frame_ms.begin(), rec.first_frame_ms.end());
    frames += rec.frames;
    for (const auto& [id, n] : rec.dropped) {
      const auto before = rec.dropped_at_start.find(id);
      dropped += n - (before == rec.dropped_at_start.end() ? 0 : before->second);
    }
  }
  r.frames_per_viewer_s = static_cast<double>(frames) / readers / seconds;
  r.dropped_per_viewer = static_cast<double>(dropped) / readers;
  r.latency = zx::bench::summarise(latency, seconds * 1000.0);
  r.first_frame = zx::bench::summarise(first);
  r.cpu_ms_per_s_per_viewer = cpu * 1000.0 / seconds / (readers + 1);
  r.kib_per_viewer = (heap_during - heap_before) / (readers + 1);
  return r;
}

// Time to first frame of one viewer subscribing to every phone while no encoder runs.
zx::bench::Stats cold_first_frames(asio::io_context& clients, std::uint16_t port, const std::vector<Sub>& subs) {
  zx::CancelToken stop;
  Round round;
  ViewerRecord record;
  auto task = zx::spawn_task(clients.get_executor(), run_viewer(port, subs, stop, round, record, false));
  for (int i = 0; i < 3000 && record.first_frame_ms.size() < subs.size() && !task.done(); ++i)
    std::this_thread::sleep_for(10ms);
  stop.cancel();
  for (int i = 0; i < 500 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
  if (record.failed) throw std::runtime_error("cold viewer: " + record.error);
  if (record.first_frame_ms.size() < subs.size()) throw std::runtime_error("some phones never showed a frame");
  return zx::bench::summarise(record.first_frame_ms);
}

}  // namespace

int main() {
  try {
    zx::test::FakePhones phones = zx::test::FakePhones::from_env();
    std::vector<Sub> subs;
    for (int i = 0; i < kThumbPhones; ++i) {
      const auto phone = phones.add({.model = "Thumb_" + std::to_string(i)});
      phones.set_scrcpy(phone.serial, {{"pts", "clock"}});
      subs.push_back({static_cast<std::uint32_t>(i + 1), phone.serial, "thumb"});
    }
    const auto live = phones.add({.model = "Live"});
    phones.set_scrcpy(live.serial, {{"stream", "live"}, {"pts", "clock"}});
    subs.push_back({static_cast<std::uint32_t>(kThumbPhones + 1), live.serial, "live"});

    const auto dir = std::filesystem::temp_directory_path() / ("bench_viewers." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "scrcpy-server.jar", std::ios::binary) << std::string(100000, 'j');

    // The bridge on four threads of its own, so their CPU time is the bridge's alone.
    asio::io_context bridge_io;
    auto bridge_work = asio::make_work_guard(bridge_io);
    std::vector<pid_t> bridge_tids(4);
    std::vector<std::thread> bridge_threads;
    std::atomic<int> named{0};
    for (int i = 0; i < 4; ++i)
      bridge_threads.emplace_back([&, i] {
        bridge_tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        ++named;
        bridge_io.run();
      });
    asio::io_context clients;
    auto client_work = asio::make_work_guard(clients);
    std::vector<std::thread> client_threads;
    for (int i = 0; i < 4; ++i) client_threads.emplace_back([&] { clients.run(); });
    while (named.load() < 4) std::this_thread::sleep_for(1ms);

    zx::bridge::BridgeConfig config;
    config.data_dir = dir / "data";
    config.name = "bench";
    config.version = "0.1.8";
    config.refresh_period = 200ms;
    config.adb_server = zx::test::adb_endpoint_from_env();
    config.manage_adb_server = false;
    config.scrcpy_jar = dir / "scrcpy-server.jar";
    auto started = asio::co_spawn(bridge_io, zx::bridge::start_bridge_service(std::move(config)), asio::use_future).get();
    if (!started) throw std::runtime_error("bridge start: " + started.error());
    auto handle = *started;
    if (!handle->service->relay_port) throw std::runtime_error("the bridge runs no stream server");
    const std::uint16_t port = *handle->service->relay_port;
    // Encoders start only for phones in the bridge's device list.
    for (int i = 0; i < 1000; ++i) {
      if (handle->service->devices.borrow().size() >= subs.size()) break;
      std::this_thread::sleep_for(20ms);
    }

    std::printf("viewers: %d thumb phones (15 frames/s) + 1 live phone (60 frames/s, ~6 Mbit/s); each viewer "
                "subscribes to all %zu, one of them never reads; %lld s per count\n",
                kThumbPhones, subs.size(), static_cast<long long>(kWindow / 1s));
    const auto cold = cold_first_frames(clients, port, subs);
    std::printf("first frame, cold (encoders starting): p50 %.1f ms, p99 %.1f ms\n", cold.p50, cold.p99);
    std::printf("%7s %12s %12s %9s %9s %13s %14s %12s %6s\n", "viewers", "frames/s/v", "dropped/v", "p50_ms",
                "p99_ms", "first_warm_ms", "cpu_ms/s/v", "KiB/viewer", "failed");
    double p99_64 = 0, p99_1 = 0;
    for (int count : {1, 16, 64}) {
      const auto r = measure(clients, port, subs, count, bridge_tids);
      std::printf("%7d %12.1f %12.1f %9.2f %9.2f %13.1f %14.3f %12.1f %6d\n", r.viewers, r.frames_per_viewer_s,
                  r.dropped_per_viewer, r.latency.p50, r.latency.p99, r.first_frame.p50, r.cpu_ms_per_s_per_viewer,
                  r.kib_per_viewer, r.failed);
      if (count == 64) p99_64 = r.latency.p99;
      if (count == 1) p99_1 = r.latency.p99;
    }
    // With one viewer the figure is mostly the phone's own leg (adb transport, big key
    // frames); what more viewers add on top of it is the server's share.
    std::printf("p99 added by 64 viewers over 1: %.2f ms\n", p99_64 - p99_1);

    asio::co_spawn(bridge_io, zx::bridge::shutdown_bridge_service(handle), asio::use_future).get();
    std::this_thread::sleep_for(200ms);
    client_work.reset();
    clients.stop();
    bridge_work.reset();
    bridge_io.stop();
    for (auto& t : client_threads) t.join();
    for (auto& t : bridge_threads) t.join();
    std::filesystem::remove_all(dir);
    std::printf("ratio=%.3f\n", p99_64 > 0 ? 5.0 / p99_64 : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_viewers: %s\n", e.what());
    return 1;
  }
}
