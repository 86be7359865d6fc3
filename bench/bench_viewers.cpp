// Viewers benchmark, run under the test harness (bench/run.sh viewers): the real bridge
// with its stream server, 16 fake phones streaming at the thumb tier and one at the live
// tier (real H.264, the phones stamping each frame with their CLOCK_MONOTONIC time), and
// 1, 16 and 64 WebSocket viewers that each subscribe to all 17 phones: one of them
// subscribes and never reads, the others read as fast as they can (with 1, the stalled
// viewer comes on top; 64 is the server's limit). Each count runs over ws:// and over
// wss:// (the window's case on Linux).
//
// The phone's own leg (adb transport, big key frames) dwarfs what the bridge does, so
// the figure that matters is the latency the bridge adds: from the moment its packet
// reader has a frame whole to the viewer's receipt. A tap in this process reads each
// encoder's broadcast and notes when every frame was read; viewers note when they got it.
//
// For each count, over a fixed window: frames delivered and dropped per viewer (drops as
// the bridge counts them in its stats messages), added latency p50 and p99, phone to
// viewer p50 and p99, the time to first frame, CPU of the bridge's threads per viewer and
// per delivered Mbit/s, heap per viewer, and the viewers' own CPU per viewer (they run in
// this process, on four threads of their own, and compete with the server for the cores).
//
// The floor is the least any server could do here: a minimal broadcaster in this process
// that takes the same encoders' frames and writes each, as it comes, to one Beast
// WebSocket per viewer (no subscriptions, no cache, no stats), with the same viewers. Its
// CPU counts its own threads and the bridge's (which still read the phones).
//
// Prints, last, ratio=<5 ms / added p99 at 64 viewers over TLS>. For profiling, a part
// of the runs: ZX_BENCH_COUNTS=64 (counts, comma-separated), ZX_BENCH_LINKS=wss (ws,
// wss), ZX_BENCH_FLOOR=0 (no floor); ZX_BENCH_THREADS=4,8 (the bridge's and the
// floor's threads, by default the program's run-time count; then the viewers', 4).
#include "bench/stats.hpp"
#include "bridge/src/service.hpp"
#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/hub.hpp"
#include "bridge/src/stream/protocol.hpp"
#include "bridge/src/tls.hpp"
#include "common/guard.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "common/threads.hpp"
#include "tests/support/fake_phones.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zx::stream::Encoder;
using zx::stream::FramePacket;
using zx::stream::SharedPacket;
using zx::stream::Tier;

namespace {

constexpr int kThumbPhones = 16;
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 8s;

struct Sub {
  std::uint32_t id;
  std::string serial;
  Tier tier;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

double to_us(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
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

// A pool of threads running one context, their ids known for CPU accounting.
struct Pool {
  explicit Pool(int n) : tids(n) {
    std::atomic<int> named{0};
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, i, &named] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        ++named;
        io.run();
      });
    while (named.load() < n) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Pool() {
    if (!threads.empty()) stop();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<pid_t> tids;
  std::vector<std::thread> threads;
};

// When the bridge's packet reader had each frame: a receiver of every measured encoder's
// broadcast, polled by a thread of its own (the broadcast holds 256 packets, several
// seconds of video), so the tap adds no task to the bridge's threads.
class ReadTap {
 public:
  ReadTap(const std::vector<std::shared_ptr<Encoder>>& encoders, const std::vector<std::uint32_t>& ids) {
    for (std::size_t i = 0; i < encoders.size(); ++i)
      taps_.push_back(Tap{ids[i], zx::stream::subscribe_encoder_packets(encoders[i]).receiver, {}});
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        poll();
        std::this_thread::sleep_for(5ms);
      }
      poll();
    });
  }
  ~ReadTap() { finish(); }
  void finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  // Microseconds of the read, or nothing when the frame was not seen.
  std::optional<double> read_us(std::uint32_t id, std::uint64_t pts) const {
    for (const auto& tap : taps_) {
      if (tap.id != id) continue;
      const auto it = tap.read_at.find(pts);
      if (it != tap.read_at.end()) return it->second;
    }
    return std::nullopt;
  }

 private:
  struct Tap {
    std::uint32_t id;
    zx::BroadcastReceiver<SharedPacket> receiver;
    std::unordered_map<std::uint64_t, double> read_at;
  };
  void poll() {
    for (auto& tap : taps_) {
      for (int i = 0; i < 1000; ++i) {
        auto item = tap.receiver.try_recv();
        if (!item) break;
        if (item->index() != 0) continue;
        if (const auto* frame = std::get_if<FramePacket>(&*std::get<0>(*item)))
          tap.read_at[frame->pts] = to_us(frame->read_at);
      }
    }
  }
  std::vector<Tap> taps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Receipt {
  std::uint32_t id;
  std::uint64_t pts;
  double at_us;
};

// What one viewer saw; written by its task, read after it ended.
struct ViewerRecord {
  std::vector<Receipt> receipts;  // frames received while measuring
  std::uint64_t bytes = 0;        // their payload bytes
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

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::ssl::context& client_tls() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);  // the bridge's certificate is made at its start
    return c;
  }();
  return context;
}

template <typename Ws>
asio::awaitable<void> run_viewer(std::uint16_t port, std::vector<Sub> subs, zx::CancelToken stop, Round& round,
                                 ViewerRecord& record, bool stall) {
  try {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Ws> socket;
    if constexpr (std::is_same_v<Ws, TlsWs>)
      socket = std::make_shared<Ws>(ex, client_tls());
    else
      socket = std::make_shared<Ws>(ex);
    auto& ws = *socket;
    // The round's end closes the connection, which ends the read below; a timed race
    // around every read would cost more than the reading it measures.
    auto closer = [](zx::CancelToken stop, std::shared_ptr<Ws> socket) -> asio::awaitable<void> {
      co_await zx::wait_cancelled(&stop);
      beast::get_lowest_layer(*socket).close();
    };
    asio::co_spawn(ex, closer(stop, socket), asio::detached);
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    beast::get_lowest_layer(ws).expires_never();
    if constexpr (std::is_same_v<Ws, TlsWs>)
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    ws.read_message_max(16 * 1024 * 1024);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/zxstream", asio::use_awaitable);
    std::map<std::uint32_t, Clock::time_point> sub_sent;
    for (const auto& sub : subs) {
      json::object cmd{{"t", "sub"}, {"id", sub.id}, {"serial", sub.serial}, {"tier", zx::stream::tier_text(sub.tier)}};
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
      const double at = now_us();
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
          record.receipts.push_back({id, pts, at});
          record.bytes += size - 16;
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

// The floor: one Beast WebSocket per viewer, each frame written to every viewer as it
// comes, through a per-viewer queue of at most 384 messages (as the bridge's) so that
// the viewer that never reads costs drops, not memory.
class Floor {
 public:
  Floor(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls) : io_(io), tls_(std::move(tls)), acceptor_(io) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return port_; }

  // Forwards the encoders' frames until `stop`; one task per encoder.
  void feed(const std::vector<std::shared_ptr<Encoder>>& encoders, const std::vector<std::uint32_t>& ids,
            zx::CancelToken stop) {
    for (std::size_t i = 0; i < encoders.size(); ++i)
      asio::co_spawn(asio::make_strand(io_), forward(encoders[i], ids[i], stop), asio::detached);
  }

  void close() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    std::lock_guard lock(viewers_lock_);
    for (auto& v : viewers_) v->close();
    viewers_.clear();
  }

  // Drops of every viewer but the one that drops most (the one that never reads), as the
  // bridge's rows count only the readers'.
  std::uint64_t dropped() {
    std::uint64_t n = 0, most = 0;
    std::lock_guard lock(viewers_lock_);
    for (auto& v : viewers_) {
      const std::uint64_t d = v->dropped.load();
      n += d;
      most = std::max(most, d);
    }
    return viewers_.size() > 1 ? n - most : n;
  }
  void reset_dropped() {
    std::lock_guard lock(viewers_lock_);
    for (auto& v : viewers_) v->dropped = 0;
  }

 private:
  struct Message {
    std::array<std::uint8_t, 16> header;
    SharedPacket packet;
  };
  struct Viewer : std::enable_shared_from_this<Viewer> {
    virtual ~Viewer() = default;
    virtual void push(const Message& m) = 0;
    virtual void close() = 0;
    std::atomic<std::uint64_t> dropped{0};
  };
  template <typename Ws>
  struct ViewerOf : Viewer {
    explicit ViewerOf(std::unique_ptr<Ws> ws) : ws(std::move(ws)), strand(asio::make_strand(this->ws->get_executor())) {}
    void push(const Message& m) override {
      asio::post(strand, [self = std::static_pointer_cast<ViewerOf>(this->shared_from_this()), m] {
        if (self->dead) return;
        if (self->queue.size() >= 384) {
          self->dropped.fetch_add(1);
          return;
        }
        self->queue.push_back(m);
        if (!self->writing) self->write_next();
      });
    }
    void write_next() {
      writing = true;
      const auto& m = queue.front();
      const auto& frame = std::get<FramePacket>(*m.packet);
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(m.header), asio::buffer(frame.bytes)};
      ws->binary(true);
      ws->async_write(buffers, asio::bind_executor(strand, [self = std::static_pointer_cast<ViewerOf>(
                                                                this->shared_from_this())](auto ec, std::size_t) {
                        self->queue.pop_front();
                        if (ec) {
                          self->dead = true;
                          self->queue.clear();
                        }
                        if (self->queue.empty())
                          self->writing = false;
                        else
                          self->write_next();
                      }));
    }
    void close() override {
      asio::post(strand, [self = std::static_pointer_cast<ViewerOf>(this->shared_from_this())] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*self->ws).socket().close(ignored);
      });
    }
    std::unique_ptr<Ws> ws;
    asio::any_io_executor strand;
    std::deque<Message> queue;
    bool writing = false;
    bool dead = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(asio::make_strand(io_), start_viewer(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> start_viewer(asio::ip::tcp::socket socket) {
    try {
      std::shared_ptr<Viewer> viewer;
      if (tls_) {
        auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *tls_);
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await ws->async_accept(asio::use_awaitable);
        beast::get_lowest_layer(*ws).expires_never();
        viewer = std::make_shared<ViewerOf<TlsWs>>(std::move(ws));
      } else {
        auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
        co_await ws->async_accept(asio::use_awaitable);
        beast::get_lowest_layer(*ws).expires_never();
        viewer = std::make_shared<ViewerOf<PlainWs>>(std::move(ws));
      }
      std::lock_guard lock(viewers_lock_);
      viewers_.push_back(std::move(viewer));
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> forward(std::shared_ptr<Encoder> encoder, std::uint32_t id, zx::CancelToken stop) {
    auto receiver = zx::stream::subscribe_encoder_packets(encoder).receiver;
    for (;;) {
      auto item = co_await zx::run_guarded(receiver.recv(), &stop, zx::Deadline::max());
      if (!item || item->index() == 2) co_return;
      if (item->index() != 0) continue;
      const auto& packet = std::get<0>(*item);
      const auto* frame = std::get_if<FramePacket>(&*packet);
      if (!frame) continue;
      Message m{zx::stream::frame_header(id, zx::stream::kKindFrame, frame->key ? 1 : 0, 1, frame->pts), packet};
      std::vector<std::shared_ptr<Viewer>> viewers;
      {
        std::lock_guard lock(viewers_lock_);
        viewers = viewers_;
      }
      for (auto& v : viewers) v->push(m);
    }
  }

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex viewers_lock_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
};

struct Result {
  int viewers = 0;
  double frames_per_viewer_s = 0;
  double dropped_per_viewer = 0;
  zx::bench::Stats added;
  zx::bench::Stats phone;  // phone to viewer
  // Per frame: the added latency of the first viewer to get it, and how much later the
  // last reader got it (the fan-out's spread, where serial per-viewer work shows).
  zx::bench::Stats first_viewer;
  zx::bench::Stats spread;
  zx::bench::Stats first_frame;
  double cpu_ms_per_s_per_viewer = 0;
  double cpu_ms_per_mbit = 0;  // CPU ms per second, per delivered Mbit/s
  double kib_per_viewer = 0;
  double client_cpu_ms_per_s_per_viewer = 0;  // the viewers' own reading, in this process
  std::size_t unmatched = 0;  // frames the tap had not seen
  int failed = 0;
};

struct Target {
  std::uint16_t port;
  bool tls;
  std::vector<pid_t> threads;  // whose CPU counts
  std::vector<pid_t> clients;  // the viewers' threads
  Floor* floor = nullptr;      // drops counted there, not in stats messages
};

// A comma-separated list from the environment, or `fallback`.
std::vector<std::string> env_list(const char* name, std::vector<std::string> fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  std::vector<std::string> out;
  std::string_view rest(text);
  while (!rest.empty() && out.size() < 16) {
    const auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

std::vector<std::shared_ptr<Encoder>> find_encoders(const zx::stream::StreamHub& hub, const std::vector<Sub>& subs,
                                                    std::vector<std::uint32_t>& ids) {
  std::vector<std::shared_ptr<Encoder>> found;
  ids.clear();
  for (const auto& encoder : zx::stream::list_encoders(hub)) {
    for (const auto& sub : subs) {
      if (encoder->serial == sub.serial && encoder->tier == sub.tier && !encoder->cancel.cancelled()) {
        found.push_back(encoder);
        ids.push_back(sub.id);
      }
    }
  }
  return found;
}

Result measure(asio::io_context& clients, const zx::stream::StreamHub& hub, const Target& target,
               const std::vector<Sub>& subs, int count) {
  zx::CancelToken stop;
  Round round;
  const int readers = count > 1 ? count - 1 : count;
  std::vector<ViewerRecord> records(readers + 1);
  const double heap_before = heap_kib();
  std::vector<zx::TaskHandle> tasks;
  for (int i = 0; i <= readers; ++i) {
    auto viewer = target.tls ? run_viewer<TlsWs>(target.port, subs, stop, round, records[i], i == readers)
                             : run_viewer<PlainWs>(target.port, subs, stop, round, records[i], i == readers);
    tasks.push_back(zx::spawn_task(clients.get_executor(), std::move(viewer)));
  }
  std::this_thread::sleep_for(kWarmUp);
  std::vector<std::uint32_t> ids;
  const auto encoders = find_encoders(hub, subs, ids);
  ReadTap tap(encoders, ids);
  round.snapshot_drops = true;
  if (target.floor) target.floor->reset_dropped();
  std::this_thread::sleep_for(2500ms);  // one stats message (every 2 s) takes the snapshot
  const double heap_during = heap_kib();
  const std::uint64_t floor_dropped_start = target.floor ? target.floor->dropped() : 0;
  const double cpu_start = threads_cpu_seconds(target.threads);
  const double client_cpu_start = threads_cpu_seconds(target.clients);
  const auto start = Clock::now();
  round.measuring = true;
  std::this_thread::sleep_for(kWindow);
  round.measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = threads_cpu_seconds(target.threads) - cpu_start;
  const double client_cpu = threads_cpu_seconds(target.clients) - client_cpu_start;
  const std::uint64_t floor_dropped = target.floor ? target.floor->dropped() - floor_dropped_start : 0;
  std::this_thread::sleep_for(2500ms);  // the next stats message carries the drops of the window
  tap.finish();
  stop.cancel();
  for (const auto& t : tasks)
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(10ms);

  Result r;
  r.viewers = count;
  std::vector<double> added, phone, first;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<double, double>> per_frame;  // earliest, latest
  std::uint64_t frames = 0, dropped = 0, bytes = 0;
  for (int i = 0; i < readers; ++i) {
    const auto& rec = records[i];
    if (rec.failed) {
      ++r.failed;
      std::fprintf(stderr, "viewer %d: %s\n", i, rec.error.c_str());
    }
    for (const auto& receipt : rec.receipts) {
      phone.push_back((receipt.at_us - static_cast<double>(receipt.pts)) / 1000.0);
      if (const auto read = tap.read_us(receipt.id, receipt.pts)) {
        const double ms = (receipt.at_us - *read) / 1000.0;
        added.push_back(ms);
        auto [it, fresh] = per_frame.try_emplace({receipt.id, receipt.pts}, ms, ms);
        if (!fresh) it->second = {std::min(it->second.first, ms), std::max(it->second.second, ms)};
      } else
        ++r.unmatched;
    }
    first.insert(first.end(), rec.first_frame_ms.begin(), rec.first_frame_ms.end());
    frames += rec.receipts.size();
    bytes += rec.bytes;
    for (const auto& [id, n] : rec.dropped) {
      const auto before = rec.dropped_at_start.find(id);
      dropped += n - (before == rec.dropped_at_start.end() ? 0 : before->second);
    }
  }
  if (target.floor) dropped = floor_dropped;
  r.frames_per_viewer_s = static_cast<double>(frames) / readers / seconds;
  r.dropped_per_viewer = static_cast<double>(dropped) / readers;
  r.added = zx::bench::summarise(added, seconds * 1000.0);
  r.phone = zx::bench::summarise(phone, seconds * 1000.0);
  std::vector<double> earliest, spread;
  for (const auto& [key, span] : per_frame) {
    earliest.push_back(span.first);
    spread.push_back(span.second - span.first);
  }
  r.first_viewer = zx::bench::summarise(earliest);
  r.spread = zx::bench::summarise(spread);
  r.first_frame = zx::bench::summarise(first);
  const double cpu_ms_per_s = cpu * 1000.0 / seconds;
  r.cpu_ms_per_s_per_viewer = cpu_ms_per_s / (readers + 1);
  const double mbit_per_s = static_cast<double>(bytes) * 8 / 1e6 / seconds;
  r.cpu_ms_per_mbit = mbit_per_s > 0 ? cpu_ms_per_s / mbit_per_s : 0;
  r.kib_per_viewer = (heap_during - heap_before) / (readers + 1);
  r.client_cpu_ms_per_s_per_viewer = client_cpu * 1000.0 / seconds / (readers + 1);
  return r;
}

void print_header() {
  std::printf("%-7s %-5s %7s %10s %9s %9s %9s %9s %9s %9s %10s %11s %10s %6s %10s\n", "server", "link", "viewers",
              "frames/s/v", "dropped/v", "added_p50", "added_p99", "p2v_p50", "p2v_p99", "first_ms", "cpu_ms/s/v",
              "cpu_ms/Mbit", "KiB/viewer", "failed", "client_cpu");
}

void print_row(const char* server, bool tls, const Result& r) {
  std::printf("%-7s %-5s %7d %10.1f %9.1f %9.2f %9.2f %9.2f %9.2f %9.1f %10.3f %11.3f %10.1f %6d %10.3f\n", server,
              tls ? "wss" : "ws", r.viewers, r.frames_per_viewer_s, r.dropped_per_viewer, r.added.p50, r.added.p99,
              r.phone.p50, r.phone.p99, r.first_frame.p50, r.cpu_ms_per_s_per_viewer, r.cpu_ms_per_mbit,
              r.kib_per_viewer, r.failed, r.client_cpu_ms_per_s_per_viewer);
  if (r.viewers > 1)
    std::printf("        first viewer per frame: added p50 %.2f p99 %.2f ms; last reader after it: p50 %.2f p99 %.2f ms\n",
                r.first_viewer.p50, r.first_viewer.p99, r.spread.p50, r.spread.p99);
  if (r.unmatched) std::printf("        (%zu frames not seen by the read tap)\n", r.unmatched);
  std::fflush(stdout);
}

// Time to first frame of one viewer subscribing to every phone while no encoder runs.
zx::bench::Stats cold_first_frames(asio::io_context& clients, std::uint16_t port, const std::vector<Sub>& subs) {
  zx::CancelToken stop;
  Round round;
  ViewerRecord record;
  auto task = zx::spawn_task(clients.get_executor(), run_viewer<PlainWs>(port, subs, stop, round, record, false));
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
  zx::platform::ignore_broken_pipes();  // before any thread
  try {
    zx::test::FakePhones phones = zx::test::FakePhones::from_env();
    std::vector<Sub> subs;
    for (int i = 0; i < kThumbPhones; ++i) {
      const auto phone = phones.add({.model = "Thumb_" + std::to_string(i)});
      phones.set_scrcpy(phone.serial, {{"pts", "clock"}});
      subs.push_back({static_cast<std::uint32_t>(i + 1), phone.serial, Tier::thumb});
    }
    const auto live = phones.add({.model = "Live"});
    phones.set_scrcpy(live.serial, {{"stream", "live"}, {"pts", "clock"}});
    subs.push_back({static_cast<std::uint32_t>(kThumbPhones + 1), live.serial, Tier::live});

    const auto dir = std::filesystem::temp_directory_path() / ("bench_viewers." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "scrcpy-server.jar", std::ios::binary) << std::string(100000, 'j');

    // The bridge on threads of its own, as many as the program's run time has on this
    // machine, so their CPU time is the bridge's alone; the floor on as many more; the
    // viewers on four. ZX_BENCH_THREADS=bridge,clients changes the bridge's and the
    // viewers' counts.
    const auto thread_counts = env_list("ZX_BENCH_THREADS", {std::to_string(zx::runtime_thread_count()), "4"});
    const int bridge_threads = std::clamp(std::atoi(thread_counts.front().c_str()), 1, 16);
    const int client_threads = std::clamp(std::atoi(thread_counts.back().c_str()), 1, 16);
    Pool bridge(bridge_threads);
    Pool floor_pool(bridge_threads);
    Pool clients(client_threads);

    zx::bridge::BridgeConfig config;
    config.data_dir = dir / "data";
    config.name = "bench";
    config.version = "0.1.8";
    config.refresh_period = 200ms;
    config.adb_server = zx::test::adb_endpoint_from_env();
    config.manage_adb_server = false;
    config.scrcpy_jar = dir / "scrcpy-server.jar";
    config.tls = true;  // one port: TLS and plain connections alike
    auto started =
        asio::co_spawn(bridge.io, zx::bridge::start_bridge_service(std::move(config)), asio::use_future).get();
    if (!started) throw std::runtime_error("bridge start: " + started.error());
    auto handle = *started;
    if (!handle->service->relay_port || !handle->stream_server)
      throw std::runtime_error("the bridge runs no stream server");
    const std::uint16_t port = *handle->service->relay_port;
    const auto hub = handle->stream_server->hub;
    // Encoders start only for phones in the bridge's device list.
    for (int i = 0; i < 1000; ++i) {
      if (handle->service->devices.borrow().size() >= subs.size()) break;
      std::this_thread::sleep_for(20ms);
    }

    std::printf("viewers: %d thumb phones (15 frames/s) + 1 live phone (60 frames/s, ~6 Mbit/s); each viewer "
                "subscribes to all %zu, one of them never reads; %lld s per count\n",
                kThumbPhones, subs.size(), static_cast<long long>(kWindow / 1s));
    std::printf("added: from the bridge's read of a frame to the viewer's receipt; p2v: phone to viewer\n");
    const auto cold = cold_first_frames(clients.io, port, subs);
    std::printf("first frame, cold (encoders starting): p50 %.1f ms, p99 %.1f ms\n", cold.p50, cold.p99);
    print_header();
    std::vector<bool> links;
    for (const auto& link : env_list("ZX_BENCH_LINKS", {"ws", "wss"})) links.push_back(link == "wss");
    std::vector<int> counts;
    for (const auto& count : env_list("ZX_BENCH_COUNTS", {"1", "16", "64"}))
      counts.push_back(std::clamp(std::atoi(count.c_str()), 1, 64));
    const bool with_floor = env_list("ZX_BENCH_FLOOR", {"1"}).front() != "0";
    std::map<std::pair<bool, int>, Result> bridge_results;
    for (bool tls : links) {
      for (int count : counts) {
        const auto r = measure(clients.io, *hub, Target{port, tls, bridge.tids, clients.tids}, subs, count);
        bridge_results[{tls, count}] = r;
        print_row("bridge", tls, r);
      }
    }

    // The floor, fed by the same encoders, held as active users while it runs.
    std::map<bool, Result> floor_results;
    if (with_floor) {
      std::vector<std::shared_ptr<Encoder>> held;
      std::vector<std::uint32_t> ids;
      for (const auto& sub : subs) {
        auto encoder = zx::stream::ensure_encoder(hub, sub.serial, sub.tier, false);
        if (!encoder) throw std::runtime_error("no encoder for " + sub.serial);
        held.push_back(encoder);
        ids.push_back(sub.id);
      }
      auto tls = zx::bridge::make_local_tls_config();
      if (!tls) throw std::runtime_error("floor TLS: " + tls.error());
      std::vector<pid_t> threads = bridge.tids;
      threads.insert(threads.end(), floor_pool.tids.begin(), floor_pool.tids.end());
      for (bool use_tls : links) {
        Floor floor(floor_pool.io, use_tls ? tls->server_config : nullptr);
        zx::CancelToken stop;
        floor.feed(held, ids, stop);
        const auto r = measure(clients.io, *hub, Target{floor.port(), use_tls, threads, clients.tids, &floor}, subs, 64);
        floor_results[use_tls] = r;
        print_row("floor", use_tls, r);
        stop.cancel();
        floor.close();
        std::this_thread::sleep_for(300ms);
      }
      for (auto& encoder : held) zx::stream::set_encoder_idle(*encoder, false);
    }

    const auto& tls64 = bridge_results[{true, 64}];
    const auto& floor_tls = floor_results[true];
    const double cpu_vs_floor =
        floor_tls.cpu_ms_per_s_per_viewer > 0 ? tls64.cpu_ms_per_s_per_viewer / floor_tls.cpu_ms_per_s_per_viewer : 0;
    std::printf("64 viewers over TLS: added p50 %.2f ms (goal < 1), added p99 %.2f ms (goal <= 5), CPU per viewer "
                "%.2fx the floor's (goal <= 2)\n",
                tls64.added.p50, tls64.added.p99, cpu_vs_floor);

    asio::co_spawn(bridge.io, zx::bridge::shutdown_bridge_service(handle), asio::use_future).get();
    std::this_thread::sleep_for(200ms);
    clients.stop();
    floor_pool.stop();
    bridge.stop();
    std::filesystem::remove_all(dir);
    std::printf("ratio=%.3f\n", tls64.added.p99 > 0 ? 5.0 / tls64.added.p99 : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_viewers: %s\n", e.what());
    return 1;
  }
}
