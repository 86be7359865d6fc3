/*
 * Tests of opening an adb device stream against a ScriptPeer standing in for the adb server. The
 * client sends a framed host:transport:<serial> request and reads a four-byte status, then sends
 * the framed service request and reads its status; after the second OKAY it hands over the socket.
 * Each test checks the error kind reported and the exact bytes the peer received, so a check made
 * before connecting shows up in the connection count.
 */
#include "device/adb_stream.hpp"

#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace std::chrono_literals;
using zx::CancelToken;
using zx::device::AdbMediaError;
using zx::test::ScriptPeer;
using zx::test::ScriptStep;
using Kind = AdbMediaError::Kind;
using boost::asio::ip::tcp;

namespace {

// Four upper-case hex digits of the length, then the bytes: host:transport:R58M is 19 bytes,
// giving 0013host:transport:R58M.
std::string framed(std::string_view request) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04zX", request.size());
  return digits + std::string(request);
}

// Opens a stream and keeps only the outcome, closing any socket it got.
boost::asio::awaitable<std::expected<void, AdbMediaError>> open_outcome(
    tcp::endpoint server, std::string serial, std::string service, const CancelToken& token,
    std::chrono::steady_clock::duration limit = zx::device::kDeviceStreamLimit) {
  // The socket is dropped when the coroutine ends, which closes it, so the peer can wait for the
  // close.
  auto socket = co_await zx::device::open_device_stream(server, std::move(serial), std::move(service), token, limit);
  if (!socket) co_return std::unexpected(socket.error());
  co_return std::expected<void, AdbMediaError>{};
}

// Only the Io case carries a detail, appended after a colon.
TEST(AdbStream, ErrorTexts) {
  const std::pair<AdbMediaError, const char*> cases[] = {
      {{Kind::Io, "Connection reset by peer"}, "ADB media socket failed: Connection reset by peer"},
      {{Kind::Rejected, {}}, "ADB media request rejected"},
      {{Kind::Protocol, {}}, "Invalid ADB media protocol"},
      {{Kind::TimedOut, {}}, "ADB media operation timed out"},
      {{Kind::Cancelled, {}}, "ADB media operation cancelled"},
      {{Kind::InvalidArgument, {}}, "Invalid ADB media argument"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(zx::device::format_adb_media_error(error), want);
}

// Accepted serials reach the server, which refuses them here; refused ones never
// connect, even with a cancelled token.
TEST(AdbStream, SerialRule) {
  // 256 characters is the longest accepted serial. The refused list adds a 257-character one, an
  // empty one, and characters outside letters, digits and ._:-[].
  const std::string accepted[] = {
      std::string(256, 'a'),
      "192.168.1.20:5555",
      "[fe80::1]:5555",
      "emulator-5554",
      "adb-R58M-AbCdE._adb-tls-connect._tcp",
      "azAZ09._:-[]",
  };
  const std::string refused[] = {
      std::string(257, 'a'), "", "R58 M", "a/b", "R58M\n", "ph\xC3\xB4ne", std::string("a\0b", 3), "a+b", "a@b",
  };
  // Every connection is answered with FAIL, so an accepted serial ends as Rejected after its
  // transport request.
  ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload("device not found"))});
  CancelToken token;
  CancelToken cancelled;
  cancelled.cancel();

  // Refused serials give InvalidArgument even with a cancelled token, so the serial check comes
  // before both the cancellation check and the connect.
  for (const auto& serial : refused) {
    for (const auto* t : {&token, &cancelled}) {
      EXPECT_EQ(zx::test::run(open_outcome(peer.endpoint(), serial, "sync:", *t)),
                std::unexpected(AdbMediaError{Kind::InvalidArgument, {}}))
          << serial;
    }
  }
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    EXPECT_EQ(zx::test::run(open_outcome(peer.endpoint(), accepted[i], "sync:", token)),
              std::unexpected(AdbMediaError{Kind::Rejected, {}}))
        << accepted[i];
    // Connection i belongs to accepted serial i only because refused serials opened none, which
    // the count check below confirms.
    EXPECT_EQ(peer.received(i), framed("host:transport:" + accepted[i]));
  }
  EXPECT_EQ(peer.connections(), std::size(accepted));
}

TEST(AdbStream, Replies) {
  const std::string message_4096(4096, 'm');
  const auto transport_ok = std::vector<ScriptStep>{ScriptStep::expect_request(), ScriptStep::reply("OKAY")};
  auto after_transport = [&](std::vector<ScriptStep> rest) {
    auto script = transport_ok;
    script.push_back(ScriptStep::expect_request());
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
  };
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::optional<Kind> want;  // nothing: opened
  };
  // A FAIL message of 4096 bytes is still read and reported as Rejected, while 4097 is Protocol.
  // FAIL000a shows that lower-case hex lengths are accepted (10 bytes follow), but 00-1 is not
  // hex. A reply cut short by close or reset is Io.
  const Case cases[] = {
      {"opened", after_transport({ScriptStep::reply("OKAY")}), std::nullopt},
      {"transport fail of 4096", {ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload(message_4096))},
       Kind::Rejected},
      {"transport fail of 4097",
       {ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload(message_4096 + "m"))}, Kind::Protocol},
      {"empty fail message", {ScriptStep::expect_request(), ScriptStep::reply("FAIL0000")}, Kind::Rejected},
      {"lower-case fail length", {ScriptStep::expect_request(), ScriptStep::reply("FAIL000a0123456789")},
       Kind::Rejected},
      {"fail length not hex", {ScriptStep::expect_request(), ScriptStep::reply("FAIL00-1")}, Kind::Protocol},
      {"service refused", after_transport({ScriptStep::reply(zx::test::fail_payload("closed"))}), Kind::Rejected},
      {"unknown status", {ScriptStep::expect_request(), ScriptStep::reply("OKEY")}, Kind::Protocol},
      {"ends in status", {ScriptStep::expect_request(), ScriptStep::reply("OK"), ScriptStep::close()}, Kind::Io},
      {"ends in fail message", {ScriptStep::expect_request(), ScriptStep::reply("FAIL0010abc"), ScriptStep::close()},
       Kind::Io},
      {"reset after transport", {ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::reset()},
       Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer(c.script);
    CancelToken token;
    const auto result = zx::test::run(open_outcome(peer.endpoint(), "R58M", "sync:", token));
    if (!c.want) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.want);
      // Only Io errors carry a detail; every other kind leaves it empty.
      EXPECT_EQ(result.error().detail.empty(), *c.want != Kind::Io);
    }
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(peer.received().starts_with(framed("host:transport:R58M")));
  }
}

// The caller gets the socket right after the service's OKAY, with Nagle off.
TEST(AdbStream, OpenedStreamCarriesServiceBytes) {
  // The PNG signature arrives in the same write as the service OKAY, and the test reads it from
  // the returned socket, so opening must consume only the four status bytes.
  ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::expect_request(),
                   ScriptStep::reply("OKAY\x89PNG\r\n\x1a\n")});
  CancelToken token;
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto socket = co_await zx::device::open_device_stream(peer.endpoint(), "R58M", "exec:screencap -p", token);
    if (!socket) co_return "failed: " + zx::device::format_adb_media_error(socket.error());
    tcp::no_delay no_delay;
    socket->get_option(no_delay);
    if (!no_delay.value()) co_return "Nagle on";
    std::string head(8, '\0');
    auto [ec, n] =
        co_await boost::asio::async_read(*socket, boost::asio::buffer(head), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return "read: " + ec.message();
    co_return head;
  };
  EXPECT_EQ(zx::test::run(task()), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(peer.received(), framed("host:transport:R58M") + framed("exec:screencap -p"));
}

TEST(AdbStream, BadServiceRequestAfterTransport) {
  // An empty service, one of 65536 bytes (more than four hex digits can frame) and one containing
  // a NUL are refused after the transport request has gone out: the peer receives only that
  // request and then sees the client close.
  const std::string services[] = {"", std::string(65536, 's'), std::string("sy\0nc:", 6)};
  for (const auto& service : services) {
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::hang()});
    CancelToken token;
    EXPECT_EQ(zx::test::run(open_outcome(peer.endpoint(), "R58M", service, token)),
              std::unexpected(AdbMediaError{Kind::InvalidArgument, {}}));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(peer.received(), framed("host:transport:R58M"));
  }
}

TEST(AdbStream, SilentServer) {
  {
    ScriptPeer peer({ScriptStep::hang()});
    CancelToken token;
    // The 300 ms limit ends the silent wait with TimedOut.
    EXPECT_EQ(zx::test::run(open_outcome(peer.endpoint(), "R58M", "sync:", token, 300ms), 20s),
              std::unexpected(AdbMediaError{Kind::TimedOut, {}}));
    EXPECT_TRUE(peer.wait_closed());
  }
  {
    ScriptPeer peer({ScriptStep::hang()});
    CancelToken token;
    // Here the token is cancelled 200 ms in while the peer stays silent, and the outcome is
    // Cancelled rather than TimedOut.
    EXPECT_EQ(zx::test::run(zx::test::cancel_after(open_outcome(peer.endpoint(), "R58M", "sync:", token), token, 200ms),
                            10s),
              std::unexpected(AdbMediaError{Kind::Cancelled, {}}));
    EXPECT_TRUE(peer.wait_closed());
  }
}

TEST(AdbStream, CancelledBeforeStart) {
  ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::expect_request(),
                   ScriptStep::reply("OKAY")});
  CancelToken cancelled;
  cancelled.cancel();
  CancelToken token;
  // A token cancelled beforehand gives Cancelled without connecting, so the one connection counted
  // is the second call's, which opens normally.
  EXPECT_EQ(zx::test::run(open_outcome(peer.endpoint(), "R58M", "sync:", cancelled)),
            std::unexpected(AdbMediaError{Kind::Cancelled, {}}));
  EXPECT_TRUE(zx::test::run(open_outcome(peer.endpoint(), "R58M", "sync:", token)).has_value());
  EXPECT_EQ(peer.connections(), 1u);
}

}  // namespace
