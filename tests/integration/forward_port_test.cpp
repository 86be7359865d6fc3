// The forward port against the hub peer (tests/fixtures/hub_peer.py): a loopback client
// stands in for a phone whose connection adb reverse carries to the port. Raw pipes with
// the relay off and on, the 64 slots, runner bundles and their cache, the hub join tunnel
// with the runner relay.
#include "bridge/src/forward/bundles.hpp"
#include "bridge/src/forward/port.hpp"
#include "bridge/src/relay.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/integration/forward_fixture.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace zx::bridge;

namespace {

// A blocking loopback client, every read and every send bounded by 10 s (or `silence`):
// a port that stops reading fails a send instead of holding the test.
class PhoneSocket {
 public:
  // `receive_buffer`: a receive buffer size to ask for before connecting (0: the system's).
  explicit PhoneSocket(int port, std::chrono::seconds silence = 10s, int receive_buffer = 0)
      : fd_(zx::test::connect_loopback(port, silence, receive_buffer)) {}
  ~PhoneSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  PhoneSocket(const PhoneSocket&) = delete;
  PhoneSocket& operator=(const PhoneSocket&) = delete;

  void send(std::string_view bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void finish() const { ::shutdown(fd_, SHUT_WR); }
  // Leaves with a reset rather than an orderly close.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  // Everything until the port ends the stream (or 10 s of silence).
  [[nodiscard]] std::string read_all() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True when the port ends the connection (close or reset) before 10 s of silence.
  [[nodiscard]] bool ended_by_port() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Hands each piece read to `take` until the port ends the stream (or 10 s of silence).
  void read_each(const std::function<void(std::string_view)>& take) const {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  [[nodiscard]] std::string read_exactly(std::size_t count) const {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class ForwardPort : public zx::test::ForwardPortFixture {
 protected:
  ForwardPort()
      : ForwardPortFixture(ForwardTimings{.head_wait = 300ms, .head_read = 2s, .connect_limit = 3s}) {}

  void relay_on() {
    queue_ = make_hub_queue(io_.get_executor());
    relay_set_upstream(*relay_, HubSender(queue_));
  }
  std::size_t hub_requests_for(std::string_view path) {
    std::size_t n = 0;
    for (const auto& c : hub_.connections())
      if (c.path == path) ++n;
    return n;
  }

  std::shared_ptr<HubQueue> queue_;
};

const std::string kSha(64, 'a');
const std::string kBundleGet = "GET /v1/device-hub/runner/bundle/" + kSha + ".zip HTTP/1.1\r\nHost: hub\r\n\r\n";
const std::string kJoinGet =
    "GET /v1/device-hub/join?phone=abc HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST_F(ForwardPort, PipesEveryByteToTheHubAndBackWhenNoRouteApplies) {
  hub_.set_raw(true);
  struct Case {
    const char* name;
    bool relay;
    std::string bytes;
  };
  const Case cases[] = {
      {"relay off, bundle request", false, kBundleGet + "trailing"},
      {"relay off, join request", false, kJoinGet},
      {"relay on, no head at all", true, std::string("\x00\x01" "binary" "\xff", 9)},
      {"relay on, join without phone", true,
       "GET /v1/device-hub/join HTTP/1.1\r\nUpgrade: websocket\r\n\r\nafter the head"},
      {"relay on, target with a control byte", true, "GET /v1/device-hub/runner/bundle/\x7f" + kSha + ".zip HTTP/1.1\r\n\r\n"},
      {"relay on, more than 16 KiB without a head end", true, std::string(20000, 'x')},
  };
  int conn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.relay) relay_on();
    else relay_set_upstream(*relay_, std::nullopt);
    PhoneSocket phone(port_);
    phone.send(c.bytes);
    phone.finish();
    EXPECT_EQ(phone.read_all(), c.bytes);  // the hub peer echoes, and ends after our end
    ++conn;
    hub_.wait_closed(conn);
    EXPECT_EQ(hub_.raw(conn), c.bytes);
  }
}

TEST_F(ForwardPort, APipeCarriesManyMegabytesBothWaysAndPassesThePhonesHalfClose) {
  hub_.set_raw(true);
  std::string bytes(6 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  PhoneSocket phone(port_);
  // The echo comes back while the phone still sends, so the phone reads at the same time.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < bytes.size() && !HasFatalFailure(); sent += 100000)
      phone.send(std::string_view(bytes).substr(sent, 100000));
    phone.finish();
  });
  const std::string echoed = phone.read_all();
  sender.join();
  EXPECT_EQ(echoed.size(), bytes.size());
  EXPECT_TRUE(echoed == bytes);
}

TEST_F(ForwardPort, APipeHoldsBackForAPhoneThatReadsLateAndThenDeliversEverything) {
  hub_.set_raw(true);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // A small receive window on the phone's side, so that the port finds the phone's
  // connection full and must wait for room while the echo keeps coming.
  PhoneSocket phone(port_, 10s, 4096);
  std::thread sender([&] {
    phone.send(bytes);
    phone.finish();
  });
  // The phone reads only after it has sent everything (the hub peer holds what the port
  // cannot take yet).
  sender.join();
  const std::string echoed = phone.read_all();
  EXPECT_EQ(echoed.size(), bytes.size());
  EXPECT_TRUE(echoed == bytes);
}

TEST_F(ForwardPort, APipeAnswersEachOfManySmallExchanges) {
  hub_.set_raw(true);
  PhoneSocket phone(port_);
  // Each exchange waits for its answer, so every message meets a pipe that had found
  // both connections empty and was waiting.
  for (int i = 0; i < 2000; ++i) {
    const std::string message = "m" + std::to_string(i);
    phone.send(message);
    ASSERT_EQ(phone.read_exactly(message.size()), message) << "exchange " << i;
  }
  phone.finish();
  EXPECT_EQ(phone.read_all(), "");
}

TEST_F(ForwardPort, APipeEndsOnAResetOrTheShutDownAndClosesBothSides) {
  hub_.set_raw(true);
  {
    PhoneSocket phone(port_);
    phone.send("x");
    ASSERT_EQ(phone.read_exactly(1), "x");
    phone.reset();
    hub_.wait_closed(1);
  }
  PhoneSocket phone(port_);
  phone.send("y");
  ASSERT_EQ(phone.read_exactly(1), "y");
  cancel_.cancel();
  EXPECT_TRUE(phone.ended_by_port());
  hub_.wait_closed(2);
}

TEST_F(ForwardPort, RefusesWithoutATargetAndWhenAllSlotsAreTaken) {
  hub_.set_raw(true);
  set_target(std::nullopt);
  {
    PhoneSocket phone(port_);
    phone.send("hello");
    EXPECT_EQ(phone.read_all(), "");
  }
  set_target("127.0.0.1:" + std::to_string(hub_.port()));

  std::vector<std::unique_ptr<PhoneSocket>> open;
  for (std::size_t i = 0; i < kForwardSlots; ++i) {
    open.push_back(std::make_unique<PhoneSocket>(port_));
    open.back()->send("x");
    ASSERT_EQ(open.back()->read_exactly(1), "x") << i;
  }
  {
    PhoneSocket refused(port_);
    refused.send("y");
    EXPECT_EQ(refused.read_all(), "");
  }
  open.front()->finish();
  EXPECT_EQ(open.front()->read_all(), "");  // its echo was read above
  open.erase(open.begin());
  // The slot comes back once the leaving phone's task has ended.
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    PhoneSocket again(port_);
    again.send("z");
    admitted = again.read_exactly(1) == "z";
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ForwardPort, ServesBundlesCheckedAndCachedKeepingTheThreeNewest) {
  relay_on();
  auto bundle_path = [](const std::string& sha) { return "/v1/device-hub/runner/bundle/" + sha + ".zip"; };
  auto get = [&](const std::string& sha, std::string_view extra = {}) {
    PhoneSocket phone(port_);
    phone.send("GET " + bundle_path(sha) + "?v=1 HTTP/1.1\r\nAuthorization: Bearer t\r\n" + std::string(extra) + "\r\n");
    return phone.read_all();
  };
  // The SHA-256 of each body below, worked out beforehand.
  const std::string digests[] = {"b814f22ca9da2e79d9d154eee93ec87daf3806a47ac7b54e2d0e4b14549fc422",
                                 "75724ddf47849bd275138376614fb5e62685483cce933758fa24421b77061c37",
                                 "a00a1caacc8d6181ddfe13816925896dd78304a9ddaf3bdb30b4feed730dca27",
                                 "b3f95d52fe10b60e4776e239d2ac2e9d589600946ef3879ef2adc96f3a569396",
                                 "abe0aa9bc193483bf6a25feb25b2a7c27344a9b5aeadf0a8db2351a749d9d118"};
  std::vector<std::string> shas;
  for (int i = 0; i < 5; ++i) {
    const std::string body = "zip bytes " + std::to_string(i) + std::string(1000 * i, 'z');
    shas.push_back(digests[i]);
    hub_.bundle(bundle_path(shas.back()), body);
    const std::string answer = get(shas.back());
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nX-Bundle-Sha256: " + shas.back() +
                          "\r\nConnection: close\r\n\r\n" + body);
    std::this_thread::sleep_for(20ms);  // distinct modification times
  }
  const auto first = hub_.connections();
  EXPECT_EQ(first.front().query, "v=1");
  EXPECT_EQ(first.front().header("authorization"), "Bearer t");

  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir_ / "runner-bundles")) kept.push_back(entry.path().filename());
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> newest{shas[2] + ".zip", shas[3] + ".zip", shas[4] + ".zip"};
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);

  // Cached: served without asking the hub again.
  EXPECT_TRUE(get(shas[4]).ends_with("zip bytes 4" + std::string(4000, 'z')));
  EXPECT_EQ(hub_requests_for(bundle_path(shas[4])), 1u);

  // Tampered on disk: fetched again, never served.
  { std::ofstream(dir_ / "runner-bundles" / (shas[4] + ".zip"), std::ios::trunc) << "evil"; }
  const std::string again = get(shas[4]);
  EXPECT_TRUE(again.ends_with("zip bytes 4" + std::string(4000, 'z'))) << again.substr(0, 200);
  EXPECT_EQ(hub_requests_for(bundle_path(shas[4])), 2u);

  // The hub's refusal reaches the phone; a body that is not what its name says is 502.
  const std::string refused(64, 'b');
  hub_.bundle(bundle_path(refused), "", 403);
  EXPECT_EQ(get(refused), "HTTP/1.1 403 Bundle\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string lying(64, 'c');
  hub_.bundle(bundle_path(lying), "not the content named");
  EXPECT_EQ(get(lying), "HTTP/1.1 502 Bundle\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "runner-bundles" / (lying + ".zip")));
  EXPECT_FALSE(fs::exists(dir_ / "runner-bundles" / (lying + ".part")));
}

// An HTTP answer as the phone reads it: the head kept, the body counted and hashed as it
// comes, so a large one is never held.
struct StreamedAnswer {
  std::string head;  // through the blank line
  std::uint64_t body_bytes = 0;
  std::string body_sha256;  // lowercase hex
};

StreamedAnswer read_streamed_answer(const PhoneSocket& phone) {
  StreamedAnswer answer;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  bool in_body = false;
  phone.read_each([&](std::string_view piece) {
    if (!in_body) {
      answer.head.append(piece);
      const auto end = answer.head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      piece = std::string_view(answer.head).substr(end + 4);
      in_body = true;
      EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
      answer.body_bytes += piece.size();
      answer.head.resize(end + 4);
      return;
    }
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    answer.body_bytes += piece.size();
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    answer.body_sha256 += kHex[digest[i] >> 4];
    answer.body_sha256 += kHex[digest[i] & 15];
  }
  return answer;
}

// The hub is the one place bundles come from, and a download stops at 256 MiB: each
// case's bytes are what its name promises, so only the redirect or the size refuses it.
// The hub peer makes its zero bodies as it sends them, and the phone hashes what it
// reads as it comes: neither holds a body.
TEST_F(ForwardPort, BundleDownloadsFollowNoRedirectAndStopAt256MiB) {
  relay_on();
  auto bundle_path = [](const std::string& sha) { return "/v1/device-hub/runner/bundle/" + sha + ".zip"; };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The SHA-256 of 256 MiB of zero bytes, of one byte more, and of no bytes.
  const std::string at_cap = "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484";
  const std::string above_cap = "da6ce8755151acd05195db67ebce3ee0fb5f4012e71e821cc5750f3304eaf41e";
  const std::string nothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The redirect points at a path of the hub that would give the right bytes.
  const std::string moved = "b814f22ca9da2e79d9d154eee93ec87daf3806a47ac7b54e2d0e4b14549fc422";
  const std::string moved_to = "/elsewhere/" + moved + ".zip";
  hub_.bundle(moved_to, "zip bytes 0");
  hub_.bundle_redirect(bundle_path(moved), 302, "http://127.0.0.1:" + std::to_string(hub_.port()) + moved_to);
  hub_.bundle_zeros(bundle_path(at_cap), 256 * kMiB);
  hub_.bundle_zeros(bundle_path(above_cap), 256 * kMiB + 1);
  struct Case {
    std::string sha;
    std::string head;  // the answer's head
    std::uint64_t body_bytes;
    std::string body_sha256;
  };
  const Case cases[] = {
      {moved, "HTTP/1.1 302 Bundle\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0, nothing},
      {above_cap, "HTTP/1.1 502 Bundle\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0, nothing},
      {at_cap,
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 268435456\r\nX-Bundle-Sha256: " +
           at_cap + "\r\nConnection: close\r\n\r\n",
       256 * kMiB, at_cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha);
    // The bridge answers once it has the whole bundle checked and stored: 256 MiB take a while.
    PhoneSocket phone(port_, 120s);
    phone.send("GET " + bundle_path(c.sha) + " HTTP/1.1\r\nHost: hub\r\n\r\n");
    const auto answer = read_streamed_answer(phone);
    EXPECT_EQ(answer.head, c.head);
    EXPECT_EQ(answer.body_bytes, c.body_bytes);
    EXPECT_EQ(answer.body_sha256, c.body_sha256);
    EXPECT_EQ(fs::exists(dir_ / "runner-bundles" / (c.sha + ".zip")), c.body_bytes > 0);
  }
  EXPECT_EQ(hub_requests_for(moved_to), 0u);
}

// The phone's side of a join: a WebSocket client on the forward port.
struct JoinedPhone {
  explicit JoinedPhone(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
};

asio::awaitable<std::string> join_and_talk(int port, std::shared_ptr<RunnerRelay> relay, zx::test::HubPeer& hub) {
  auto ex = co_await asio::this_coro::executor;
  JoinedPhone phone(ex);
  co_await beast::get_lowest_layer(phone.ws).async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)), asio::use_awaitable);
  phone.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set("Authorization", "Bearer phone");
    request.set("User-Agent", "runner/1");
    request.insert("X-Device", "a");
    request.insert("X-Device", "b");
    request.set("Cookie", "secret=1");
  }));
  co_await phone.ws.async_handshake("hub", "/v1/device-hub/join?phone=abc", asio::use_awaitable);
  std::string log;
  phone.ws.text(true);
  co_await phone.ws.async_write(asio::buffer(std::string(R"({"method":"runner/events","params":{}})")),
                                asio::use_awaitable);
  co_await phone.ws.async_write(asio::buffer(std::string(R"({"id":7,"method":"runner/events"})")),
                                asio::use_awaitable);
  // The hub says hello through the tunnel, and the relay brings a runner message.
  auto frames = hub.wait_frames(1, zx::test::FrameFilter{.kind = "text"});
  log += "hub got " + frames.front().data + "\n";
  hub.send_text("from hub");
  beast::flat_buffer buffer;
  co_await phone.ws.async_read(buffer, asio::use_awaitable);
  log += "phone got " + beast::buffers_to_string(buffer.data()) + "\n";
  buffer.clear();
  relay_deliver_from_hub(*relay, {boost::json::value{{"device_id", "abc"}, {"method", "runner/run"}, {"params", 1}}});
  co_await phone.ws.async_read(buffer, asio::use_awaitable);
  log += "phone got " + beast::buffers_to_string(buffer.data()) + "\n";
  buffer.clear();
  hub.close(4401, "unauthorized");
  auto [ec, n] = co_await phone.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  log += "phone read ended: " + std::string(ec == websocket::error::closed ? "closed " : ec.message()) +
         std::to_string(phone.ws.reason().code) + " " + std::string(phone.ws.reason().reason.c_str()) + "\n";
  co_return log;
}

TEST_F(ForwardPort, TunnelsTheHubJoinWithTheRunnerRelay) {
  relay_on();
  const std::string log = zx::test::run(join_and_talk(port_, relay_, hub_), 30s);
  EXPECT_EQ(log,
            "hub got {\"id\":7,\"method\":\"runner/events\"}\n"
            "phone got from hub\n"
            "phone got {\"method\":\"runner/run\",\"params\":1}\n"
            "phone read ended: closed 4401 unauthorized\n");
  const auto batch = relay_take_batch(*relay_);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].device_id, "abc");
  EXPECT_EQ(batch[0].method, "runner/events");

  const auto conn = hub_.wait_connections(1, 101).front();
  EXPECT_EQ(conn.path, "/v1/device-hub/join");
  EXPECT_EQ(conn.query, "phone=abc");
  EXPECT_EQ(conn.header("authorization"), "Bearer phone");
  EXPECT_EQ(conn.header("user-agent"), "runner/1");
  EXPECT_EQ(conn.header("x-device"), "b");
  EXPECT_EQ(conn.header("cookie"), std::nullopt);
  std::size_t devices = 0;
  for (const auto& [name, value] : conn.headers) devices += name == "x-device" || name == "X-Device";
  EXPECT_EQ(devices, 1u);
}

asio::awaitable<bool> join_and_stop_reading(int port, zx::test::HubPeer& hub) {
  auto ex = co_await asio::this_coro::executor;
  JoinedPhone phone(ex);
  co_await beast::get_lowest_layer(phone.ws).async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)), asio::use_awaitable);
  co_await phone.ws.async_handshake("hub", "/v1/device-hub/join?phone=slow", asio::use_awaitable);
  hub.wait_connections(1, 101);
  // The phone reads nothing more; the hub goes on sending until its tunnel gives up.
  const std::string block(64 * 1024, 'b');
  for (int i = 0; i < 2000; ++i) {
    try {
      hub.send_binary(block, 1);
    } catch (const std::runtime_error&) {
      break;
    }
  }
  co_return hub.wait_closed(1).end != "";
}

TEST_F(ForwardPort, ATunnelEndsWhenItsPhoneStopsReading) {
  relay_on();
  EXPECT_TRUE(zx::test::run(join_and_stop_reading(port_, hub_), 60s));
}

asio::awaitable<void> join(JoinedPhone& phone, int port, std::string_view target) {
  co_await beast::get_lowest_layer(phone.ws).async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)), asio::use_awaitable);
  co_await phone.ws.async_handshake("hub", target, asio::use_awaitable);
}

// How the phone's reading ended: "closed <code> <reason>", or the error's text.
asio::awaitable<std::string> read_to_end(JoinedPhone& phone, std::size_t* messages = nullptr) {
  beast::flat_buffer buffer;
  for (int i = 0; i < 100000; ++i) {
    buffer.clear();
    auto [ec, n] = co_await phone.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed)
      co_return "closed " + std::to_string(phone.ws.reason().code) + " " + std::string(phone.ws.reason().reason.c_str());
    if (ec) co_return ec.message();
    if (messages) ++*messages;
  }
  co_return "still reading";
}

// The hub's side of connection `conn` once it has ended: the close it received.
std::string hub_close(zx::test::HubPeer& hub, int conn) {
  const auto ended = hub.wait_closed(conn);
  if (!ended.close_received) return "no close, " + ended.end;
  return "close " + (ended.close_received->code ? std::to_string(*ended.close_received->code) : std::string("none"));
}

// A tunnel that ends for any reason offers a close to each side still connected: a
// phone whose connection drops, a newer tunnel for the same phone, the bridge's shut-down.
TEST_F(ForwardPort, ATunnelThatEndsClosesEachSideStillConnected) {
  relay_on();
  struct Outcome {
    std::string phone;  // how the phone's reading ended; empty when the phone left itself
    std::string hub;
  };
  const auto run_case = [&](std::string_view ending) {
    return zx::test::run([&]() -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      const std::size_t before = hub_.wait_connections(0, 101).size();
      JoinedPhone phone(ex);
      co_await join(phone, port_, "/v1/device-hub/join?phone=ends");
      const int conn = hub_.wait_connections(before + 1, 101).back().conn;
      phone.ws.text(true);
      co_await phone.ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
      hub_.wait_frames(1, zx::test::FrameFilter{.conn = conn, .kind = "text"});
      Outcome out;
      if (ending == "phone drops") {
        beast::get_lowest_layer(phone.ws).close();
      } else if (ending == "newer tunnel") {
        JoinedPhone newer(ex);
        co_await join(newer, port_, "/v1/device-hub/join?phone=ends");
        out.phone = co_await read_to_end(phone);
        // The newer tunnel has the phone id now.
        relay_deliver_from_hub(*relay_, {boost::json::value{{"device_id", "ends"}, {"method", "runner/run"}}});
        beast::flat_buffer buffer;
        co_await newer.ws.async_read(buffer, asio::use_awaitable);
        out.phone += ", newer got " + beast::buffers_to_string(buffer.data());
      } else {
        cancel_.cancel();
        out.phone = co_await read_to_end(phone);
      }
      out.hub = hub_close(hub_, conn);
      co_return out;
    }(), 30s);
  };
  const auto dropped = run_case("phone drops");
  EXPECT_EQ(dropped.hub, "close none");
  const auto replaced = run_case("newer tunnel");
  EXPECT_EQ(replaced.phone, "closed 0 , newer got {\"method\":\"runner/run\",\"params\":null}");
  EXPECT_EQ(replaced.hub, "close none");
  const auto shut_down = run_case("shut-down");
  EXPECT_EQ(shut_down.phone, "closed 0 ");
  EXPECT_EQ(shut_down.hub, "close none");
}

// The hub's close reaches the phone after everything queued before it, even when the
// phone's queue is full at that moment.
asio::awaitable<std::string> close_behind_a_full_queue(int port, zx::test::HubPeer& hub) {
  auto ex = co_await asio::this_coro::executor;
  JoinedPhone phone(ex);
  // A small receive buffer, so that one large message holds the tunnel's writer.
  beast::get_lowest_layer(phone.ws).socket().open(tcp::v4());
  beast::get_lowest_layer(phone.ws).socket().set_option(asio::socket_base::receive_buffer_size(4096));
  phone.ws.read_message_max(64u * 1024 * 1024);
  co_await join(phone, port, "/v1/device-hub/join?phone=full");
  const int conn = hub.wait_connections(1, 101).back().conn;
  hub.send_binary(std::string(16u * 1024 * 1024, 'b'), conn);  // the writer blocks on it
  for (int i = 0; i < 256; ++i) hub.send_text("m" + std::to_string(i), conn);  // the port's queue of 256
  hub.close(4401, "bye", conn);
  // The tunnel has read the close once the hub's side has ended.
  (void)hub.wait_closed(conn);
  std::size_t messages = 0;
  const std::string end = co_await read_to_end(phone, &messages);
  co_return std::to_string(messages) + " messages, then " + end;
}

// The phone is not read while 16 MiB and 257 messages queue for it: on a loaded machine
// that may take longer than the port's usual limit on each write to a phone.
class ForwardPortPatientWrites : public ForwardPort {
 protected:
  ForwardPortPatientWrites() { timings_.tunnel_phone_write = 120s; }
};

TEST_F(ForwardPortPatientWrites, TheHubsCloseReachesAPhoneWhoseQueueIsFull) {
  relay_on();
  EXPECT_EQ(zx::test::run(close_behind_a_full_queue(port_, hub_), 60s), "257 messages, then closed 4401 bye");
}

TEST_F(ForwardPort, AJoinTheHubRefusesGetsTheHubsStatusOrBadGateway) {
  relay_on();
  hub_.set_status(401);
  {
    PhoneSocket phone(port_);
    phone.send(kJoinGet);
    EXPECT_EQ(phone.read_all(), "HTTP/1.1 401 Hub\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  hub_.listen(false);
  {
    PhoneSocket phone(port_);
    phone.send(kJoinGet);
    EXPECT_EQ(phone.read_all(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
