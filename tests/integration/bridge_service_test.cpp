// The bridge service against the real adb server with fake phones: start, the device
// list and its refresh, the adb error, the hub link slot and shut-down.
#include "bridge/src/device_list.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/service.hpp"
#include "bridge/src/status.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using zx::bridge::BridgeConfig;
using zx::bridge::BridgeDevice;
using zx::bridge::BridgeHandle;
using zx::bridge::DeviceList;
using zx::test::PhoneSpec;

namespace {


using zx::test::eventually;

// A TCP relay on 127.0.0.1 in front of the adb server, on its own thread, that can be
// taken down and brought back on the same port. It counts the connections it accepted.
class AdbRelay {
 public:
  explicit AdbRelay(tcp::endpoint target) : target_(target), work_(io_.get_executor()) {
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AdbRelay() {
    down();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] tcp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

  void up() {
    run_here([this] {
      acceptor_ = std::make_shared<tcp::acceptor>(io_);
      acceptor_->open(tcp::v4());
      acceptor_->set_option(tcp::acceptor::reuse_address(true));
      acceptor_->bind(endpoint());
      acceptor_->listen();
      asio::co_spawn(io_, accept_loop(acceptor_), asio::detached);
    });
  }

  // Stops listening and cuts every relayed connection.
  void down() {
    run_here([this] {
      if (acceptor_) acceptor_->close();
      acceptor_.reset();
      for (auto& socket : sockets_) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
      sockets_.clear();
    });
  }

 private:
  void run_here(std::function<void()> fn) {
    asio::post(io_, asio::use_future(std::move(fn))).get();
  }

  // Keeps its acceptor alive; a connection accepted just before down() is dropped.
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, client] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || !acceptor->is_open()) co_return;
      ++accepted_;
      auto near = std::make_shared<tcp::socket>(std::move(client));
      auto far = std::make_shared<tcp::socket>(io_);
      sockets_.push_back(near);
      sockets_.push_back(far);
      asio::co_spawn(io_, connect_and_pump(near, far), asio::detached);
    }
  }

  asio::awaitable<void> connect_and_pump(std::shared_ptr<tcp::socket> near, std::shared_ptr<tcp::socket> far) {
    auto [ec] = co_await far->async_connect(target_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      near->close(ec);
      co_return;
    }
    asio::co_spawn(io_, pump(near, far), asio::detached);
    asio::co_spawn(io_, pump(far, near), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::endpoint target_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<std::size_t> accepted_{0};
};

// Counts the changes of the device list as a watcher sees them, and keeps the last list.
struct ListWatcher {
  std::atomic<int> changes{0};
  std::atomic<bool> closed{false};
  std::mutex seen_lock;
  DeviceList seen;

  DeviceList last() {
    std::lock_guard lock(seen_lock);
    return seen;
  }

  static asio::awaitable<void> run(zx::WatchReceiver<DeviceList> rx, std::shared_ptr<ListWatcher> self) {
    while (co_await rx.changed()) {
      auto list = rx.borrow_and_mark_seen();
      {
        std::lock_guard lock(self->seen_lock);
        self->seen = std::move(list);
      }
      ++self->changes;
    }
    self->closed = true;
  }
};

const BridgeDevice* find_serial(const DeviceList& list, const std::string& serial) {
  for (const auto& d : list)
    if (d.serial == serial) return &d;
  return nullptr;
}

std::string adb_text(const zx::bridge::BridgeService& service) {
  std::shared_lock lock(service.adb_error_lock);
  return service.adb_error.value_or("ok");
}

std::string hub_connection(const zx::bridge::BridgeService& service) {
  std::shared_lock lock(service.hub_status_lock);
  return service.hub_status.connection;
}

class BridgeService : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    if (IsSkipped()) return;
    adb_ = zx::test::adb_endpoint_from_env();
    dir_ = fs::temp_directory_path() / ("zx-bridge-" + zx::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    PhoneTest::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  BridgeConfig config(tcp::endpoint adb) const {
    BridgeConfig c;
    c.data_dir = dir_;
    c.name = "Bàn thử";
    c.version = "0.1.8";
    c.refresh_period = 50ms;
    c.adb_server = adb;
    c.manage_adb_server = false;
    c.timings.registry.cache_period = 0s;
    c.timings.hub_backoff_first = 50ms;
    c.timings.hub_backoff_max = 200ms;
    c.timings.hub_connect_limit = 2s;
    return c;
  }

  fs::path dir_;
  tcp::endpoint adb_;
};

using zx::test::closed_port;

}  // namespace

TEST_F(BridgeService, DeviceListFillsAndWatchersWakeOnlyOnChanges) {
  PhoneSpec one;
  one.model = "ZX_One";
  one.serialno = "ZXBRIDGE01";
  one.extra = {{"wm", "Physical size: 1080x2400\n"},
               {"props", {{"ro.build.version.release", "13"}, {"ro.build.version.sdk", "33"}}}};
  const auto first = add(one);
  PhoneSpec two;
  two.model = "ZX_Two";
  two.serialno = "ZXBRIDGE02";
  const auto second = add(two);
  AdbRelay relay(adb_);
  relay.up();

  zx::test::run([&]() -> asio::awaitable<void> {
    BridgeConfig c = config(relay.endpoint());
    // The adb server already runs: making sure of it leaves no error.
    c.manage_adb_server = true;
    c.adb_path = zx::test::adb_bin_from_env();
    auto started = co_await zx::bridge::start_bridge_service(std::move(c));
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) co_return;
    auto handle = *started;
    auto& service = *handle->service;
    EXPECT_EQ(hub_connection(service), "unpaired");
    EXPECT_FALSE(handle->hub_link.has_value());

    auto watcher = std::make_shared<ListWatcher>();
    asio::co_spawn(co_await asio::this_coro::executor, ListWatcher::run(service.devices, watcher), asio::detached);

    EXPECT_TRUE(co_await eventually([&] {
      const auto list = watcher->last();
      return find_serial(list, "ZXBRIDGE01") && find_serial(list, "ZXBRIDGE02");
    }));
    const auto list = watcher->last();
    const auto* a = find_serial(list, "ZXBRIDGE01");
    const auto* b = find_serial(list, "ZXBRIDGE02");
    if (a && b) {
      EXPECT_EQ(*a, (BridgeDevice{"ZXBRIDGE01", first.serial, "device", "ZX_One", "13", 33, 1080, 2400, "wifi"}));
      EXPECT_EQ(b->transport, second.serial);
      EXPECT_EQ(zx::bridge::find_online_device_transport(service, "ZXBRIDGE02"), second.serial);
    }
    EXPECT_EQ(adb_text(service), "ok");

    // Several more passes over the same phones wake nobody.
    const int changes = watcher->changes;
    const auto seen_connections = relay.accepted();
    EXPECT_TRUE(co_await eventually([&] { return relay.accepted() >= seen_connections + 4; }));
    EXPECT_EQ(watcher->changes, changes);

    // A phone going away is a change: the adb server keeps it as offline, and the list
    // keeps its serial, or it is gone altogether.
    phones_->remove(second.serial);
    EXPECT_TRUE(co_await eventually([&] {
      const auto now = watcher->last();
      const auto* gone = find_serial(now, "ZXBRIDGE02");
      return !gone || gone->state == "offline";
    }));
    EXPECT_GT(watcher->changes, changes);
    EXPECT_EQ(zx::bridge::find_online_device_transport(service, "ZXBRIDGE02"), std::nullopt);

    co_await zx::bridge::shutdown_bridge_service(handle);
    EXPECT_TRUE(co_await eventually([&] { return watcher->closed.load(); }));
  }());
}

TEST_F(BridgeService, AdbErrorShowsWhileTheServerIsGoneAndClearsAfter) {
  PhoneSpec spec;
  spec.serialno = "ZXBRIDGE03";
  add(spec);
  AdbRelay relay(adb_);  // down at first: nothing listens on its port

  zx::test::run([&]() -> asio::awaitable<void> {
    BridgeConfig c = config(relay.endpoint());
    auto started = co_await zx::bridge::start_bridge_service(std::move(c));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto handle = *started;
    auto& service = *handle->service;

    EXPECT_TRUE(co_await eventually([&] { return adb_text(service) != "ok"; }));
    const std::string error = adb_text(service);
    EXPECT_TRUE(error.starts_with("adb server: ADB socket error: ")) << error;
    auto status = boost::json::parse(zx::bridge::write_bridge_status_json(zx::bridge::bridge_status_snapshot(service)));
    EXPECT_EQ(status.at("adb"), boost::json::value(error));

    relay.up();
    EXPECT_TRUE(co_await eventually([&] { return adb_text(service) == "ok"; }));
    EXPECT_TRUE(co_await eventually([&] { return find_serial(service.devices.borrow(), "ZXBRIDGE03") != nullptr; }));

    // Gone again: the error comes back and the list keeps what it had.
    relay.down();
    EXPECT_TRUE(co_await eventually([&] { return adb_text(service) != "ok"; }));
    EXPECT_NE(find_serial(service.devices.borrow(), "ZXBRIDGE03"), nullptr);
    co_await zx::bridge::shutdown_bridge_service(handle);
  }());
}

// With no adb to start anywhere, the status must keep saying why, not only that the
// server's port refuses connections.
TEST_F(BridgeService, AdbStartFailureStaysInTheStatusWhileTheServerIsUnreachable) {
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent-zx-bin", 1);
  const tcp::endpoint nowhere(asio::ip::make_address_v4("127.0.0.1"), closed_port());

  zx::test::run([&]() -> asio::awaitable<void> {
    BridgeConfig c = config(nowhere);
    c.manage_adb_server = true;
    c.adb_path = dir_ / "no-adb-here";
    c.timings.adb_restart_interval = 100ms;
    auto started = co_await zx::bridge::start_bridge_service(std::move(c));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto handle = *started;
    auto& service = *handle->service;
    // The first refresh may already have added why the server is unreachable.
    std::string start_reason = adb_text(service);
    if (const auto cut = start_reason.find("; adb server: "); cut != std::string::npos) start_reason.resize(cut);
    EXPECT_TRUE(start_reason.starts_with("adb: ")) << start_reason;

    // Several refreshes and restart attempts later, the reason is still there.
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually([&] { return std::chrono::steady_clock::now() - since > 600ms; }));
    const std::string later = adb_text(service);
    EXPECT_TRUE(later.starts_with(start_reason + "; adb server: ADB socket error: ")) << later;
    auto status = boost::json::parse(zx::bridge::write_bridge_status_json(zx::bridge::bridge_status_snapshot(service)));
    EXPECT_TRUE(std::string(status.at("adb").as_string()).starts_with(start_reason)) << status.at("adb");
    co_await zx::bridge::shutdown_bridge_service(handle);
  }());
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(BridgeService, HubLinkRunsOnlyWithAPairingAndStopEmptiesItsMaps) {
  const std::string token = "zxbr_" + std::string(40, 'q');
  const std::string join_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/bridge";
  ASSERT_TRUE(zx::bridge::save_pairing(dir_, zx::bridge::Pairing{token, join_url}));
  const tcp::endpoint nowhere(asio::ip::make_address_v4("127.0.0.1"), closed_port());

  zx::test::run([&]() -> asio::awaitable<void> {
    BridgeConfig c = config(nowhere);
    auto started = co_await zx::bridge::start_bridge_service(std::move(c));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto handle = *started;
    auto& service = *handle->service;

    EXPECT_TRUE(handle->hub_link.has_value());
    zx::TaskHandle link_task = handle->hub_link ? handle->hub_link->task : zx::TaskHandle();
    EXPECT_FALSE(link_task.done());
    // Nothing listens at the hub's address: the link keeps trying.
    EXPECT_TRUE(co_await eventually([&] { return hub_connection(service) == "offline"; }));
    EXPECT_FALSE(link_task.done());

    {
      std::unique_lock lock(service.hub_device_ids_lock);
      service.hub_device_ids = {{"S1", "d1"}};
    }
    {
      std::lock_guard lock(service.agent_setup_lock);
      service.agent_setup["d1"] = zx::bridge::AgentSetupState{"S1", "ready", std::nullopt, {}};
    }
    co_await zx::bridge::stop_hub_link(handle);
    EXPECT_FALSE(handle->hub_link.has_value());
    EXPECT_TRUE(link_task.done());
    EXPECT_TRUE(service.hub_device_ids.empty());
    EXPECT_TRUE(service.agent_setup.empty());

    // A second pairing replaces the link; the stop empties the maps with no link too.
    // (Arguments of coroutines are named here: g++ 12 destroys a temporary passed by
    // value inside a co_await twice.)
    zx::bridge::Pairing pairing{token, join_url};
    co_await zx::bridge::start_hub_link(handle, pairing);
    co_await zx::bridge::start_hub_link(handle, pairing);
    EXPECT_TRUE(handle->hub_link.has_value());
    co_await zx::bridge::shutdown_bridge_service(handle);
    EXPECT_FALSE(handle->hub_link.has_value());
    EXPECT_FALSE(handle->refresh_task.has_value());
    {
      std::unique_lock lock(service.hub_device_ids_lock);
      service.hub_device_ids = {{"S2", "d2"}};
    }
    co_await zx::bridge::stop_hub_link(handle);
    EXPECT_TRUE(service.hub_device_ids.empty());
    // A second shut-down finds nothing left to stop.
    co_await zx::bridge::shutdown_bridge_service(handle);
  }());
}

// With a jar the stream server runs too: its port is the status's relay_port, and the
// shut-down ends its accept loop with the rest.
TEST_F(BridgeService, ShutdownEndsEveryTaskItStarted) {
  const tcp::endpoint nowhere(asio::ip::make_address_v4("127.0.0.1"), closed_port());
  const fs::path jar = dir_ / "scrcpy-server.jar";
  std::ofstream(jar, std::ios::binary) << std::string(1000, 'j');
  for (const bool with_jar : {false, true}) {
    SCOPED_TRACE(with_jar ? "with a jar" : "without a jar");
    asio::io_context io;
    const auto start_and_stop = [](BridgeConfig c, bool with_jar) -> asio::awaitable<bool> {
      auto started = co_await zx::bridge::start_bridge_service(std::move(c));
      if (!started) co_return false;
      const auto& handle = *started;
      const auto port = handle->service->relay_port;
      EXPECT_EQ(port.has_value(), with_jar);
      EXPECT_EQ(handle->stream_server.has_value(), with_jar);
      if (port && handle->stream_server) {
        EXPECT_NE(*port, 0);
        EXPECT_EQ(*port, handle->stream_server->port);
        EXPECT_NE(*port, handle->service->forward_port);
      }
      const std::string status =
          zx::bridge::write_bridge_status_json(zx::bridge::bridge_status_snapshot(*handle->service));
      EXPECT_NE(status.find(port ? "\"relay_port\":" + std::to_string(*port) + "," : "\"relay_port\":null,"),
                std::string::npos)
          << status;
      co_await zx::bridge::shutdown_bridge_service(*started);
      co_return true;
    };
    BridgeConfig c = config(nowhere);
    if (with_jar) c.scrcpy_jar = jar;
    auto done = zx::spawn(io.get_executor(), start_and_stop(std::move(c), with_jar), asio::use_future);
    io.run_for(20s);
    // Out of work: the refresh, the relay flush and the stream server have all ended.
    EXPECT_TRUE(io.stopped());
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

TEST_F(BridgeService, FailedStartCancelsWhatItStarted) {
  // An OpenSSL configuration that offers no algorithm makes the TLS step fail for real;
  // it is read at program start, so the start runs in a fresh copy of this program.
  const fs::path conf = dir_ / "no-algorithms.cnf";
  {
    std::ofstream out(conf);
    out << "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
           "[evp_properties]\ndefault_properties = fips=yes\n";
  }
  const tcp::endpoint nowhere(asio::ip::make_address_v4("127.0.0.1"), closed_port());
  auto c = config(nowhere);
  c.tls = true;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  EXPECT_EXIT(
      {
        asio::io_context io;
        auto result = zx::spawn(io.get_executor(), zx::bridge::start_bridge_service(c), asio::use_future);
        io.run_for(20s);
        if (result.wait_for(0s) != std::future_status::ready) std::_Exit(2);
        auto started = result.get();
        if (started || !started.error().starts_with("tạo khoá TLS: ")) std::_Exit(3);
        // Nothing left running: the relay flush saw its token cancelled.
        std::_Exit(io.stopped() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("OPENSSL_CONF");
}
