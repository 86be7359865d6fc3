// Who the forward port serves. Phones reach it only through adb reverse: here a fake
// phone (tests/fixtures/fake_phone.py) behind the real adb server opens its reverse
// stream toward the host as a phone's adbd does, and the adb server connects to the
// port. A direct loopback client, as a web page or another account on the computer
// would open, is refused before it can reach the hub, the bundle cache or a slot.
#include "bridge/src/forward/port.hpp"
#include "bridge/src/relay.hpp"
#include "common/platform.hpp"
#include "common/socket_owner.hpp"
#include "device/adb_stream.hpp"
#include "tests/integration/forward_fixture.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace zx::bridge;

namespace {

constexpr std::uint16_t kDevicePort = 7070;

// A blocking loopback client; each wait bounded by 10 s.
class Client {
 public:
  explicit Client(int port) : fd_(zx::test::connect_loopback(port, 10s)) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The port may have closed already: a failed send is part of what the test sees.
  void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the client got before the connection ended, or that it was still open after 10 s.
  [[nodiscard]] std::string outcome() const {
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "still open, got " + std::to_string(got.size());
      return "ended, got " + std::to_string(got.size()) + " bytes";
    }
  }

 private:
  int fd_ = -1;
};

using PhoneWs = websocket::stream<beast::tcp_stream>;

// The forward port with the program's own check, a fake phone whose device port 7070
// is reversed to it, and the runner relay on.
class ForwardPeer : public zx::test::ForwardPortFixture {
 protected:
  ForwardPeer() : ForwardPortFixture(ForwardTimings{.head_wait = 2s, .head_read = 2s, .connect_limit = 3s}) {}

  void SetUp() override {
    if (!zx::test::FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
    peer_check_ = adb_server_peer_check(zx::test::adb_endpoint_from_env());
    ForwardPortFixture::SetUp();
    started_ = true;
    phones_.emplace(zx::test::FakePhones::from_env());
    serial_ = phones_->add({}).serial;
    const std::string status = zx::test::run(reverse(kDevicePort, port_), 30s);
    ASSERT_EQ(status, "OKAY");
    const auto dial = phones_->request(boost::json::object{
        {"op", "reverse_dial"}, {"serial", serial_}, {"remote", "tcp:" + std::to_string(kDevicePort)}});
    dial_port_ = static_cast<int>(dial.as_object().at("port").to_number<std::int64_t>());
    relay_set_upstream(*relay_, HubSender(make_hub_queue(io_.get_executor())));
  }

  void TearDown() override {
    if (!started_) return;
    if (phones_ && !serial_.empty()) phones_->remove(serial_);
    ForwardPortFixture::TearDown();
  }

  // "reverse:forward:tcp:X;tcp:Y" through the adb server, as the agent set-up makes it.
  asio::awaitable<std::string> reverse(std::uint16_t device_port, std::uint16_t port) {
    const zx::CancelToken never;
    const std::string service = "reverse:forward:tcp:" + std::to_string(device_port) + ";tcp:" + std::to_string(port);
    auto opened = co_await zx::device::open_device_stream(zx::test::adb_endpoint_from_env(), serial_, service, never);
    if (!opened) co_return zx::device::format_adb_media_error(opened.error());
    std::string status(4, '\0');
    auto [ec, n] = co_await asio::async_read(*opened, asio::buffer(status), asio::as_tuple(asio::use_awaitable));
    co_return ec ? ec.message() : status;
  }

  bool started_ = false;
  std::optional<zx::test::FakePhones> phones_;
  std::string serial_;
  int dial_port_ = 0;
};

const std::string kSha(64, 'c');

// A page's requests as a browser sends them after a DNS rebinding, and the same without
// any browser header: none may reach the hub, the cache or a slot.
TEST_F(ForwardPeer, RefusesDirectLoopbackClientsWithoutASlotTheHubOrTheCache) {
  const std::string bundles = (dir_ / "runner-bundles").string();
  std::filesystem::create_directories(bundles);
  std::ofstream(bundles + "/" + kSha + ".zip") << "PK cached bundle";
  const std::string evil = "evil.example:" + std::to_string(port_);
  const std::string browser = "Host: " + evil + "\r\nOrigin: http://" + evil +
                              "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  const std::string join_head = "GET /v1/device-hub/join?phone=someone-else HTTP/1.1\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a page's POST", "POST /v1/device-hub/anything HTTP/1.1\r\n" + browser + "Content-Length: 5\r\n\r\nhello"},
      {"a page's bundle GET", "GET /v1/device-hub/runner/bundle/" + kSha + ".zip HTTP/1.1\r\n" + browser + "\r\n"},
      {"a page's join", join_head + browser + upgrade + "\r\n"},
      {"a join without browser headers", join_head + "Host: hub\r\n" + upgrade + "\r\n"},
      {"bytes without a head", "hello hub"},
      {"nothing at all", ""},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.bytes);
    EXPECT_EQ(client.outcome(), "ended, got 0 bytes");
  }
  // Every slot held by a page would lock the phones out: these take none.
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kForwardSlots + 1; ++i) held.push_back(std::make_unique<Client>(port_));
  for (const auto& client : held) EXPECT_EQ(client->outcome(), "ended, got 0 bytes");
  // A page probing for the port must not flood the log: one line for the burst.
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = log.find("[zorvadex-bridge] cổng USB từ chối"); at != std::string::npos;
       at = log.find("[zorvadex-bridge] cổng USB từ chối", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(all_slots_free());
  EXPECT_TRUE(hub_.connections().empty());
  EXPECT_TRUE(relay_take_batch(*relay_).empty());
}

// The phone's join, carried by the real adb server, reaches the hub and the relay.
asio::awaitable<std::string> join_through_adb(int dial_port, zx::test::HubPeer& hub) {
  PhoneWs phone(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(phone).async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(dial_port)),
      asio::use_awaitable);
  co_await phone.async_handshake("hub", "/v1/device-hub/join?phone=abc", asio::use_awaitable);
  phone.text(true);
  co_await phone.async_write(asio::buffer(std::string(R"({"method":"runner/events","params":{}})")),
                             asio::use_awaitable);
  co_await phone.async_write(asio::buffer(std::string("hello hub")), asio::use_awaitable);
  std::string log = "hub got " + hub.wait_frames(1, zx::test::FrameFilter{.kind = "text"}).front().data + "\n";
  hub.send_text("hello phone");
  beast::flat_buffer buffer;
  co_await phone.async_read(buffer, asio::use_awaitable);
  log += "phone got " + beast::buffers_to_string(buffer.data()) + "\n";
  co_await phone.async_close(websocket::close_code::normal, asio::use_awaitable);
  co_return log;
}

TEST_F(ForwardPeer, APhonesJoinThroughAdbReachesTheHubAndTheRelayWhilePagesKnock) {
  // Pages knocking meanwhile change nothing for the phone.
  std::vector<std::unique_ptr<Client>> knocking;
  for (std::size_t i = 0; i < kForwardSlots; ++i) knocking.push_back(std::make_unique<Client>(port_));
  EXPECT_EQ(zx::test::run(join_through_adb(dial_port_, hub_), 30s), "hub got hello hub\nphone got hello phone\n");
  const auto batch = relay_take_batch(*relay_);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].device_id, "abc");
  const auto joined = hub_.wait_connections(1, 101);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].query, "phone=abc");
}

// The check alone, against a stand-in server that this process does not own: a
// connection from the server's process is admitted, one from here is not, and a server
// started again (another process on the same port) is found again.
TEST(ListenerOwnerCheck, AdmitsTheListenersProcessAndFindsItAgainAfterARestart) {
  asio::io_context io;
  tcp::acceptor ours(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t server_port = zx::test::closed_port();
  zx::platform::ListenerOwnerCheck check(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_port), 0s);

  // The stand-in server: listens on `server_port`, then connects once to us and stays.
  struct Server {
    zx::platform::ChildProcess process;
    ~Server() { ::kill(process.pid(), SIGKILL); }
  };
  const auto start_server = [&] {
    const std::string script = "import socket,time\n"
                               "l=socket.create_server(('127.0.0.1'," + std::to_string(server_port) + "))\n"
                               "c=socket.create_connection(('127.0.0.1'," + std::to_string(ours.local_endpoint().port()) +
                               "))\n"
                               "time.sleep(60)\n";
    auto started = zx::platform::start_process("/usr/bin/python3", {"-c", script});
    if (!started) throw std::runtime_error(started.error());
    auto server = std::make_unique<Server>();
    server->process = std::move(*started);
    return server;
  };
  // Whether the next connection to us is admitted; none when nobody connects within 10 s.
  const auto next_admitted = [&]() -> std::optional<bool> {
    pollfd ready{ours.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return std::nullopt;
    tcp::socket socket = ours.accept();
    return check.admits(socket.local_endpoint(), socket.remote_endpoint());
  };
  tcp::socket client(io);
  {
    const auto server = start_server();
    EXPECT_EQ(next_admitted(), true);
    client.connect(ours.local_endpoint());
    EXPECT_EQ(next_admitted(), false);
    client.close();
  }
  {
    const auto again = start_server();
    EXPECT_EQ(next_admitted(), true);
  }
  // With no server listening, nobody is admitted.
  for (int i = 0; i < 100 && zx::platform::listening_socket(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_port)); ++i)
    std::this_thread::sleep_for(50ms);
  client.connect(ours.local_endpoint());
  EXPECT_EQ(next_admitted(), false);
}

// Stands in for a process of the machine, as its user: "server" listens at a port
// (IPv4, or the dual-stack wildcard [::]) and connects once to a port of ours;
// "client" connects to ours and stays; "client-gone" connects, sends a page's request
// and closes at once. Each first drops to `uid` (0: stays root), as another account's
// process would be.
constexpr const char* kStandIn = R"(import os, socket, sys, time
role, uid, listen_port, ours = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if uid:
    os.setgroups([]); os.setresgid(uid, uid, uid); os.setresuid(uid, uid, uid)
if role.startswith("server"):
    if role == "server-dual":
        l = socket.socket(socket.AF_INET6)
        l.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        l.bind(("::", listen_port))
    else:
        l = socket.socket()
        l.bind(("127.0.0.1", listen_port))
    l.listen()
    if ours and role == "server-dual":
        c = socket.socket(socket.AF_INET6)
        c.settimeout(10)
        c.connect(("::ffff:127.0.0.1", ours))
    elif ours:
        c = socket.create_connection(("127.0.0.1", ours), timeout=10)
    time.sleep(60)
else:
    c = socket.create_connection(("127.0.0.1", ours), timeout=10)
    if role == "client-gone":
        c.sendall(b"POST /v1/device-hub/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi")
        c.close()
        sys.exit(0)
    time.sleep(60)
)";

constexpr uid_t kProgramUser = 65534;  // nobody: the program where the server runs as root
constexpr uid_t kOtherUser = 65533;

struct StandIn {
  zx::platform::ChildProcess process;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  StandIn(const std::string& role, uid_t uid, std::uint16_t listen_port, std::uint16_t ours) {
    auto started = zx::platform::start_process(
        "/usr/bin/python3", {"-c", kStandIn, role, std::to_string(uid), std::to_string(listen_port), std::to_string(ours)});
    if (!started) throw std::runtime_error(started.error());
    process = std::move(*started);
  }
  // A child already waited for has no pid left (-1), and kill(-1) would reach every
  // process this one may signal.
  ~StandIn() {
    if (process.pid() > 0) ::kill(process.pid(), SIGKILL);
  }
};

// This process as an unprivileged user for as long as it lives: the check then cannot
// read a root server's descriptors, as the program run by a user cannot.
class AsUser {
 public:
  explicit AsUser(bool drop) : drop_(drop) {
    if (drop_ && ::setresuid(static_cast<uid_t>(-1), kProgramUser, static_cast<uid_t>(-1)) != 0)
      throw std::runtime_error("setresuid");
  }
  ~AsUser() {
    if (drop_) (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  bool drop_;
};

// Which connections the check admits, where it can read the server's descriptors (all
// run as root) and where the server runs as another user than the program (the server
// root, the check as an unprivileged user, as with `sudo adb start-server`). The
// connection's client: the server's own process (its listener on IPv4, or on the
// dual-stack wildcard), a process of another user, or one of the server's user that
// sent a request and closed before the check (its socket orphaned: no inode).
TEST(ListenerOwnerCheck, AdmitsOnlyTheServersOwnLiveConnectionsWhetherOrNotItsDescriptorsCanBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as other users";
  struct Mode {
    const char* name;
    bool program_unprivileged;
  };
  struct Peer {
    const char* name;
    const char* server;  // the server's role; it connects to us itself unless `client` is set
    const char* client;  // a client process's role, or nullptr
    bool admitted;
  };
  const Mode modes[] = {{"the server's descriptors readable", false},
                        {"the server owned by another user", true}};
  const Peer peers[] = {
      {"the server's own connection", "server", nullptr, true},
      {"a client of another user", "server", "client", false},
      {"a client that closed before the check", "server", "client-gone", false},
      {"a dual-stack server's connection", "server-dual", nullptr, true},
  };
  for (const Mode& mode : modes) {
    for (const Peer& peer : peers) {
      SCOPED_TRACE(std::string(mode.name) + ", " + peer.name);
      asio::io_context io;
      tcp::acceptor ours(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      const std::uint16_t our_port = ours.local_endpoint().port();
      const std::uint16_t server_port = zx::test::closed_port();
      const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), server_port);
      zx::platform::ListenerOwnerCheck check(server, 0s);
      StandIn stand_in(peer.server, 0, server_port, peer.client ? 0 : our_port);
      // Listening once a connect to its port goes through (it never accepts).
      bool listening = false;
      for (int i = 0; i < 200 && !listening; ++i) {
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect(server, ec);
        listening = !ec;
        if (!listening) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(listening);
      std::optional<StandIn> client;
      if (peer.client) {
        // The one that leaves runs as the server's user: an orphaned socket's user is
        // reported as root by some kernels and kept by others, so only its missing owner
        // may refuse it.
        const bool leaves = std::string_view(peer.client) == "client-gone";
        client.emplace(peer.client, leaves ? 0 : kOtherUser, 0, our_port);
        if (leaves) {
          const auto exited = zx::test::run(zx::platform::wait_exit(client->process, 10s), 15s);
          ASSERT_TRUE(exited && *exited == std::optional<int>(0));
        }
      }
      pollfd ready{ours.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 10000), 1);
      tcp::socket socket = ours.accept();
      const AsUser as_user(mode.program_unprivileged);
      EXPECT_EQ(check.admits(socket.local_endpoint(), socket.remote_endpoint()), peer.admitted);
    }
  }
}

}  // namespace
