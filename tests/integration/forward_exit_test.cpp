// How hub join tunnels end when their phone stops reading, and at the bridge's
// shut-down before the program exits. The phone is a Beast WebSocket client on the
// forward port, the hub the hub peer (tests/fixtures/hub_peer.py).
#include "bridge/src/agent/setup.hpp"
#include "bridge/src/forward/bundles.hpp"
#include "bridge/src/pairing.hpp"
#include "bridge/src/forward/port.hpp"
#include "bridge/src/protocol.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/service.hpp"
#include "common/guard.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/integration/forward_fixture.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace zx::bridge;

namespace {

using PhoneWs = websocket::stream<beast::tcp_stream>;

// Joins as phone `phone` through the forward port. `receive_buffer` (0: the system's)
// is asked for before connecting.
asio::awaitable<void> join(PhoneWs& ws, std::uint16_t port, std::string_view phone, int receive_buffer = 0) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.open(tcp::v4());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  ws.read_message_max(64u * 1024 * 1024);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  const std::string target = "/v1/device-hub/join?phone=" + std::string(phone);
  co_await ws.async_handshake("hub", target, asio::use_awaitable);
}

// How the phone's reading ended: "closed <code> <reason>", or the error's text.
asio::awaitable<std::string> read_to_end(PhoneWs& ws, std::size_t& messages) {
  beast::flat_buffer buffer;
  for (int i = 0; i < 100000; ++i) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed)
      co_return "closed " + std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str());
    if (ec) co_return ec.message();
    ++messages;
  }
  co_return "still reading";
}

// What the hub's side of connection `conn` got before it ended, waiting at most `wait`.
std::string hub_close(zx::test::HubPeer& hub, int conn, std::chrono::milliseconds wait) {
  try {
    const auto ended = hub.wait_closed(conn, wait);
    if (!ended.close_received) return "no close, " + ended.end;
    return "close " + (ended.close_received->code ? std::to_string(*ended.close_received->code) : "none");
  } catch (const std::runtime_error&) {
    return "still open";
  }
}

// The forward port with a short limit on each write to a tunnel's phone, its relay
// sending to the hub.
class TunnelEnd : public zx::test::ForwardPortFixture {
 protected:
  TunnelEnd() : ForwardPortFixture(ForwardTimings{.head_wait = 2s, .tunnel_phone_write = 300ms}) {}
  void SetUp() override {
    ForwardPortFixture::SetUp();
    relay_set_upstream(*relay_, HubSender(make_hub_queue(io_.get_executor())));
  }
};

// The hub sends a message the phone never takes, then closes: its close waits behind
// that message, and only the write's limit ends the tunnel and gives its slot back. The
// phone, reading at last, finds its connection cut inside the message.
TEST_F(TunnelEnd, APhoneThatNeverReadsLosesItsTunnelAndSlotAtTheWriteLimit) {
  const std::string outcome = zx::test::run(
      [&]() -> asio::awaitable<std::string> {
        PhoneWs phone(co_await asio::this_coro::executor);
        co_await join(phone, port_, "deaf", 4096);
        const int conn = hub_.wait_connections(1, 101).back().conn;
        hub_.send_binary(std::string(16u * 1024 * 1024, 'b'), conn);
        hub_.close(4401, "bye", conn);
        (void)hub_.wait_closed(conn);  // the tunnel has read the hub's close
        const bool freed = co_await zx::test::eventually([&] { return all_slots_free(); }, 15s);
        std::size_t messages = 0;
        const std::string end = co_await read_to_end(phone, messages);
        co_return std::string(freed ? "slot free" : "slot held") + ", " + std::to_string(messages) +
            " messages, then " + (end.starts_with("closed") ? end : "cut off");
      }(),
      60s);
  EXPECT_EQ(outcome, "slot free, 0 messages, then cut off");
}

// The phone joins and says hello; then it reads until its connection ends.
asio::awaitable<std::string> phone_until_closed(std::uint16_t port) {
  PhoneWs phone(co_await asio::this_coro::executor);
  co_await join(phone, port, "leaving");
  phone.text(true);
  co_await phone.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
  std::size_t messages = 0;
  co_return co_await read_to_end(phone, messages);
}

bool admit_all(const tcp::endpoint&, const tcp::endpoint&) { return true; }

asio::awaitable<bool> finished(zx::TaskHandle task) {
  co_await task.join();
  co_return true;
}

const std::string kLinkToken = "zxbr_Qm7vT2xk9LpR4sWz8NcY3hJd6FgB1aEu5o";

// At the program's exit the process ends as soon as the bridge's shut-down returns, or
// 3 s after it began. The bridge runs here on one thread that stops right then, as the
// process would end: what the peers got by then is all they would ever get. With a
// hub link whose hub never answers the link's close, the link's stop takes longer than
// the exit allows; the tunnels' closes must not wait behind it.
TEST(BridgeShutdownTunnels, TheTunnelsClosesAreOutWithinTheExitsLimit) {
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"no hub link", false}, Case{"a hub link whose hub never answers its close", true}}) {
    SCOPED_TRACE(c.name);
    zx::test::HubPeer hub;
    zx::test::HubPeer link_hub({.token = kLinkToken});
    link_hub.set_auto_welcome(boost::json::object{{"bridge_id", "b-exit"}});
    const fs::path dir = fs::temp_directory_path() / ("zx-shutdown-tunnels-" + zx::random_hex(6));
    fs::create_directories(dir);
    if (c.link) {
      ASSERT_TRUE(save_pairing(dir, Pairing{kLinkToken, link_hub.url()}));
    }
    zx::test::Runtime phone_side(1);
    std::future<std::string> phone_end;
    int conn = 0, link_conn = 0;
    bool ended = false;

    const auto bridge = [&](asio::io_context& io) -> asio::awaitable<void> {
      BridgeConfig config;
      config.data_dir = dir;
      config.name = "Bàn thử";
      config.version = "0.1.8";
      config.adb_server = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), zx::test::closed_port());
      config.manage_adb_server = false;
      config.forward_peer_check = admit_all;
      auto started = co_await start_bridge_service(std::move(config));
      if (!started) {
        ADD_FAILURE() << started.error();
        co_return;
      }
      const auto handle = *started;
      BridgeService& service = *handle->service;
      if (c.link) {
        const bool online = co_await zx::test::eventually(
            [&] {
              std::shared_lock lock(service.hub_status_lock);
              return service.hub_status.connection == "online";
            },
            15s);
        EXPECT_TRUE(online);
        // From now on the link's hub reads but never answers, its close included.
        if (online) {
          link_conn = link_hub.wait_connections(1, 101).back().conn;
          link_hub.silence(true, link_conn);
        }
      }
      service.forward_target->set("127.0.0.1:" + std::to_string(hub.port()));
      relay_set_upstream(*service.relay, HubSender(make_hub_queue(co_await asio::this_coro::executor)));
      phone_end =
          zx::spawn(phone_side.io().get_executor(), phone_until_closed(*service.forward_port), asio::use_future);
      // The bridge's one thread carries the join meanwhile: the hub is polled, not waited on.
      const bool hello = co_await zx::test::eventually(
          [&] { return !hub.frames(zx::test::FrameFilter{.kind = "text"}).empty(); }, 15s);
      EXPECT_TRUE(hello);
      if (hello) conn = hub.wait_connections(1, 101).back().conn;
      // As the exit runs it: a task of its own, waited for at most 3 s.
      const zx::TaskHandle stopping = zx::spawn_task(io.get_executor(), shutdown_bridge_service(handle));
      (void)co_await zx::run_with_timeout(finished(stopping), 3s);
      ended = true;
      io.stop();  // the process ends here
    };

    asio::io_context io(1);
    zx::spawn(io.get_executor(), bridge(io), asio::detached);
    io.run_for(60s);
    ASSERT_TRUE(ended);
    ASSERT_NE(conn, 0);
    const std::string hub_got = hub_close(hub, conn, 2000ms);
    const std::string phone_got =
        phone_end.wait_for(2s) == std::future_status::ready ? phone_end.get() : "nothing by the end";

    // Let the stopped bridge unwind before its objects go.
    if (link_conn) link_hub.silence(false, link_conn);
    io.restart();
    io.run_for(15s);
    if (phone_end.valid()) (void)phone_end.wait_for(5s);
    phone_side.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    // A close without a status to each side: the phone's first, then the hub's.
    EXPECT_EQ(phone_got, "closed 0 ");
    EXPECT_EQ(hub_got, "close none");
  }
}

// The reverses the agent set-ups made outlive the forward port unless the shut-down
// takes them back: whoever binds the port's number next would get the agents'
// connections. A bridge started again makes them again, to its own port.
class BridgeShutdownReverses : public testing::Test {
 protected:
  void SetUp() override {
    if (!zx::test::FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
    phones_.emplace(zx::test::FakePhones::from_env());
    serial_ = phones_->add({}).serial;
    dir_ = fs::temp_directory_path() / ("zx-shutdown-reverses-" + zx::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!phones_) return;
    phones_->remove(serial_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // "remote local" of each reverse the phone holds.
  std::vector<std::string> reverses() {
    std::vector<std::string> out;
    const auto listed = phones_->request(boost::json::object{{"op", "reverses"}, {"serial", serial_}});
    for (const auto& r : listed.as_object().at("reverses").as_array())
      out.push_back(std::string(r.as_object().at("remote").as_string()) + " " + std::string(r.as_object().at("local").as_string()));
    return out;
  }

  // A bridge of the test's own folder, on the harness's adb server.
  BridgeConfig bridge_config() const {
    BridgeConfig config;
    config.data_dir = dir_;
    config.name = "Bàn thử";
    config.version = "0.1.8";
    config.adb_server = zx::test::adb_endpoint_from_env();
    config.manage_adb_server = false;
    return config;
  }

  std::optional<zx::test::FakePhones> phones_;
  std::string serial_;
  fs::path dir_;
};

TEST_F(BridgeShutdownReverses, TheShutDownRemovesThemAndAStartAgainRemakesThemToItsPort) {
  BridgeConfig config = bridge_config();
  std::uint16_t first_port = 0, second_port = 0;
  std::vector<std::string> made, after_shutdown, remade, after_second;
  std::optional<tcp::acceptor> squatter;
  zx::test::run(
      [&]() -> asio::awaitable<void> {
        auto started = co_await start_bridge_service(config);
        if (!started) {
          ADD_FAILURE() << started.error();
          co_return;
        }
        auto handle = *started;
        first_port = *handle->service->forward_port;
        auto reversed = co_await make_agent_reverse(*handle->service, serial_, 7070);
        EXPECT_TRUE(reversed.has_value()) << reversed.error();
        made = reverses();
        BridgeConfig again = restart_config(*handle->service);
        co_await shutdown_bridge_service(handle);
        after_shutdown = reverses();
        co_await wait_bridge_stopped(handle);
        handle.reset();
        // Someone else takes the old port meanwhile: the new bridge gets another number.
        squatter.emplace(co_await asio::this_coro::executor,
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), first_port));
        started = co_await start_bridge_service(std::move(again));
        if (!started) {
          ADD_FAILURE() << started.error();
          co_return;
        }
        handle = *started;
        second_port = *handle->service->forward_port;
        const std::string wanted = "tcp:7070 tcp:" + std::to_string(second_port);
        (void)co_await zx::test::eventually([&] { return reverses() == std::vector<std::string>{wanted}; }, 15s);
        remade = reverses();
        co_await shutdown_bridge_service(handle);
        after_second = reverses();
        co_await wait_bridge_stopped(handle);
        squatter.reset();
      }(),
      60s);
  EXPECT_EQ(made, std::vector<std::string>{"tcp:7070 tcp:" + std::to_string(first_port)});
  EXPECT_TRUE(after_shutdown.empty());
  EXPECT_NE(second_port, first_port);
  EXPECT_EQ(remade, std::vector<std::string>{"tcp:7070 tcp:" + std::to_string(second_port)});
  EXPECT_TRUE(after_second.empty());
  std::size_t removals = 0;
  for (const auto& event : phones_->log(serial_))
    removals += event.event == "open" && event.service == "reverse:killforward:tcp:7070";
  EXPECT_EQ(removals, 2u);
}

// Whether another program could take 127.0.0.1:`port` now.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A phone answers the reverse 1.5 s after it was asked, and the shut-down begins in
// between: the reverse is recorded after the removal began, and must be taken back all
// the same; until the removal has ended nobody else can bind the port's number, which
// the phone's reverse points at. A start again after the shut-down makes it again.
TEST_F(BridgeShutdownReverses, AReverseAnsweredDuringTheShutDownIsTakenBackWhileThePortStaysTaken) {
  BridgeConfig config = bridge_config();
  std::uint16_t port = 0;
  bool taken_while_removing = true, removal_seen = false;
  std::vector<std::string> after;
  std::vector<AgentReverse> kept;
  zx::test::run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto started = co_await start_bridge_service(config);
        if (!started) {
          ADD_FAILURE() << started.error();
          co_return;
        }
        auto handle = *started;
        port = *handle->service->forward_port;
        const std::string request = "reverse:forward:tcp:7070;tcp:" + std::to_string(port);
        phones_->set(serial_, boost::json::object{{"delays", boost::json::object{{request, 1.5}}}});
        const auto opened = [&](std::string_view service) {
          for (const auto& event : phones_->log(serial_))
            if (event.event == "open" && event.service == service) return true;
          return false;
        };
        auto making = [&]() -> asio::awaitable<void> {
          (void)co_await make_agent_reverse(*handle->service, serial_, 7070);
        };
        const zx::TaskHandle make = zx::spawn_task(ex, making());
        const bool asked = co_await zx::test::eventually([&] { return opened(request); }, 10s);
        EXPECT_TRUE(asked);
        bool stopped = false;
        auto stopping = [&]() -> asio::awaitable<void> {
          co_await shutdown_bridge_service(handle);
          stopped = true;
        };
        const zx::TaskHandle stop = zx::spawn_task(ex, stopping());
        // Until the phone is asked to drop the reverse, the number must stay taken.
        asio::steady_timer pause(ex);
        for (int i = 0; i < 1000 && !stopped; ++i) {
          if (opened("reverse:killforward:tcp:7070")) {
            removal_seen = true;
            break;
          }
          if (port_free(port)) {
            taken_while_removing = false;
            break;
          }
          pause.expires_after(5ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_await stop.join();
        // The shut-down may end between two looks: its removal is in the phone's log.
        removal_seen = removal_seen || opened("reverse:killforward:tcp:7070");
        co_await make.join();
        after = reverses();
        if (const auto again = restart_config(*handle->service).keep) kept = again->reverses;
        co_await wait_bridge_stopped(handle);
      }(),
      60s);
  EXPECT_TRUE(taken_while_removing);
  EXPECT_TRUE(removal_seen);
  EXPECT_TRUE(after.empty()) << after.front();
  EXPECT_EQ(kept, (std::vector<AgentReverse>{AgentReverse{serial_, 7070}}));
}

}  // namespace
