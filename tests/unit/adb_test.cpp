#include "device/adb.hpp"

#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"
#include "tests/support/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace std::chrono_literals;
using zx::CancelToken;
using zx::device::AdbClient;
using zx::device::AdbDeviceEntry;
using zx::device::AdbError;
using zx::device::AdbResult;
using zx::test::ScriptPeer;
using zx::test::ScriptStep;
using Kind = AdbError::Kind;

namespace {

AdbError err(Kind kind, std::string detail = {}) { return AdbError{kind, std::move(detail)}; }

AdbClient client_for(const ScriptPeer& peer, std::size_t max_output = 8 * 1024 * 1024,
                     std::chrono::steady_clock::duration timeout = 30s) {
  return AdbClient{peer.endpoint(), max_output, timeout};
}

// Io carries the system's own wording, which the tests do not pin down.
template <typename T>
void expect_result(const AdbResult<T>& got, const AdbResult<T>& want) {
  if (want.has_value() || want.error().kind != Kind::Io) {
    EXPECT_EQ(got, want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Io);
    EXPECT_FALSE(got.error().detail.empty());
  }
}

using zx::test::closed_port;

// ---- pure parsers and framing ----

TEST(AdbParse, DeviceList) {
  using Props = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string payload;
    AdbResult<std::vector<AdbDeviceEntry>> want;
  };
  const std::vector<AdbDeviceEntry> two{{"emulator-5554", "device", Props{{"model", "Pixel_7"}, {"transport_id", "3"}}},
                                        {"R58M", "unauthorized", Props{{"transport_id", "4"}}}};
  const Case cases[] = {
      {"empty", "", std::vector<AdbDeviceEntry>{}},
      {"crlf", "emulator-5554\tdevice model:Pixel_7 transport_id:3\r\nR58M\tunauthorized transport_id:4\n", two},
      {"blank lines skipped",
       "\n   \t \nemulator-5554\tdevice model:Pixel_7 transport_id:3\r\n     \r\n\xC2\xA0\nR58M\tunauthorized "
       "transport_id:4",
       two},
      {"unicode white space splits", "abc\xE2\x80\x83offline", std::vector<AdbDeviceEntry>{{"abc", "offline", {}}}},
      {"serial only", "emulator-5554\tdevice\nR58M\n", std::unexpected(err(Kind::InvalidResponse))},
      {"not utf-8", "emu\xFF device\n", std::unexpected(err(Kind::InvalidResponse))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zx::device::parse_device_list(c.payload), c.want);
  }
}

TEST(AdbParse, DeviceLineProperties) {
  const auto entry = zx::device::parse_device_line("  s1   device model:x a:b:c plain :v k: model:y  ");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->serial, "s1");
  EXPECT_EQ(entry->state, "device");
  const std::map<std::string, std::string> want{{"", "v"}, {"a", "b:c"}, {"k", ""}, {"model", "y"}};
  EXPECT_EQ(entry->properties, want);

  EXPECT_EQ(zx::device::parse_device_line("lonely"), std::unexpected(err(Kind::InvalidResponse)));
  EXPECT_EQ(zx::device::parse_device_line(" \t "), std::unexpected(err(Kind::InvalidResponse)));
}

TEST(AdbParse, SplitDeviceProperty) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pair> cases[] = {
      {"a:b:c", Pair{{"a", "b:c"}}},
      {"model:Pixel_7", Pair{{"model", "Pixel_7"}}},
      {":", Pair{{"", ""}}},
      {"nocolon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(zx::device::split_device_property(token), want) << token;
}

TEST(AdbFraming, RequestHeader) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"a", "0001"},
      {"host:abcdefg", "000C"},
      {std::string(255, 'x'), "00FF"},
      {std::string(0xABC, 'x'), "0ABC"},
      {std::string(65535, 'x'), "FFFF"},
      {std::string(65536, 'x'), std::nullopt},
      {std::string("host:\0x", 7), std::nullopt},
  };
  for (const auto& [request, want] : cases) EXPECT_EQ(zx::device::frame_adb_request(request), want) << request.size();
}

TEST(AdbFraming, HexDigits) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"00ff", 255}, {"00FF", 255}, {"0000", 0}, {"FFFF", 65535}, {"aBcD", 0xABCD}, {"1000", 4096},
      {"00G0", std::nullopt}, {"+0ff", std::nullopt}, {"-0ff", std::nullopt}, {" 0ff", std::nullopt},
      {"0ff", std::nullopt}, {"000ff", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [digits, want] : cases) EXPECT_EQ(zx::device::parse_hex4(digits), want) << digits;
}

TEST(AdbFraming, ShellQuote) {
  const std::pair<const char*, const char*> cases[] = {
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"a b;c", "'a b;c'"},
      {"''", "''\\'''\\'''"},
      {"/sdcard/Download/ảnh 1.png", "'/sdcard/Download/ảnh 1.png'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(zx::device::shell_quote(text), want) << text;
}

TEST(AdbFraming, ErrorTexts) {
  const std::pair<AdbError, const char*> cases[] = {
      {err(Kind::Io, "Connection refused"), "ADB socket error: Connection refused"},
      {err(Kind::InvalidResponse), "invalid ADB protocol response"},
      {err(Kind::Rejected, "device 'x' not found"), "ADB request rejected: device 'x' not found"},
      {err(Kind::OutputTooLarge), "ADB output exceeded configured bound"},
      {err(Kind::TimedOut), "ADB request timed out"},
      {err(Kind::Cancelled), "ADB request cancelled"},
      {err(Kind::InvalidRequest), "invalid ADB service request"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(zx::device::format_adb_error(error), want);
}

// ---- against the scripted peer ----

TEST(AdbScripted, HostReplies) {
  const std::string fail_4096(4096, 'm');
  struct Case {
    const char* name;
    std::vector<ScriptStep> after_request;
    AdbResult<std::string> want;
  };
  const Case cases[] = {
      {"payload", {ScriptStep::reply(zx::test::okay_payload("hello"))}, "hello"},
      {"empty payload", {ScriptStep::reply("OKAY0000")}, ""},
      {"lower-case length", {ScriptStep::reply("OKAY00ff" + std::string(255, 'p'))}, std::string(255, 'p')},
      {"upper-case length", {ScriptStep::reply("OKAY00FF" + std::string(255, 'p'))}, std::string(255, 'p')},
      {"reply not trimmed", {ScriptStep::reply(zx::test::okay_payload(" connected to x\n"))}, " connected to x\n"},
      {"length with G", {ScriptStep::reply("OKAY00G0")}, std::unexpected(err(Kind::InvalidResponse))},
      {"length with sign", {ScriptStep::reply("OKAY+0ff")}, std::unexpected(err(Kind::InvalidResponse))},
      {"length with space", {ScriptStep::reply("OKAY 0ff")}, std::unexpected(err(Kind::InvalidResponse))},
      {"unknown status", {ScriptStep::reply("OKAX0000")}, std::unexpected(err(Kind::InvalidResponse))},
      {"lower-case status", {ScriptStep::reply("okay0000")}, std::unexpected(err(Kind::InvalidResponse))},
      {"reply not utf-8", {ScriptStep::reply(zx::test::okay_payload("ok\xC3("))},
       std::unexpected(err(Kind::InvalidResponse))},
      {"fail", {ScriptStep::reply(zx::test::fail_payload("no such thing"))},
       std::unexpected(err(Kind::Rejected, "no such thing"))},
      {"fail of 4096", {ScriptStep::reply(zx::test::fail_payload(fail_4096))},
       std::unexpected(err(Kind::Rejected, fail_4096))},
      {"fail of 4097", {ScriptStep::reply(zx::test::fail_payload(fail_4096 + "m"))},
       std::unexpected(err(Kind::OutputTooLarge))},
      {"fail not utf-8", {ScriptStep::reply(zx::test::fail_payload("bad\xFFmsg"))},
       std::unexpected(err(Kind::Rejected, "bad\xEF\xBF\xBDmsg"))},
      {"fail length not hex", {ScriptStep::reply("FAILzz00")}, std::unexpected(err(Kind::InvalidResponse))},
      {"ends in status", {ScriptStep::reply("OK"), ScriptStep::close()}, std::unexpected(err(Kind::Io))},
      {"ends in length", {ScriptStep::reply("OKAY00"), ScriptStep::close()}, std::unexpected(err(Kind::Io))},
      {"ends in payload", {ScriptStep::reply("OKAY0010abc"), ScriptStep::close()}, std::unexpected(err(Kind::Io))},
      {"ends in fail message", {ScriptStep::reply("FAIL0010abc"), ScriptStep::close()},
       std::unexpected(err(Kind::Io))},
      {"reset", {ScriptStep::reset()}, std::unexpected(err(Kind::Io))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> script{ScriptStep::expect_request()};
    script.insert(script.end(), c.after_request.begin(), c.after_request.end());
    ScriptPeer peer(script);
    const auto client = client_for(peer);
    CancelToken token;
    expect_result(zx::test::run(zx::device::adb_host_request(client, "host:version", token)), c.want);
    EXPECT_EQ(peer.received(), "000Chost:version");
    EXPECT_TRUE(peer.wait_closed());
  }
}

TEST(AdbScripted, ReplyBoundedByMaxOutput) {
  const std::pair<std::size_t, AdbResult<std::string>> cases[] = {
      {100, std::string(100, 'r')},
      {101, std::unexpected(err(Kind::OutputTooLarge))},
  };
  for (const auto& [size, want] : cases) {
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply(zx::test::okay_payload(std::string(size, 'r')))});
    const auto client = client_for(peer, 100);
    CancelToken token;
    EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "host:version", token)), want) << size;
  }
}

TEST(AdbScripted, RequestFramingOnTheWire) {
  const std::string longest = "host:" + std::string(65530, 'a');
  const std::pair<std::string, std::string> sent[] = {
      {"host:abcdefg", "000Chost:abcdefg"},
      {longest, "FFFF" + longest},
  };
  for (const auto& [request, wire] : sent) {
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY0000")});
    const auto client = client_for(peer);
    CancelToken token;
    EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, request, token)), "");
    EXPECT_EQ(peer.received(), wire);
  }

  // Refused before connecting: nothing about them needs the network.
  const std::string refused[] = {longest + "a", std::string("host:a\0b", 8)};
  for (const auto& request : refused) {
    ScriptPeer peer({ScriptStep::hang()});
    const auto client = client_for(peer);
    CancelToken token;
    EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, request, token)),
              std::unexpected(err(Kind::InvalidRequest)));
    EXPECT_EQ(peer.connections(), 0u);
  }
}

TEST(AdbScripted, DeviceListing) {
  struct Case {
    const char* name;
    std::string reply;
    AdbResult<std::vector<AdbDeviceEntry>> want;
  };
  const Case cases[] = {
      {"two devices",
       zx::test::okay_payload("127.0.0.2:5555 device product:p model:M1 device:d transport_id:7\n"
                              "R58M offline transport_id:8\n"),
       std::vector<AdbDeviceEntry>{
           {"127.0.0.2:5555", "device", {{"device", "d"}, {"model", "M1"}, {"product", "p"}, {"transport_id", "7"}}},
           {"R58M", "offline", {{"transport_id", "8"}}}}},
      {"empty", "OKAY0000", std::vector<AdbDeviceEntry>{}},
      {"one bad line", zx::test::okay_payload("a device\nb\n"), std::unexpected(err(Kind::InvalidResponse))},
      {"refused", zx::test::fail_payload("busy"), std::unexpected(err(Kind::Rejected, "busy"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply(c.reply)});
    const auto client = client_for(peer);
    CancelToken token;
    EXPECT_EQ(zx::test::run(zx::device::list_adb_devices(client, token)), c.want);
    EXPECT_EQ(peer.received(), "000Ehost:devices-l");
  }
}

std::vector<ScriptStep> shell_script(std::vector<ScriptStep> output) {
  std::vector<ScriptStep> script{ScriptStep::expect_request(), ScriptStep::reply("OKAY"),
                                 ScriptStep::expect_request(), ScriptStep::reply("OKAY")};
  script.insert(script.end(), output.begin(), output.end());
  return script;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
  return out;
}

TEST(AdbScripted, ShellOutput) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::size_t max_output;
    AdbResult<std::string> want;
  };
  const Case cases[] = {
      {"raw bytes over many chunks", shell_script({ScriptStep::reply(pattern(100000))}), 8 << 20, pattern(100000)},
      {"no output", shell_script({}), 8 << 20, ""},
      {"exactly the bound", shell_script({ScriptStep::reply(pattern(5000))}), 5000, pattern(5000)},
      {"one byte over", shell_script({ScriptStep::reply(pattern(5001))}), 5000,
       std::unexpected(err(Kind::OutputTooLarge))},
      {"over the bound in pieces",
       shell_script({ScriptStep::reply(pattern(3000)), ScriptStep::reply(pattern(3000))}), 5000,
       std::unexpected(err(Kind::OutputTooLarge))},
      {"unknown serial", {ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload("device 'x' not found"))},
       8 << 20, std::unexpected(err(Kind::Rejected, "device 'x' not found"))},
      {"shell refused",
       {ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::expect_request(),
        ScriptStep::reply(zx::test::fail_payload("closed"))},
       8 << 20, std::unexpected(err(Kind::Rejected, "closed"))},
      {"reset during output", shell_script({ScriptStep::reply("abc"), ScriptStep::reset()}), 8 << 20,
       std::unexpected(err(Kind::Io))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer(c.script);
    const auto client = client_for(peer, c.max_output);
    CancelToken token;
    expect_result(zx::test::run(zx::device::run_adb_shell(client, "x", "echo", token)), c.want);
    EXPECT_TRUE(peer.received().starts_with("0010host:transport:x"));
  }
}

TEST(AdbScripted, ShellRequestsOnTheWire) {
  {
    ScriptPeer peer(shell_script({ScriptStep::reply("out")}));
    const auto client = client_for(peer);
    CancelToken token;
    // The serial is the server's to judge here; only the device streams restrict it.
    EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "my phone ả", "", token)), "out");
    EXPECT_EQ(peer.received(), "001Bhost:transport:my phone ả0006shell:");
  }
  {
    // An over-long command is refused only once the transport is bound.
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY"), ScriptStep::hang()});
    const auto client = client_for(peer);
    CancelToken token;
    EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "x", std::string(65530, 'c'), token)),
              std::unexpected(err(Kind::InvalidRequest)));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(peer.received(), "0010host:transport:x");
  }
}

// Refusals that need no network: the peer must see no connection until the last,
// valid request, which it answers.
TEST(AdbScripted, RefusedWithoutConnecting) {
  ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply("OKAY0000")});
  const auto client = client_for(peer);
  CancelToken token;
  CancelToken cancelled;
  cancelled.cancel();
  const auto invalid = std::unexpected(err(Kind::InvalidRequest));
  const auto cancel = std::unexpected(err(Kind::Cancelled));

  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "", "true", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "a\nb", "true", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "a\rb", "true", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, std::string("a\0b", 3), "true", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "a", std::string("tr\0ue", 5), token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "devices", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "host", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "HOST:version", token)), invalid);
  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "", token)), invalid);
  // A bad argument wins over a cancelled token.
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "", "true", cancelled)), invalid);

  EXPECT_EQ(zx::test::run(zx::device::list_adb_devices(client, cancelled)), cancel);
  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "host:version", cancelled)), cancel);
  EXPECT_EQ(zx::test::run(zx::device::run_adb_shell(client, "a", "true", cancelled)), cancel);

  EXPECT_EQ(zx::test::run(zx::device::adb_host_request(client, "host:version", token)), "");
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(peer.received(0), "000Chost:version");
}

// A server that accepts and never answers: each operation ends at its deadline or on
// cancellation, and closes its connection either way.
TEST(AdbScripted, SilentServer) {
  enum class Op { List, Host, Shell };
  for (const bool cancel : {false, true}) {
    for (const Op op : {Op::List, Op::Host, Op::Shell}) {
      SCOPED_TRACE(testing::Message() << "cancel=" << cancel << " op=" << static_cast<int>(op));
      ScriptPeer peer({ScriptStep::hang()});
      // With cancellation the deadline is far away, so only the token can end the wait.
      const auto client = client_for(peer, 1 << 20, cancel ? 60s : 300ms);
      CancelToken token;
      auto operation = [&]() -> boost::asio::awaitable<AdbResult<void>> {
        auto drop = [](auto r) -> AdbResult<void> {
          if (!r) return std::unexpected(r.error());
          return {};
        };
        if (op == Op::List) co_return drop(co_await zx::device::list_adb_devices(client, token));
        if (op == Op::Host) co_return drop(co_await zx::device::adb_host_request(client, "host:version", token));
        co_return drop(co_await zx::device::run_adb_shell(client, "x", "sleep 30", token));
      };
      const auto result = cancel ? zx::test::run(zx::test::cancel_after(operation(), token, 200ms), 20s)
                                 : zx::test::run(operation(), 20s);
      EXPECT_EQ(result, std::unexpected(err(cancel ? Kind::Cancelled : Kind::TimedOut)));
      EXPECT_TRUE(peer.wait_closed());
      EXPECT_EQ(peer.connections(), 1u);
    }
  }
}

TEST(AdbScripted, ConnectionRefused) {
  const AdbClient client{{boost::asio::ip::make_address_v4("127.0.0.1"), closed_port()}, 1 << 20, 30s};
  CancelToken token;
  const auto result = zx::test::run(zx::device::list_adb_devices(client, token));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Io);
  EXPECT_EQ(zx::device::format_adb_error(result.error()), "ADB socket error: Connection refused");
}

}  // namespace
