// Hub request benchmark, run under the test harness (bench/run.sh hub): the hub's
// adb_shell requests through the whole link (hub peer -> WebSocket -> dispatcher ->
// scheduler -> adb server -> fake phone -> reply frame), with 1 and 32 requests in
// flight over 8 fake phones, side by side with the same jobs run directly on a device
// registry: run_device_job, which the dispatcher runs for each adb_shell (the phone's
// turn, the shell, and the listing that tells a shell ended by a vanishing phone from a
// finished one). The shell alone (run_device_shell, no listing) runs beside them as a
// reference.
//
// Both paths are timed alike. A batch is issued at once (the hub peer writes all its
// request frames in one go) and each request counts from that moment to the arrival
// of its own answer: the hub peer's receipt of the reply frame (CLOCK_MONOTONIC, as
// steady_clock), or the end of the job. A batch's span runs from its issue to
// its last answer; requests per second are requests over the sum of the spans.
// A floor runs beside them: the least any link could do, one Beast WebSocket from a
// second hub peer of the same kind that runs each request as the same job straight on a
// registry and answers it with its id (no hello, dispatcher or writer queue), so the
// peer's and the socket's share of a request shows apart from our link's.
// Prints the figures and, last, ratio=<direct time / hub time> (geometric mean over the
// two in-flight counts of the time per request).
#include "bench/stats.hpp"
#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/hub_link.hpp"
#include "bridge/src/service.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhones = 8;
constexpr const char* kCommand = "echo zorvadex";
constexpr auto kJobLimit = std::chrono::seconds(30);  // the dispatcher's default shell limit
const std::string kToken = "zxbr_benchBENCHbenchBENCHbenchBENCH0000";

using zx::bench::ms;
using zx::bench::Stats;
using zx::bench::summarise;

using zx::test::Runtime;

// The hub's serial of each phone (the `serial` key of the devices message), in the
// order of `transports`; waits until the bridge lists them all.
std::vector<std::string> listed_serials(zx::test::HubPeer& hub, const std::vector<std::string>& transports) {
  zx::test::FrameFilter filter{.kind = "text", .type = std::string("devices")};
  for (std::size_t count = 1; count <= 200; ++count) {
    const auto frames = hub.wait_frames(count, filter, 30'000ms);
    const auto devices = frames.back().json().at("devices").as_array();
    std::map<std::string, std::string> by_transport;
    for (const auto& d : devices)
      by_transport[std::string(d.at("transport").as_string())] = std::string(d.at("serial").as_string());
    std::vector<std::string> serials;
    for (const auto& t : transports)
      if (auto it = by_transport.find(t); it != by_transport.end()) serials.push_back(it->second);
    if (serials.size() == transports.size()) return serials;
  }
  throw std::runtime_error("the bridge never listed every phone");
}

// One batch of `in_flight` requests through the hub; per-request times and the span.
// The peer writes the whole batch at once and stamps it with one send time.
void hub_batch(zx::test::HubPeer& hub, const std::vector<std::string>& serials, int in_flight, int& next_id,
               std::vector<double>& samples, double& busy_ms) {
  hub.clear();
  std::vector<zx::test::HubPeerRequest> batch;
  for (int i = 0; i < in_flight; ++i) {
    json::object params{{"serial", serials[i % serials.size()]}, {"command", kCommand}};
    batch.push_back({"adb_shell", json::value(std::move(params)), "b" + std::to_string(next_id++)});
  }
  const auto sent_ids = hub.send_requests(batch);
  const std::set<std::string> ids(sent_ids.begin(), sent_ids.end());
  std::map<std::string, double> sent_t;
  for (const auto& f : hub.sent()) {
    if (f.kind != "text") continue;
    const json::value message = f.json();
    if (const auto* id = message.as_object().if_contains("id")) sent_t[std::string(id->as_string())] = f.t;
  }

  std::map<std::string, double> reply_t;
  for (std::size_t count = ids.size(); count <= ids.size() + 100 && reply_t.size() < ids.size(); ++count) {
    const auto frames = hub.wait_frames(count, {.kind = "text"}, 60'000ms);
    for (const auto& f : frames) {
      const auto message = f.json();
      const auto* id = message.as_object().if_contains("id");
      if (!id || !ids.contains(std::string(id->as_string()))) continue;
      if (!message.at("ok").as_bool()) throw std::runtime_error("request failed: " + f.data);
      reply_t[std::string(id->as_string())] = f.t;
    }
    count = std::max(count, frames.size());
  }
  if (reply_t.size() != ids.size()) throw std::runtime_error("missing replies");
  double first = 1e300, last = 0;
  for (const auto& id : ids) {
    samples.push_back((reply_t.at(id) - sent_t.at(id)) * 1000.0);
    first = std::min(first, sent_t.at(id));
    last = std::max(last, reply_t.at(id));
  }
  busy_ms += (last - first) * 1000.0;
}

// The same batch straight on a registry, timed the same way: every request counts from
// the moment the batch is issued to the moment its own job is done, and the span ends
// with the last of them (not when this thread hears of it). `shell_only`: the shell
// alone, without the job's listing.
void direct_batch(Runtime& rt, const std::shared_ptr<zx::device::DeviceRegistry>& registry,
                  const std::vector<std::string>& transports, int in_flight, bool shell_only,
                  std::vector<double>& samples, double& busy_ms) {
  struct Batch {
    Clock::time_point issued;
    std::vector<Clock::time_point> done;
    std::atomic<int> failures = 0;
    std::atomic<int> left = 0;
    std::promise<void> all_done;
  } batch;
  batch.done.resize(in_flight);
  batch.left = in_flight;
  batch.issued = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    zx::spawn(rt.io().get_executor(),
              [](std::shared_ptr<zx::device::DeviceRegistry> registry, std::string transport, Batch& batch, int i,
                 bool shell_only) -> asio::awaitable<void> {
                bool ok = false;
                if (shell_only) {
                  auto shell = registry->run_device_shell(transport, kCommand);
                  ok = (co_await std::move(shell)).has_value();
                } else {
                  auto job = zx::bridge::run_device_job(registry, transport, kCommand, kJobLimit);
                  ok = (co_await std::move(job)).has_value();
                }
                batch.done[i] = Clock::now();
                if (!ok) ++batch.failures;
                if (--batch.left == 0) batch.all_done.set_value();
              }(registry, transports[i % transports.size()], batch, i, shell_only),
              asio::detached);
  }
  batch.all_done.get_future().wait();
  if (batch.failures) throw std::runtime_error("direct commands failed");
  Clock::time_point last = batch.issued;
  for (const auto& t : batch.done) {
    samples.push_back(ms(t - batch.issued));
    last = std::max(last, t);
  }
  busy_ms += ms(last - batch.issued);
}


// The floor's link: everything runs on one strand; the one read and the one write in
// flight at a time are what a Beast WebSocket allows.
struct FloorLink {
  explicit FloorLink(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> out;
  bool writing = false;
};

asio::awaitable<void> floor_write(std::shared_ptr<FloorLink> link) {
  while (!link->out.empty()) {
    link->ws.text(true);
    auto [ec, n] = co_await link->ws.async_write(asio::buffer(link->out.front()), asio::as_tuple(asio::use_awaitable));
    link->out.pop_front();
    if (ec) link->out.clear();
  }
  link->writing = false;
}

asio::awaitable<void> floor_request(std::shared_ptr<FloorLink> link,
                                    std::shared_ptr<zx::device::DeviceRegistry> registry, json::value request) {
  const auto& params = request.at("params").as_object();
  std::string serial(params.at("serial").as_string());
  std::string command(params.at("command").as_string());
  auto job = zx::bridge::run_device_job(registry, std::move(serial), std::move(command), kJobLimit);
  auto result = co_await std::move(job);
  json::object reply{{"id", request.at("id")}, {"ok", result.has_value()}};
  if (result) reply["result"] = json::object{{"output", *result}};
  else reply["error"] = result.error();
  link->out.push_back(json::serialize(reply));
  if (!std::exchange(link->writing, true))
    asio::co_spawn(link->ws.get_executor(), floor_write(link), asio::detached);
}

// Connects to `port` and serves its requests until the peer goes.
asio::awaitable<void> run_floor_link(int port, std::shared_ptr<zx::device::DeviceRegistry> registry) {
  auto link = std::make_shared<FloorLink>(co_await asio::this_coro::executor);
  auto& socket = beast::get_lowest_layer(link->ws);
  auto [connect_ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
      asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return;
  socket.socket().set_option(tcp::no_delay(true));
  link->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::authorization, "Bearer " + kToken); }));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [handshake_ec] = co_await link->ws.async_handshake(host, "/bridge", asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await link->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    json::value message = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(n);
    if (message.is_object() && message.as_object().contains("method"))
      asio::co_spawn(link->ws.get_executor(), floor_request(link, registry, std::move(message)), asio::detached);
  }
}

}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
  if (!zx::test::FakePhones::available()) {
    std::fprintf(stderr, "run me through bench/run.sh hub (I need the test harness)\n");
    return 2;
  }
  auto daemon = zx::test::FakePhones::from_env();
  std::vector<std::string> transports;
  for (int i = 0; i < kPhones; ++i) transports.push_back(daemon.add({}).serial);

  zx::test::HubPeer hub({.token = kToken});
  hub.set_auto_welcome(json::object{{"bridge_id", "bench"}});
  zx::test::HubPeer floor_hub({.token = kToken});

  const auto data_dir = std::filesystem::temp_directory_path() / ("zx-bench-hub-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir);
  zx::bridge::BridgeConfig config;
  config.data_dir = data_dir;
  config.name = "bench";
  config.version = "0.0.0";
  config.adb_server = zx::test::adb_endpoint_from_env();
  config.manage_adb_server = false;
  config.refresh_period = 500ms;

  int status = 0;
  {
    Runtime rt(4);
    auto started = rt.run(zx::bridge::start_bridge_service(config));
    if (!started) {
      std::fprintf(stderr, "bridge start: %s\n", started.error().c_str());
      return 1;
    }
    auto handle = *started;
    rt.run(zx::bridge::start_hub_link(handle, zx::bridge::Pairing{kToken, hub.url()}));
    const auto serials = listed_serials(hub, transports);

    zx::device::AdbClient client;
    client.server = zx::test::adb_endpoint_from_env();
    auto registry = zx::device::create_device_registry(client);
    auto floor_registry = zx::device::create_device_registry(client);
    asio::co_spawn(asio::make_strand(rt.io()), run_floor_link(floor_hub.port(), floor_registry), asio::detached);
    floor_hub.wait_connections(1, 101);

    std::printf("%-9s %-8s %10s %10s %12s\n", "in-flight", "path", "p50 ms", "p99 ms", "requests/s");
    double log_ratio_sum = 0;
    int ratio_count = 0;
    for (const int in_flight : {1, 32}) {
      const int batches = in_flight == 1 ? 300 : 30;
      // Warm both paths so that neither pays for first connections.
      int next_id = 0;
      std::vector<double> warm;
      double warm_busy = 0;
      hub_batch(hub, serials, in_flight, next_id, warm, warm_busy);
      direct_batch(rt, registry, transports, in_flight, false, warm, warm_busy);
      direct_batch(rt, registry, transports, in_flight, true, warm, warm_busy);
      hub_batch(floor_hub, transports, in_flight, next_id, warm, warm_busy);

      std::vector<double> hub_samples, direct_samples, shell_samples, floor_samples;
      double hub_busy = 0, direct_busy = 0, shell_busy = 0, floor_busy = 0;
      for (int b = 0; b < batches; ++b) {
        hub_batch(hub, serials, in_flight, next_id, hub_samples, hub_busy);
        direct_batch(rt, registry, transports, in_flight, false, direct_samples, direct_busy);
        hub_batch(floor_hub, transports, in_flight, next_id, floor_samples, floor_busy);
        direct_batch(rt, registry, transports, in_flight, true, shell_samples, shell_busy);
      }
      const Stats h = summarise(hub_samples, hub_busy);
      const Stats d = summarise(direct_samples, direct_busy);
      const Stats f = summarise(floor_samples, floor_busy);
      const Stats sh = summarise(shell_samples, shell_busy);
      std::printf("%-9d %-8s %10.3f %10.3f %12.0f\n", in_flight, "hub", h.p50, h.p99, h.per_second);
      std::printf("%-9d %-8s %10.3f %10.3f %12.0f\n", in_flight, "floor", f.p50, f.p99, f.per_second);
      std::printf("%-9d %-8s %10.3f %10.3f %12.0f\n", in_flight, "job", d.p50, d.p99, d.per_second);
      std::printf("%-9d %-8s %10.3f %10.3f %12.0f\n", in_flight, "shell", sh.p50, sh.p99, sh.per_second);
      const double ratio = h.per_second / d.per_second;  // direct time / hub time per request
      std::printf("%-9d time per request, job / hub: %.2f; job / floor: %.2f; floor / hub: %.2f; "
                  "shell alone / hub: %.2f\n",
                  in_flight, ratio, f.per_second / d.per_second, h.per_second / f.per_second,
                  h.per_second / sh.per_second);
      log_ratio_sum += std::log(ratio);
      ++ratio_count;
    }
    rt.run(zx::bridge::shutdown_bridge_service(handle));
    std::printf("ratio=%.2f\n", std::exp(log_ratio_sum / ratio_count));
  }
  for (const auto& t : transports) daemon.remove(t);
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);
  return status;
}
