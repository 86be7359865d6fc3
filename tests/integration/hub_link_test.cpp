// The hub link against a real WebSocket hub (tests/fixtures/hub_peer.py) and fake phones
// behind the real adb server: what the hub sees on the wire, how the link status moves,
// how the link ends and reconnects, and the agent set-up exchange.
#include "bridge/src/hub_link.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/service.hpp"
#include "bridge/src/setup_coordination.hpp"
#include "bridge/src/status.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using zx::bridge::AgentSetup;
using zx::bridge::AgentSetupState;
using zx::bridge::AgentSetupTask;
using zx::bridge::BridgeConfig;
using zx::bridge::BridgeDevice;
using zx::bridge::BridgeHandle;
using zx::bridge::BridgeService;
using zx::bridge::DeviceList;
using zx::bridge::HubLinkStatus;
using zx::bridge::Pairing;
using zx::test::FakePhones;
using zx::test::FrameFilter;
using zx::test::HubFrame;
using zx::test::HubPeer;
using zx::test::HubPeerOptions;

namespace {

constexpr std::string_view kRejected = "Mã ghép bị từ chối hoặc đã thu hồi — ghép lại máy tính này trên web";
const std::string kToken = "zxbr_Qm7vT2xk9LpR4sWz8NcY3hJd6FgB1aEu5o";
const std::string kName = "Bàn \"A\"\\1";
const std::string kVersion = "0.1.8";
const std::string kHello =
    R"({"type":"hello","version":"0.1.8","name":"Bàn \"A\"\\1","platform":"windows",)"
    R"("caps":["adb","scrcpy","agent_setup","usb_reverse","media","zxstream","runner_relay"]})";

// ---- The bridge under test ----------------------------------------------------------

std::filesystem::path fresh_dir() {
  const char* home = std::getenv("ZX_TEST_HOME");
  std::filesystem::path base = home && *home ? home : std::filesystem::temp_directory_path();
  std::random_device rd;
  auto dir = base / ("hub-link-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

tcp::endpoint adb_endpoint() {
  const std::string text = zx::test::adb_server_from_env();
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

// Short waits everywhere, so that every ending and every back-off step is quick.
BridgeConfig test_config() {
  BridgeConfig config;
  config.data_dir = fresh_dir();
  config.name = kName;
  config.version = kVersion;
  config.adb_server = adb_endpoint();
  config.manage_adb_server = false;
  config.refresh_period = 100ms;
  config.timings.registry.cache_period = 50ms;
  config.timings.hub_connect_limit = 5s;
  config.timings.hub_backoff_first = 50ms;
  config.timings.hub_backoff_max = 400ms;
  config.timings.hub_writer_wait = 300ms;
  config.timings.hub_link_stop_wait = 1s;
  config.timings.agent_setup_reply_wait = 500ms;
  return config;
}

// The bridge service on its own io_context with a few threads, for the length of a test.
class Bridge {
 public:
  explicit Bridge(BridgeConfig config = test_config()) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    auto started = run(zx::bridge::start_bridge_service(std::move(config)));
    if (!started) throw std::runtime_error("bridge start: " + started.error());
    handle_ = *started;
  }
  ~Bridge() {
    try {
      shutdown();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // After the shut-down every task ends on its own (request tasks once their command
    // is done or dropped): the context runs out of work. A task still waiting after 10 s
    // is one that nothing will wake.
    work_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    if (!io_.stopped()) ADD_FAILURE() << "tasks still waiting 10 s after the shut-down";
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::steady_clock::duration limit = 30s) {
    auto future = zx::spawn(io_.get_executor(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("bridge task overran its limit");
    return future.get();
  }

  void link(std::string url, std::string token = kToken) {
    run(zx::bridge::start_hub_link(handle_, Pairing{std::move(token), std::move(url)}));
  }
  void unlink() { run(zx::bridge::stop_hub_link(handle_)); }
  void shutdown(std::chrono::steady_clock::duration limit = 30s) {
    if (std::exchange(shut_down_, true)) return;
    run(zx::bridge::shutdown_bridge_service(handle_), limit);
  }

  BridgeService& service() { return *handle_->service; }

  HubLinkStatus status() {
    HubLinkStatus copy;
    {
      std::shared_lock lock(service().hub_status_lock);
      copy = service().hub_status;
    }
    // The pairing token is a secret: no status text may carry it.
    const std::string page = zx::bridge::write_bridge_status_json(zx::bridge::bridge_status_snapshot(service()));
    EXPECT_EQ(page.find(kToken.substr(5)), std::string::npos) << page;
    if (copy.last_error) {
      EXPECT_EQ(copy.last_error->find(kToken.substr(5)), std::string::npos) << *copy.last_error;
    }
    return copy;
  }

  // Polls the link status until `pred` holds: at most 1000 looks over 10 s.
  HubLinkStatus wait_status(const std::function<bool(const HubLinkStatus&)>& pred, const char* what) {
    HubLinkStatus s;
    for (int i = 0; i < 1000; ++i) {
      s = status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status never became " << what << "; last: " << s.connection << " / "
                  << s.last_error.value_or("(no error)");
    return s;
  }
  HubLinkStatus wait_connection(std::string_view state) {
    return wait_status([state](const HubLinkStatus& s) { return s.connection == state; }, std::string(state).c_str());
  }
  HubLinkStatus wait_error() {
    return wait_status([](const HubLinkStatus& s) { return s.last_error.has_value(); }, "a failure");
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<BridgeHandle> handle_;
  bool shut_down_ = false;
};

// Fake phones added by a test, removed when it ends.
class Phones {
 public:
  Phones() : daemon_(FakePhones::from_env()) {}
  ~Phones() {
    for (const auto& serial : added_) {
      try {
        daemon_.remove(serial);
      } catch (const std::exception&) {
      }
    }
  }
  zx::test::Phone add(zx::test::PhoneSpec spec = {}) {
    auto phone = daemon_.add(spec);
    added_.push_back(phone.serial);
    return phone;
  }
  void remove(const std::string& serial) {
    daemon_.remove(serial);
    std::erase(added_, serial);
  }

 private:
  FakePhones daemon_;
  std::vector<std::string> added_;
};

// The devices array of a devices message.
json::array devices_of(const HubFrame& frame) { return frame.json().at("devices").as_array(); }

std::optional<json::object> device_with_transport(const json::array& devices, std::string_view transport) {
  for (const auto& d : devices)
    if (d.as_object().at("transport").as_string() == transport) return d.as_object();
  return std::nullopt;
}

// The next devices message on `conn` after frame `after` for which `pred` holds; the
// bridge sends one on every change of the list, so at most 100 are looked at.
HubFrame wait_devices(HubPeer& hub, int conn, std::int64_t after, const std::function<bool(const json::array&)>& pred) {
  FrameFilter filter{.conn = conn, .kind = "text", .type = std::string("devices"), .after = after};
  for (std::size_t count = 1; count <= 100; ++count) {
    auto frames = hub.wait_frames(count, filter, 20'000ms);
    const HubFrame& last = frames.back();
    if (pred(devices_of(last))) return last;
  }
  throw std::runtime_error("no devices message matched");
}

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

// The hub answers every hello with a welcome.
void welcome_each_hello(HubPeer& hub) { hub.set_auto_welcome(json::object{{"bridge_id", "b-7"}}); }

class HubLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
  }
};

// ---- The wire ------------------------------------------------------------------------

TEST_F(HubLinkTest, HelloFirstThenTheDeviceListAtOnceAndOnEveryChange) {
  Phones phones;
  HubPeer hub({.token = kToken});
  Bridge bridge;
  bridge.link(hub.url("/bridge/v1", "127.0.0.1") + "?room=a%20b&x=1");

  const auto conn = hub.wait_connections(1, 101).front();
  EXPECT_EQ(conn.path, "/bridge/v1");
  EXPECT_EQ(conn.query, "room=a%20b&x=1");
  // The standard upgrade headers and one lower-case authorization, nothing else.
  std::vector<std::string> names;
  for (const auto& [name, value] : conn.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(lower);
    if (lower == "authorization") {
      EXPECT_EQ(name, "authorization");
      EXPECT_EQ(value, "Bearer " + kToken);
    }
    if (lower == "host") {
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(hub.port()));
    }
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));

  auto first = hub.wait_frames(2, {.conn = 1, .kind = "text"});
  EXPECT_EQ(first[0].data, kHello);
  EXPECT_EQ(first[1].json().at("type"), "devices");
  // No welcome yet: the hub has not accepted the bridge.
  EXPECT_EQ(bridge.status().connection, "connecting");

  hub.welcome({{"bridge_id", "b-1"}, {"outdated", true}, {"runner_relay", true}});
  // The welcome is stored last, after the relay was switched.
  auto online = bridge.wait_status([](const HubLinkStatus& s) { return s.welcome.has_value(); }, "welcomed");
  EXPECT_EQ(online.connection, "online");
  ASSERT_TRUE(online.welcome);
  EXPECT_EQ(online.welcome->bridge_id, "b-1");
  EXPECT_TRUE(online.welcome->outdated);
  EXPECT_FALSE(online.last_error);
  EXPECT_TRUE(zx::bridge::relay_enabled(*bridge.service().relay));
  hub.welcome({{"bridge_id", "b-1"}, {"runner_relay", false}});
  bridge.wait_status([](const HubLinkStatus& s) { return s.welcome && !s.welcome->outdated; }, "the second welcome");
  EXPECT_FALSE(zx::bridge::relay_enabled(*bridge.service().relay));

  const auto phone = phones.add();
  const HubFrame with_phone = wait_devices(hub, 1, first[1].seq, [&](const json::array& devices) {
    return device_with_transport(devices, phone.serial).has_value();
  });
  const json::object device = *device_with_transport(devices_of(with_phone), phone.serial);
  EXPECT_EQ(keys_of(device), (std::vector<std::string>{"serial", "transport", "state", "model", "android", "sdk",
                                                       "width", "height", "connection"}));
  EXPECT_EQ(device.at("state"), "device");

  // Unplugged: the next list leaves the phone out or shows it no longer usable.
  phones.remove(phone.serial);
  wait_devices(hub, 1, with_phone.seq, [&](const json::array& devices) {
    const auto gone = device_with_transport(devices, phone.serial);
    return !gone || gone->at("state") != "device";
  });
  // Everything the bridge said was text, on one connection.
  EXPECT_EQ(hub.connections().size(), 1u);
  EXPECT_TRUE(hub.frames({.kind = "binary"}).empty());
}

TEST_F(HubLinkTest, RejectionEndsTheLinkWithoutAnotherAttempt) {
  struct Case {
    const char* name;
    std::optional<int> upgrade_status;  // none: accepted, then closed with 4401
    std::string token = kToken;
  };
  const Case cases[] = {
      {"401", 401},
      {"403", 403},
      {"a token the hub does not know", std::nullopt, kToken + "x"},
      {"close 4401", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubPeer hub({.token = kToken});
    welcome_each_hello(hub);
    if (c.upgrade_status) hub.set_status(*c.upgrade_status);
    Bridge bridge;
    bridge.link(hub.url(), c.token);
    if (!c.upgrade_status && c.token == kToken) {
      hub.wait_connections(1, 101);
      bridge.wait_connection("online");
      hub.close(4401, "revoked");
    }
    const auto s = bridge.wait_connection("rejected");
    EXPECT_EQ(s.last_error, std::string(kRejected));
    EXPECT_FALSE(s.welcome);
    // Ten first back-off steps and more: a retry would have come by now.
    std::this_thread::sleep_for(bridge.service().config.timings.hub_backoff_first * 10);
    EXPECT_EQ(hub.connections().size(), 1u);
    EXPECT_EQ(bridge.status().connection, "rejected");
  }
}

TEST_F(HubLinkTest, OtherEndingsReconnectAndSayHelloAgain) {
  struct Case {
    const char* name;
    std::function<void(HubPeer&)> end;
  };
  const Case cases[] = {
      {"close 1000", [](HubPeer& hub) { hub.close(1000); }},
      {"close without a code", [](HubPeer& hub) { hub.close(std::nullopt); }},
      {"dropped socket", [](HubPeer& hub) { hub.drop(false); }},
      {"reset socket", [](HubPeer& hub) { hub.drop(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubPeer hub({.token = kToken});
    welcome_each_hello(hub);
    Bridge bridge;
    bridge.link(hub.url());
    hub.wait_connections(1, 101);
    bridge.wait_connection("online");
    c.end(hub);

    hub.wait_connections(2, 101);
    auto again = hub.wait_frames(2, {.conn = 2, .kind = "text"});
    EXPECT_EQ(again[0].data, kHello);
    EXPECT_EQ(again[1].json().at("type"), "devices");
    const auto s = bridge.wait_status(
        [](const HubLinkStatus& s) { return s.connection == "online" && s.welcome; }, "online again");
    EXPECT_FALSE(s.last_error);
  }
}

TEST_F(HubLinkTest, BackOffDoublesToItsLimitAndStartsOverAfterAClosedConnection) {
  // The waits the link asks for between attempts, recorded as it asks for them: failed
  // attempts wait 1, 2, 4, then the limit 4 (in units of the first step); after a
  // connection that was up and closed, 1 and 2 again. The hub turns to accepting when the
  // fifth wait is asked for, so the sixth attempt is the first to get in however late
  // this thread runs. (This thread keeps off the hub's control channel until then: the
  // pace uses it.)
  constexpr auto kUnit = 300ms;
  struct Waits {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::vector<std::chrono::nanoseconds> asked;
    Bridge* bridge = nullptr;              // set before the link starts
    std::optional<HubLinkStatus> failing;  // the status when the fifth wait was asked for
  };
  auto waits = std::make_shared<Waits>();
  HubPeer hub({.token = kToken});
  welcome_each_hello(hub);
  hub.set_status(500);
  BridgeConfig config = test_config();
  config.timings.hub_backoff_first = kUnit;
  config.timings.hub_backoff_max = 4 * kUnit;
  config.timings.hub_backoff_pace = [waits, &hub](std::chrono::nanoseconds wait) {
    std::unique_lock lock(waits->lock);
    waits->asked.push_back(wait);
    if (waits->asked.size() == 5) {
      waits->failing = waits->bridge->status();
      lock.unlock();
      hub.set_status(std::nullopt);
      lock.lock();
    }
    waits->changed.notify_all();
    return wait;
  };
  Bridge bridge(config);
  {
    std::lock_guard lock(waits->lock);
    waits->bridge = &bridge;
  }
  bridge.link(hub.url());
  {
    std::unique_lock lock(waits->lock);
    ASSERT_TRUE(waits->changed.wait_for(lock, 60s, [&] { return waits->asked.size() >= 5; }));
    ASSERT_TRUE(waits->failing);
    EXPECT_EQ(waits->failing->last_error, "Không nối được máy chủ: HTTP error: 500 Internal Server Error");
    EXPECT_FALSE(waits->failing->welcome);
  }

  const int up = hub.wait_connections(1, 101, 30'000ms).front().conn;
  EXPECT_EQ(up, 6);
  EXPECT_EQ(std::ranges::count_if(hub.connections(), [](const auto& c) { return c.status == 500; }), 5);
  bridge.wait_connection("online");
  hub.set_status(500);
  hub.close(1000, "", up);
  hub.wait_connections(8, std::nullopt, 30'000ms);

  std::vector<std::chrono::nanoseconds> asked;
  {
    std::lock_guard lock(waits->lock);
    asked = waits->asked;
  }
  ASSERT_GE(asked.size(), 7u);
  asked.resize(7);
  EXPECT_EQ(asked, (std::vector<std::chrono::nanoseconds>{kUnit, 2 * kUnit, 4 * kUnit, 4 * kUnit, 4 * kUnit, kUnit,
                                                           2 * kUnit}));
}

TEST_F(HubLinkTest, FailuresBeforeTheHelloKeepRetryingWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<std::string(HubPeer&)> prepare;  // gives the address to link to
    std::string token;
    std::function<void(const std::string&)> check;
    bool hub_sees_nothing = false;
  };
  const auto exactly = [](std::string text) {
    return [text](const std::string& got) { EXPECT_EQ(got, text); };
  };
  const auto starts = [](std::string prefix, std::string also = {}) {
    return [prefix, also](const std::string& got) {
      EXPECT_TRUE(got.starts_with(prefix)) << got;
      EXPECT_NE(got.find(also), std::string::npos) << got;
    };
  };
  const Case cases[] = {
      {"nobody listens", [](HubPeer& hub) { hub.listen(false); return hub.url(); }, kToken,
       starts("Không nối được máy chủ: ", "(os error 111)"), true},
      {"upgrade refused with 404", [](HubPeer& hub) { hub.set_status(404); return hub.url(); }, kToken,
       exactly("Không nối được máy chủ: HTTP error: 404 Not Found")},
      {"upgrade never answered", [](HubPeer& hub) { hub.set_hang_upgrade(true); return hub.url(); }, kToken,
       exactly("Nối máy chủ quá 20 giây")},
      {"http scheme", [](HubPeer& hub) { return "http://127.0.0.1:" + std::to_string(hub.port()) + "/bridge"; },
       kToken, starts("Địa chỉ nối sai: "), true},
      {"not an address", [](HubPeer&) { return std::string("ws://127.0.0.1:99999/x y"); }, kToken,
       starts("Địa chỉ nối sai: "), true},
      {"line feed in the token", [](HubPeer& hub) { return hub.url(); }, kToken + "\nX-Evil: 1",
       exactly("Mã ghép không hợp lệ"), true},
      {"DEL in the token", [](HubPeer& hub) { return hub.url(); }, kToken + "\x7f", exactly("Mã ghép không hợp lệ"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubPeer hub({.token = kToken});
    const std::string url = c.prepare(hub);
    BridgeConfig config = test_config();
    config.timings.hub_connect_limit = 300ms;
    Bridge bridge(config);
    bridge.link(url, c.token);
    const auto s = bridge.wait_status(
        [](const HubLinkStatus& s) { return s.last_error.has_value() && s.connection != "connecting"; }, "failed");
    EXPECT_EQ(s.connection, "offline");
    ASSERT_TRUE(s.last_error);
    c.check(*s.last_error);
    if (c.hub_sees_nothing) {
      EXPECT_TRUE(hub.connections().empty());
    }
    // The token's text is in no error, whatever it held.
    EXPECT_EQ(s.last_error->find(c.token), std::string::npos);
  }
}

TEST_F(HubLinkTest, TabInTheTokenIsAccepted) {
  const std::string token = kToken + "\tend";
  HubPeer hub({.token = token});
  hub.set_auto_welcome(json::object{});
  Bridge bridge;
  bridge.link(hub.url(), token);
  bridge.wait_connection("online");
  EXPECT_EQ(hub.connections().front().header("authorization"), "Bearer " + token);
}

// ---- Requests ------------------------------------------------------------------------

TEST_F(HubLinkTest, HubRequestsAreAnsweredOnTheLink) {
  Phones phones;
  const auto phone = phones.add();
  HubPeer hub({.token = kToken});
  welcome_each_hello(hub);
  Bridge bridge;
  bridge.link(hub.url());
  bridge.wait_connection("online");
  const HubFrame listed = wait_devices(hub, 1, 0, [&](const json::array& devices) {
    return device_with_transport(devices, phone.serial).has_value();
  });
  const std::string serial(device_with_transport(devices_of(listed), phone.serial)->at("serial").as_string());

  struct Case {
    const char* id;
    const char* method;
    json::value params;
    std::string reply;
  };
  const Case cases[] = {
      {"r-echo", "adb_shell", {{"serial", serial}, {"command", "echo hi there"}},
       R"({"id":"r-echo","ok":true,"result":{"output":"hi there\n","exit_code":null}})"},
      {"r-guard", "adb_shell", {{"serial", serial}, {"command", "reboot"}},
       R"({"id":"r-guard","ok":false,"error":"Lệnh bị chặn vì khởi động lại / tắt máy."})"},
      {"r-slow", "adb_shell", {{"serial", serial}, {"command", "sleep 5"}, {"timeout", 1}},
       R"({"id":"r-slow","ok":false,"error":"Lệnh chạy quá 1 giây chưa xong."})"},
      {"r-unknown", "foo", json::object{},
       R"({"id":"r-unknown","ok":false,"error":"App desktop chưa hỗ trợ lệnh foo — hãy cập nhật app."})"},
  };
  // All in flight at once: each is answered by its id.
  for (const Case& c : cases) hub.send_request(c.method, c.params, c.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto replies = hub.wait_frames(1, {.kind = "text", .id = std::string(c.id)}, 20'000ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, c.reply);
  }
}

// ---- TLS -----------------------------------------------------------------------------

// Forwards TCP connections from another loopback address to the hub, so that the hub
// can be reached under a name or address its certificate does not carry.
class LoopbackForwarder {
 public:
  LoopbackForwarder(const asio::ip::address& address, std::uint16_t target)
      : acceptor_(io_, tcp::endpoint(address, 0)), target_(target) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackForwarder() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (int i = 0; i < 1000; ++i) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto upstream = std::make_shared<tcp::socket>(io_);
      auto [connect_error] = co_await upstream->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), asio::as_tuple(asio::use_awaitable));
      if (connect_error) continue;
      auto downstream = std::make_shared<tcp::socket>(std::move(client));
      asio::co_spawn(io_, pump(downstream, upstream), asio::detached);
      asio::co_spawn(io_, pump(upstream, downstream), asio::detached);
    }
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [write_error, m] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::thread thread_;
};

// A name the test harness (tests/fixtures/harness.py) maps to a loopback address in the
// command's own /etc/hosts, and that no test certificate carries.
constexpr std::string_view kMismatchName = "hub-name-mismatch.zx.test";

// The IPv4 address `name` resolves to, when it resolves to loopback addresses only.
std::optional<asio::ip::address> loopback_address_of(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<asio::ip::address> loopback;
  bool all_loopback = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const auto address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) all_loopback = false;
    loopback = address;
  }
  freeaddrinfo(found);
  if (!loopback || !all_loopback) return std::nullopt;
  return loopback;
}

// SSL_CERT_FILE for the length of a test; set only while no bridge thread reads it.
class CertFileSetting {
 public:
  explicit CertFileSetting(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~CertFileSetting() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(HubLinkTest, SecureLinkChecksTheChainAndTheHostName) {
  const auto tls_dir = fresh_dir() / "hub-tls";
  HubPeer hub({.token = kToken, .tls_dir = tls_dir});
  hub.set_auto_welcome(json::object{{"bridge_id", "b-tls"}});
  LoopbackForwarder by_address(asio::ip::make_address("127.0.9.9"), static_cast<std::uint16_t>(hub.port()));
  const auto named = loopback_address_of(kMismatchName);
  ASSERT_TRUE(named) << kMismatchName << " does not resolve to loopback: run under tests/fixtures/harness.py";
  LoopbackForwarder by_name(*named, static_cast<std::uint16_t>(hub.port()));

  struct Case {
    std::string name;
    std::string url;
    std::filesystem::path trust;
    std::string failure;  // empty: the link comes up
  };
  std::vector<Case> cases = {
      {"address", hub.url(), hub.ca_file(), ""},
      {"name", hub.url("/bridge", "localhost"), hub.ca_file(), ""},
      {"untrusted authority", hub.url(), tls_dir / "missing.pem", "certificate verify failed"},
      {"address the certificate does not name", "wss://127.0.9.9:" + std::to_string(by_address.port()) + "/bridge",
       hub.ca_file(), "IP address mismatch"},
      {"name the certificate does not carry",
       "wss://" + std::string(kMismatchName) + ":" + std::to_string(by_name.port()) + "/bridge", hub.ca_file(),
       "hostname mismatch"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertFileSetting trust(c.trust);
    Bridge bridge;
    bridge.link(c.url);
    if (c.failure.empty()) {
      const auto s = bridge.wait_connection("online");
      ASSERT_TRUE(s.welcome);
      EXPECT_EQ(s.welcome->bridge_id, "b-tls");
    } else {
      const auto s = bridge.wait_error();
      ASSERT_TRUE(s.last_error);
      EXPECT_TRUE(s.last_error->starts_with("Không nối được máy chủ: ")) << *s.last_error;
      EXPECT_NE(s.last_error->find(c.failure), std::string::npos) << *s.last_error;
    }
    bridge.shutdown();  // before SSL_CERT_FILE changes under a running link
  }
  // No failed handshake got as far as the upgrade.
  for (const auto& conn : hub.connections())
    if (!conn.status) {
      EXPECT_FALSE(conn.request_t);
    }
}

// ---- Shut-down -----------------------------------------------------------------------

// A frame over the 16 MiB read limit ends the connection with 1009; the old socket must
// then be closed for good, not left half-open holding unread bytes.
TEST_F(HubLinkTest, OversizedFrameClosesTheOldSocketFully) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    HubPeerOptions options{.token = kToken};
    if (tls) options.tls_dir = fresh_dir() / "hub-tls";
    HubPeer hub(options);
    std::optional<CertFileSetting> trust;
    if (tls) trust.emplace(hub.ca_file());
    welcome_each_hello(hub);
    Bridge bridge;
    bridge.link(hub.url());
    hub.wait_connections(1, 101);
    bridge.wait_connection("online");
    hub.send_text(std::string(16 * 1024 * 1024 + 1, 'x'));

    hub.wait_connections(2, 101);
    const auto old = hub.wait_closed(1);
    EXPECT_FALSE(old.end.empty()) << "still open";
    // The bridge's 1009 close frame may be lost with the rest of the frame it refused:
    // closing a socket that still holds unread bytes resets it.
    if (old.close_received) {
      EXPECT_EQ(old.close_received->code, 1009);
    }
    bridge.shutdown();
  }
}

TEST_F(HubLinkTest, ShutdownEndsWithAHubThatNeverClosesOrStopsReading) {
  Phones phones;
  struct Case {
    const char* name;
    std::function<void(HubPeer&)> stall;
    std::function<void(HubPeer&)> unstall = [](HubPeer&) {};
  };
  const Case cases[] = {
      {"never closes", [](HubPeer& hub) { hub.silence(true); }},
      {"stops reading",
       [&phones](HubPeer& hub) {
         hub.stop_reading();
         // Every answer repeats the method's name. 800 answers of 16 KiB are more than
         // the socket buffers on both sides hold (a few MiB on loopback) and the 256
         // places of the queue after them, so the writer sticks in a send and the queue
         // stays full. Wait until the hub's backlog stops growing.
         const std::string method(16384, 'm');
         for (int i = 0; i < 800; ++i) hub.send_request(method, json::object{});
         std::size_t backlog = 0;
         for (int i = 0; i < 200; ++i) {
           std::this_thread::sleep_for(50ms);
           const std::size_t now = hub.backlog();
           if (now >= 64 * 1024 && now == backlog) break;
           backlog = now;
         }
         EXPECT_GE(backlog, 64u * 1024);
         // A new phone makes the connection queue a devices message, waiting for room.
         phones.add();
         std::this_thread::sleep_for(500ms);
       },
       [](HubPeer& hub) { hub.resume_reading(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubPeer hub({.token = kToken});
    welcome_each_hello(hub);
    // A stop wait far beyond the limit below: the shut-down must not owe its end to it,
    // the connection itself has to end within its writer wait.
    BridgeConfig config = test_config();
    config.timings.hub_link_stop_wait = 600s;
    Bridge bridge(config);
    bridge.link(hub.url());
    bridge.wait_connection("online");
    c.stall(hub);
    bridge.shutdown(config.timings.hub_writer_wait + 15s);
    c.unstall(hub);
    hub.wait_closed(1);
    if (std::string(c.name) == "never closes") {
      // The bridge began the close handshake, with a close frame without a code.
      const auto closes = hub.frames({.kind = "close"});
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_FALSE(closes[0].code);
    }
  }
}

// ---- Agent set-up --------------------------------------------------------------------

// Installs a set-up task for one test and takes it away again.
class SetupRunner {
 public:
  explicit SetupRunner(zx::bridge::AgentSetupRunner runner) { zx::bridge::set_agent_setup_runner(std::move(runner)); }
  ~SetupRunner() { zx::bridge::set_agent_setup_runner(nullptr); }
};

// What a set-up task was handed; the task's own handles stay with the bridge's context.
struct SetupSeen {
  std::string device_id;
  std::string transport;
  std::string fallback_apk_url;
  explicit SetupSeen(const AgentSetupTask& task)
      : device_id(task.device_id), transport(task.transport), fallback_apk_url(task.fallback_apk_url) {}
};

struct StartedSetups {
  std::mutex lock;
  std::vector<SetupSeen> tasks;
  std::vector<std::expected<AgentSetup, std::string>> answers;
};

TEST_F(HubLinkTest, AgentSetUpStartsForPhonesTheHubKnowsAndAsksTheHubOnce) {
  auto started = std::make_shared<StartedSetups>();
  SetupRunner runner([started](AgentSetupTask task) -> asio::awaitable<void> {
    auto answer = co_await zx::bridge::request_agent_setup(task.service, task.sender, task.waiters, task.device_id, "usb");
    const std::optional<std::string> error = answer ? std::nullopt : std::optional<std::string>(answer.error());
    {
      std::lock_guard lock(started->lock);
      started->tasks.emplace_back(task);
      started->answers.push_back(std::move(answer));
    }
    zx::bridge::set_agent_setup_state(*task.service, task.device_id, task.transport, error ? "error" : "ready", error);
  });
  Phones phones;
  const auto phone = phones.add();
  HubPeer hub({.token = kToken});
  hub.set_auto_welcome(json::object{{"brvagent_apk_url", "https://hub.example/agent.apk"}});
  Bridge bridge;
  bridge.link(hub.url());
  bridge.wait_connection("online");
  const HubFrame listed = wait_devices(hub, 1, 0, [&](const json::array& devices) {
    return device_with_transport(devices, phone.serial).has_value();
  });
  const std::string serial(device_with_transport(devices_of(listed), phone.serial)->at("serial").as_string());
  {
    // Without a hub id the phone waits.
    std::lock_guard lock(bridge.service().agent_setup_lock);
    EXPECT_TRUE(bridge.service().agent_setup.empty());
  }

  hub.devices_ack(json::object{{serial, "dev-1"}, {"ghost", 5}});
  const auto asked = hub.wait_frames(1, {.kind = "text", .type = std::string("agent_setup")});
  EXPECT_EQ(asked[0].data, R"({"type":"agent_setup","device_id":"dev-1","via":"usb"})");
  hub.agent_setup({{"device_id", "dev-1"}, {"ok", true}, {"via", "usb"}, {"package", "com.brivalune.llmagent"}});
  const auto setup_state = [&]() -> std::string {
    std::lock_guard lock(bridge.service().agent_setup_lock);
    const auto it = bridge.service().agent_setup.find("dev-1");
    return it == bridge.service().agent_setup.end() ? "(none)" : it->second.state;
  };
  for (int i = 0; i < 1000 && setup_state() != "ready"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(setup_state(), "ready");
  {
    std::lock_guard lock(started->lock);
    ASSERT_EQ(started->tasks.size(), 1u);
    EXPECT_EQ(started->tasks[0].device_id, "dev-1");
    EXPECT_EQ(started->tasks[0].transport, phone.serial);
    EXPECT_EQ(started->tasks[0].fallback_apk_url, "https://hub.example/agent.apk");
    ASSERT_TRUE(started->answers[0]);
    EXPECT_EQ(started->answers[0]->package, "com.brivalune.llmagent");
  }
  {
    std::shared_lock lock(bridge.service().hub_device_ids_lock);
    EXPECT_EQ(bridge.service().hub_device_ids, (std::map<std::string, std::string>{{serial, "dev-1"}}));
  }

  // A ready phone on the same transport is not set up again; the ack still replaces the map.
  hub.devices_ack(json::object{{serial, "dev-1"}});
  hub.devices_ack(json::object{});
  for (int i = 0; i < 1000; ++i) {
    std::shared_lock lock(bridge.service().hub_device_ids_lock);
    if (bridge.service().hub_device_ids.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The trigger would have recorded "configuring" before the ack after it was read.
  EXPECT_EQ(setup_state(), "ready");
  EXPECT_EQ(hub.frames({.type = std::string("agent_setup")}).size(), 1u);
  // Stopping the link forgets hub ids and set-up states.
  bridge.unlink();
  std::lock_guard lock(bridge.service().agent_setup_lock);
  EXPECT_TRUE(bridge.service().agent_setup.empty());
}

// ---- Agent set-up, in process --------------------------------------------------------

std::shared_ptr<BridgeService> bare_service(zx::WatchSender<DeviceList>& devices) {
  BridgeConfig config;
  config.timings.agent_setup_reply_wait = 200ms;
  return std::shared_ptr<BridgeService>(new BridgeService{.config = std::move(config), .devices = devices.subscribe()});
}

BridgeDevice phone_record(std::string serial, std::string transport, std::string state) {
  return BridgeDevice{.serial = std::move(serial), .transport = std::move(transport), .state = std::move(state),
                      .connection = "usb"};
}

TEST(AgentSetupTrigger, StartsOnlyWhereNoSetUpAppliesOrAnErrorHasAged) {
  struct Existing {
    std::string transport;
    std::string state;
    std::chrono::seconds age;
  };
  struct Case {
    const char* name;
    std::optional<Existing> existing;  // the state of hub id "a" before the call
    bool starts;
  };
  const Case cases[] = {
      {"no state yet", std::nullopt, true},
      {"ready", Existing{"tA", "ready", 0s}, false},
      {"configuring", Existing{"tA", "configuring", 0s}, false},
      {"installing", Existing{"tA", "installing", 0s}, false},
      {"ready over another transport", Existing{"old", "ready", 0s}, true},
      {"error 59 s ago", Existing{"tA", "error", 59s}, false},
      {"error 60 s ago", Existing{"tA", "error", 60s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SetupSeen> tasks;
    SetupRunner runner([&tasks](AgentSetupTask task) -> asio::awaitable<void> {
      tasks.emplace_back(task);
      co_return;
    });
    zx::WatchSender<DeviceList> list{DeviceList{}};
    auto service = bare_service(list);
    service->hub_device_ids = {{"A", "a"}, {"B", "b"}};
    if (c.existing)
      service->agent_setup["a"] = AgentSetupState{c.existing->transport, c.existing->state, std::nullopt,
                                                  std::chrono::steady_clock::now() - c.existing->age};
    const DeviceList devices = {phone_record("A", "tA", "device"), phone_record("B", "tB", "unauthorized"),
                                phone_record("C", "tC", "device")};
    zx::test::run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      zx::bridge::HubSender sender(zx::bridge::make_hub_queue(ex));
      zx::bridge::auto_setup_agents(ex, service, devices, sender, zx::bridge::make_agent_setup_waiters(),
                                    zx::bridge::AgentSetupLimit(zx::bridge::kAgentSetupLimit),
                                    zx::bridge::Welcome{.brvagent_apk_url = "u"});
    }());
    ASSERT_EQ(tasks.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(tasks[0].device_id, "a");
      EXPECT_EQ(tasks[0].transport, "tA");
      EXPECT_EQ(tasks[0].fallback_apk_url, "u");
      EXPECT_EQ(service->agent_setup["a"].state, "configuring");
      EXPECT_EQ(service->agent_setup["a"].transport, "tA");
      EXPECT_FALSE(service->agent_setup["a"].error);
    }
    // Unauthorised phones and phones without a hub id are never set up.
    EXPECT_FALSE(service->agent_setup.contains("b"));
    EXPECT_EQ(service->agent_setup.size(), c.existing || c.starts ? 1u : 0u);
  }
}

// A set-up that throws (a folder walk that fails half-way, memory running out) ends in
// "error" with the exception's text, and is tried again once the error has aged.
TEST(AgentSetupTrigger, ASetUpThatThrowsEndsInErrorAndIsTriedAgain) {
  zx::WatchSender<DeviceList> list{DeviceList{}};
  auto service = bare_service(list);
  service->hub_device_ids = {{"A", "a"}};
  const DeviceList devices = {phone_record("A", "tA", "device")};
  int runs = 0;
  SetupRunner runner([&runs](AgentSetupTask task) -> asio::awaitable<void> {
    ++runs;
    zx::bridge::set_agent_setup_state(*task.service, task.device_id, task.transport, "installing", std::nullopt);
    throw std::runtime_error("directory_iterator::operator++: Permission denied");
    co_return;
  });
  const auto call = [&] {
    zx::test::run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      zx::bridge::auto_setup_agents(ex, service, devices, zx::bridge::HubSender(zx::bridge::make_hub_queue(ex)),
                                    zx::bridge::make_agent_setup_waiters(),
                                    zx::bridge::AgentSetupLimit(zx::bridge::kAgentSetupLimit), {});
    }());
  };
  call();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(service->agent_setup["a"].state, "error");
  EXPECT_EQ(service->agent_setup["a"].error, "directory_iterator::operator++: Permission denied");
  service->agent_setup["a"].set_at -= 60s;
  call();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(service->agent_setup["a"].state, "error");
}

TEST(AgentSetupTrigger, TwoTransportsOfOneHubIdBothStart) {
  zx::WatchSender<DeviceList> list{DeviceList{}};
  auto service = bare_service(list);
  service->hub_device_ids = {{"A", "a"}, {"A2", "a"}};
  const DeviceList devices = {phone_record("A", "usb-1", "device"), phone_record("A2", "10.0.0.5:5555", "device")};
  const auto call = [&] {
    zx::test::run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      zx::bridge::auto_setup_agents(ex, service, devices, zx::bridge::HubSender(zx::bridge::make_hub_queue(ex)),
                                    zx::bridge::make_agent_setup_waiters(),
                                    zx::bridge::AgentSetupLimit(zx::bridge::kAgentSetupLimit), {});
    }());
  };

  std::vector<std::string> transports;
  SetupRunner runner([&transports](AgentSetupTask task) -> asio::awaitable<void> {
    transports.push_back(task.transport);
    co_return;
  });
  call();
  EXPECT_EQ(transports, (std::vector<std::string>{"usb-1", "10.0.0.5:5555"}));
  EXPECT_EQ(service->agent_setup["a"].transport, "10.0.0.5:5555");
}

// The real set-up task's limits, as the hub sees them in its agent_setup requests: one
// set-up at a time for a phone seen on USB and over Wi-Fi, and at most four at once on a
// connection. The hub refuses one outstanding set-up after another; the io_context runs
// until nothing more can move before the requests are read, so a request the limits
// should hold back cannot hide behind a wait.
TEST(AgentSetupLimits, OneAtATimePerPhoneAndFourPerConnection) {
  zx::WatchSender<DeviceList> list{DeviceList{}};
  auto service = bare_service(list);
  service->config.timings.agent_setup_reply_wait = 600s;  // only the hub's answers end a set-up here
  service->hub_device_ids = {{"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}, {"E", "e"}, {"F", "f"}, {"A2", "a"}};
  // The phone's second transport comes right after its first: without the one-at-a-time
  // rule its set-up would take one of the connection's places at once.
  const DeviceList devices = {phone_record("A", "usb-a", "device"), phone_record("A2", "10.0.0.5:5555", "device"),
                              phone_record("B", "usb-b", "device"), phone_record("C", "usb-c", "device"),
                              phone_record("D", "usb-d", "device"), phone_record("E", "usb-e", "device"),
                              phone_record("F", "usb-f", "device")};
  asio::io_context io;
  auto queue = zx::bridge::make_hub_queue(io.get_executor());
  auto waiters = zx::bridge::make_agent_setup_waiters();
  // As a hub connection starts them.
  zx::bridge::auto_setup_agents(io.get_executor(), service, devices, zx::bridge::HubSender(queue), waiters,
                                zx::bridge::AgentSetupLimit(zx::bridge::kAgentSetupLimit), {});
  std::multiset<std::string> outstanding;
  std::vector<std::string> requested;
  // Runs what can run, then takes the requests the hub got meanwhile.
  const auto settle = [&] {
    for (int i = 0; i < 10000 && io.poll() > 0; ++i) {
    }
    while (queue->try_receive([&](boost::system::error_code, json::value message) {
      const std::string id(message.at("device_id").as_string());
      EXPECT_FALSE(outstanding.contains(id)) << "a second set-up of " << id;
      outstanding.insert(id);
      requested.push_back(id);
    })) {
    }
    EXPECT_LE(outstanding.size(), 4u);
  };
  settle();
  EXPECT_EQ(outstanding, (std::multiset<std::string>{"a", "b", "c", "d"}));
  // The newest first: "a" is refused last, so its second set-up waits the longest.
  for (int round = 0; round < 10 && !outstanding.empty(); ++round) {
    const std::string id = *outstanding.rbegin();
    outstanding.erase(std::prev(outstanding.end()));
    EXPECT_TRUE(zx::bridge::deliver_agent_setup_reply(*waiters, AgentSetup{.device_id = id, .ok = false, .error = "Hết lượt"}));
    settle();
  }
  // Every phone was set up, "a" once for each of its transports.
  std::ranges::sort(requested);
  EXPECT_EQ(requested, (std::vector<std::string>{"a", "a", "b", "c", "d", "e", "f"}));
  std::lock_guard lock(service->agent_setup_lock);
  EXPECT_EQ(service->agent_setup["f"].state, "error");
  EXPECT_EQ(service->agent_setup["f"].error, "Hết lượt");
}

TEST(AgentSetupExchange, RepliesTimeOutsAndAClosedQueueGiveTheirTexts) {
  using Answer = std::expected<AgentSetup, std::string>;
  struct Case {
    const char* name;
    std::optional<json::object> reply;  // what the hub answers, if anything
    bool queue_closed = false;
    Answer expected;
  };
  const Case cases[] = {
      {"accepted", json::object{{"type", "agent_setup"}, {"device_id", "d1"}, {"ok", true}, {"via", "usb"}}, false,
       AgentSetup{.device_id = "d1", .ok = true, .via = "usb"}},
      {"refused without a text", json::object{{"type", "agent_setup"}, {"device_id", "d1"}, {"ok", false}}, false,
       std::unexpected("Máy chủ từ chối bật AI")},
      {"refused with a text",
       json::object{{"type", "agent_setup"}, {"device_id", "d1"}, {"ok", false}, {"error", "Hết lượt"}}, false,
       std::unexpected("Hết lượt")},
      {"answer for another phone", json::object{{"type", "agent_setup"}, {"device_id", "d2"}, {"ok", true}}, false,
       std::unexpected("Máy chủ không trả lời lệnh bật AI")},
      {"no answer", std::nullopt, false, std::unexpected("Máy chủ không trả lời lệnh bật AI")},
      {"writer gone", std::nullopt, true, std::unexpected("Mất kết nối máy chủ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zx::WatchSender<DeviceList> list{DeviceList{}};
    auto service = bare_service(list);
    std::string queued;
    const Answer answer = zx::test::run([&]() -> asio::awaitable<Answer> {
      auto ex = co_await asio::this_coro::executor;
      auto queue = zx::bridge::make_hub_queue(ex);
      auto waiters = zx::bridge::make_agent_setup_waiters();
      if (c.queue_closed) queue->close();
      auto hub = [&]() -> asio::awaitable<void> {
        if (c.queue_closed) co_return;
        auto [ec, message] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        queued = json::serialize(message);
        if (!c.reply) co_return;
        auto parsed = zx::bridge::parse_hub_message(json::serialize(*c.reply));
        const bool delivered = zx::bridge::deliver_agent_setup_reply(*waiters, std::get<AgentSetup>(std::move(parsed)));
        EXPECT_EQ(delivered, c.reply->at("device_id").as_string() == "d1");
      };
      auto [order, e1, got, e2] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, zx::bridge::request_agent_setup(service, zx::bridge::HubSender(queue), waiters, "d1", "usb"),
                             asio::deferred),
              asio::co_spawn(ex, hub(), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      if (e1) std::rethrow_exception(e1);
      co_return got;
    }());
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(queued, c.queue_closed ? "" : R"({"type":"agent_setup","device_id":"d1","via":"usb"})");
  }
}

TEST(AgentSetupExchange, ALaterRequestForThePhoneEndsTheEarlierOne) {
  using Answer = std::expected<AgentSetup, std::string>;
  zx::WatchSender<DeviceList> list{DeviceList{}};
  auto service = bare_service(list);
  auto [first, second] = zx::test::run([&]() -> asio::awaitable<std::pair<Answer, Answer>> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = zx::bridge::make_hub_queue(ex);
    auto waiters = zx::bridge::make_agent_setup_waiters();
    const zx::bridge::HubSender sender(queue);
    auto later = [&]() -> asio::awaitable<Answer> {
      // Only once the first request is queued, so that its waiter is in place.
      (void)co_await queue->async_receive(asio::use_awaitable);
      auto hub = [&]() -> asio::awaitable<void> {
        (void)co_await queue->async_receive(asio::use_awaitable);
        AgentSetup reply{.device_id = "d1", .ok = true, .via = "net"};
        EXPECT_TRUE(zx::bridge::deliver_agent_setup_reply(*waiters, reply));
      };
      asio::co_spawn(ex, hub(), asio::detached);
      co_return co_await zx::bridge::request_agent_setup(service, sender, waiters, "d1", "net");
    };
    auto [order, e1, a, e2, b] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, zx::bridge::request_agent_setup(service, sender, waiters, "d1", "usb"), asio::deferred),
            asio::co_spawn(ex, later(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(first, Answer(std::unexpected("Mất kết nối máy chủ")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->via, "net");
}

}  // namespace
