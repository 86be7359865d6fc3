// The adb client, device streams and server starter against the real adb server,
// with fake phones attached to it.
#include "bridge/src/adb_server.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "device/adb.hpp"
#include "device/adb_stream.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using zx::CancelToken;
using zx::device::AdbClient;
using zx::device::AdbError;
using zx::device::AdbMediaError;
using zx::test::FakePhones;
using zx::test::Phone;
using zx::test::PhoneSpec;

namespace {




// Each test runs against the adb server named by the environment, with fake phones added through
// add. When the base setup skips the test, nothing here is configured.
class AdbReal : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    if (IsSkipped()) return;
    client_.server = zx::test::adb_endpoint_from_env();
    // This is a generous default. Tests that need a bound or a short deadline change a copy of
    // client_ rather than the shared one.
    client_.timeout = 60s;
  }

  AdbClient client_;
  CancelToken token_;
};

TEST_F(AdbReal, ListsPhonesWithTheirState) {
  PhoneSpec ready;
  ready.model = "ZX_Lister";
  const auto phone = add(ready);
  PhoneSpec locked;
  locked.mode = "unauthorized";
  const auto unauthorized = add(locked);

  // One listing reports both phones, each with the state its spec gave it: the plain phone as
  // device and the locked one as unauthorized.
  const auto devices = zx::test::run(zx::device::list_adb_devices(client_, token_));
  ASSERT_TRUE(devices.has_value()) << zx::device::format_adb_error(devices.error());
  // This returns a pointer into devices, or nullptr when the serial is not listed, so the
  // ASSERT_NE checks stop the test before any dereference.
  auto find = [&](const std::string& serial) -> const zx::device::AdbDeviceEntry* {
    for (const auto& d : *devices)
      if (d.serial == serial) return &d;
    return nullptr;
  };
  const auto* listed = find(phone.serial);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->state, "device");
  EXPECT_EQ(listed->properties.at("model"), "ZX_Lister");
  // The test checks only that transport_id is present and parses as an unsigned 32-bit number, not
  // its value.
  unsigned transport_id = 0;
  EXPECT_TRUE(listed->properties.contains("transport_id") &&
              zx::parse_u32(listed->properties.at("transport_id"), transport_id));

  const auto* refused = find(unauthorized.serial);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->state, "unauthorized");
}

TEST_F(AdbReal, ShellOutput) {
  const auto phone = add({});
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client_, phone.serial, "zx-pattern 100000", token_)),
            zx::test::fake_pattern(100000));
  // The quotes keep the double space, so the output must come back unchanged with only echo's line
  // feed added.
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client_, phone.serial, "echo 'a  b'", token_)), "a  b\n");

  auto bounded = client_;
  // The bound is inclusive: exactly 5000 bytes of output succeed, while 5001 fail with the bound
  // error rather than a cut output.
  bounded.max_output = 5000;
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(bounded, phone.serial, "zx-pattern 5000", token_)), zx::test::fake_pattern(5000));
  const auto over = zx::test::run(zx::device::run_adb_shell(bounded, phone.serial, "zx-pattern 5001", token_));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(zx::device::format_adb_error(over.error()), "ADB output exceeded configured bound");
}

TEST_F(AdbReal, UnknownSerialIsRejected) {
  // No phone is attached under this serial, so the server refuses the request and the error kind
  // is Rejected, not a timeout or a transport failure.
  const auto result = zx::test::run(zx::device::run_adb_shell(client_, "127.0.0.99:1", "true", token_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AdbError::Kind::Rejected);
  EXPECT_TRUE(zx::device::format_adb_error(result.error()).starts_with("ADB request rejected: "))
      << zx::device::format_adb_error(result.error());

  auto open = [&]() -> asio::awaitable<std::optional<AdbMediaError>> {
    auto stream = co_await zx::device::open_device_stream(client_.server, "127.0.0.99:1", "sync:", token_);
    if (stream) co_return std::nullopt;
    co_return stream.error();
  };
  EXPECT_EQ(zx::test::run(open()), (AdbMediaError{AdbMediaError::Kind::Rejected, {}}));
}

TEST_F(AdbReal, ConnectAndDisconnect) {
  PhoneSpec detached;
  // The phone starts unattached, so it is the connect request that makes the server see it.
  detached.attach = false;
  const auto phone = add(detached);

  const auto connected =
      zx::test::run(zx::device::adb_host_request(client_, "host:connect:" + phone.serial, token_));
  ASSERT_TRUE(connected.has_value()) << zx::device::format_adb_error(connected.error());
  EXPECT_NE(connected->find("connected to " + phone.serial), std::string::npos) << *connected;

  const auto disconnected =
      zx::test::run(zx::device::adb_host_request(client_, "host:disconnect:" + phone.serial, token_));
  ASSERT_TRUE(disconnected.has_value()) << zx::device::format_adb_error(disconnected.error());
  EXPECT_NE(disconnected->find(phone.serial), std::string::npos) << *disconnected;

  // The server answers the disconnect before its transport is gone: the listing drops
  // the phone a moment later, and keeps it dropped.
  const auto listed = [&] {
    const auto devices = zx::test::run(zx::device::list_adb_devices(client_, token_));
    EXPECT_TRUE(devices.has_value());
    return devices && std::ranges::any_of(*devices, [&](const auto& d) { return d.serial == phone.serial; });
  };
  bool gone = false;
  // This polls up to 250 times, 20 ms apart, so about five seconds pass before the phone counts as
  // still listed.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !listed();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << phone.serial << " still listed after its disconnect";
  EXPECT_FALSE(listed());
}

TEST_F(AdbReal, LongCommandEndsAtDeadlineOrCancellation) {
  const auto phone = add({});
  auto short_lived = client_;
  short_lived.timeout = 1s;
  // A 1 s client timeout against a 30 s sleep must end as TimedOut with an empty detail.
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(short_lived, phone.serial, "sleep 30", token_), 15s),
            std::unexpected(AdbError{AdbError::Kind::TimedOut, {}}));

  CancelToken token;
  // Cancelling the token after 300 ms must end the call as Cancelled, long before the client's 60
  // s timeout.
  EXPECT_EQ(zx::test::run(zx::test::cancel_after(zx::device::run_adb_shell(client_, phone.serial, "sleep 30", token),
                                                 token, 300ms),
                          15s),
            std::unexpected(AdbError{AdbError::Kind::Cancelled, {}}));
}

// Reads until `delimiter` or the end of the stream, at most `limit` bytes.
asio::awaitable<std::string> read_some_text(tcp::socket& socket, char delimiter, std::size_t limit) {
  // text holds everything read, which may run past the delimiter but never beyond limit bytes.
  std::string text;
  // An error or the end of the stream just ends the text.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(text, limit), delimiter,
                                  asio::as_tuple(asio::use_awaitable));
  co_return text;
}

TEST_F(AdbReal, DeviceStreams) {
  const auto phone = add({});
  // A bytes value of 0 checks only that the stream opens. Otherwise, a reply not complete within
  // 10 s becomes the text (no reply), which then fails the comparison.
  auto open_and_read = [&](std::string service, std::size_t bytes,
                           char delimiter) -> asio::awaitable<std::expected<std::string, AdbMediaError>> {
    auto socket = co_await zx::device::open_device_stream(client_.server, phone.serial, service, token_);
    if (!socket) co_return std::unexpected(socket.error());
    if (bytes == 0) co_return std::string();
    auto read = co_await zx::run_with_timeout(read_some_text(*socket, delimiter, bytes), 10s);
    co_return read.value_or("(no reply)");
  };

  // Reading at most 8 bytes is enough to compare the PNG signature that screencap -p starts with.
  const auto png = zx::test::run(open_and_read("exec:screencap -p", 8, '\n'));
  ASSERT_TRUE(png.has_value()) << zx::device::format_adb_media_error(png.error());
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << *png;

  const auto tcpip = zx::test::run(open_and_read("tcpip:5556", 200, '\n'));
  ASSERT_TRUE(tcpip.has_value()) << zx::device::format_adb_media_error(tcpip.error());
  EXPECT_EQ(*tcpip, "restarting in TCP mode port: 5556\n");

  const auto sync = zx::test::run(open_and_read("sync:", 0, '\n'));
  EXPECT_TRUE(sync.has_value()) << zx::device::format_adb_media_error(sync.error());
}

// ensure_adb_server must succeed both when a server already listens and when it has to start one.
TEST_F(AdbReal, EnsureServer) {
  // The harness's server is found running.
  EXPECT_TRUE(zx::test::run(zx::bridge::ensure_adb_server(client_.server, zx::test::adb_bin_from_env())).has_value());

  // A second real server on a port of our own, started through the configured path,
  // then stopped again so it does not outlive the test.
  asio::io_context io;
  // Binding port 0 lets the system pick a free port. The temporary acceptor closes at the end of
  // the statement, leaving that port for the second server.
  const auto port = tcp::acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0}).local_endpoint().port();
  const tcp::endpoint second(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::filesystem::path adb = zx::test::adb_bin_from_env();
  EXPECT_TRUE(zx::test::run(zx::bridge::ensure_adb_server(second, adb)).has_value());
  // The started server must answer both a probe and a device listing on that port.
  EXPECT_TRUE(zx::test::run(zx::bridge::probe_adb_port(second)));
  auto second_client = client_;
  second_client.server = second;
  EXPECT_TRUE(zx::test::run(zx::device::list_adb_devices(second_client, token_)).has_value());

  // kill-server with -P stops only the server on the test's own port, leaving the harness's server
  // running.
  auto stopper = zx::platform::start_process(adb, {"-P", std::to_string(port), "kill-server"});
  ASSERT_TRUE(stopper.has_value()) << stopper.error();
  const auto stopped = zx::test::run(zx::platform::wait_exit(*stopper, 15s));
  EXPECT_TRUE(stopped.has_value() && stopped->has_value());
}

}  // namespace
