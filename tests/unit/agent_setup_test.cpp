/*
 * Checks setup helpers: cleanup of commands sent by the hub, the format of version keys, reading a
 * four-character hexadecimal length, and judging the status that the reverse service writes after
 * its stream opened. The judging test runs against a ScriptPeer over a TCP socket with a 200 ms
 * limit. Only a FAIL reply counts as a refusal; a silence, a close or another word all count as
 * accepted.
 */
#include "bridge/src/agent/setup.hpp"

#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zx::test::ScriptPeer;
using zx::test::ScriptStep;

TEST(AgentSetup, CommandsFromTheHubAreTrimmedAndLoseALeadingAdbShell) {
  struct Case {
    std::string entry;
    std::string command;
  };
  // The text is trimmed first; then a lower-case "adb shell " prefix is removed only at the very
  // start. A bare "adb shell" is left as it is.
  const Case cases[] = {
      {"  adb shell  settings put global x 1  ", "settings put global x 1"},
      {"adb shell am start -n a/.B", "am start -n a/.B"},
      {"ADB SHELL echo hi", "ADB SHELL echo hi"},
      {"adb shell", "adb shell"},
      {"adb shell ", "adb shell"},  // trimmed first, so the prefix's blank is gone
      {"", ""},
      {" \t ", ""},
      {"echo adb shell x", "echo adb shell x"},
  };
  for (const Case& c : cases) EXPECT_EQ(zx::bridge::setup_command_text(c.entry), c.command) << c.entry;
}

TEST(AgentSetup, VersionKeys) {
  // Device id, a colon, then the version code in decimal, up to the full 64-bit range.
  EXPECT_EQ(zx::bridge::agent_version_key("dev-1", 0), "dev-1:0");
  EXPECT_EQ(zx::bridge::agent_version_key("dev-1", 18446744073709551615ull), "dev-1:18446744073709551615");
}

TEST(AgentSetup, ReverseMessageLength) {
  struct Case {
    std::string text;
    std::size_t n;
  };
  // Exactly four characters read as hexadecimal in either case, with one leading + tolerated
  // ("+0a1" is 0x0a1 = 161). Anything else, including "-001" and a single "+", reads as 0.
  const Case cases[] = {{"0005", 5}, {"0400", 1024}, {"00fF", 255}, {"+0a1", 161}, {"zz01", 0},
                        {"-001", 0}, {"++01", 0},    {"\xff\xfe\x01\x02", 0}, {"+", 0}};
  for (const Case& c : cases) EXPECT_EQ(zx::bridge::reverse_message_length(c.text), c.n) << c.text;
}

// What the reverse service writes after its stream opened, and how it is judged.
TEST(AgentSetup, ReverseStatusAcceptsAllButAFail) {
  const std::string long_message(1024, 'm');
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::optional<std::string> refusal;
  };
  // After FAIL the four-character length says how many message bytes follow. If fewer arrive
  // before the close, the refusal text is empty. A 0x400 = 1024-byte message is cut to 512 bytes,
  // and bytes that are not UTF-8 become U+FFFD. The hang cases end only through the 200 ms limit.
  const Case cases[] = {
      {"OKAY", {ScriptStep::reply("OKAY"), ScriptStep::hang()}, std::nullopt},
      {"no status in time", {ScriptStep::hang()}, std::nullopt},
      {"closed at once", {ScriptStep::close()}, std::nullopt},
      {"another word", {ScriptStep::reply("WHAT")}, std::nullopt},
      {"FAIL with a message", {ScriptStep::reply("FAIL0005nope!"), ScriptStep::hang()}, "nope!"},
      {"FAIL with a length that is not hexadecimal", {ScriptStep::reply("FAILzzzzabc")}, ""},
      {"FAIL without a length", {ScriptStep::reply("FAIL"), ScriptStep::close()}, ""},
      {"FAIL with a short message", {ScriptStep::reply("FAIL0009abc"), ScriptStep::close()}, ""},
      {"FAIL with a long message", {ScriptStep::reply("FAIL0400" + long_message), ScriptStep::hang()},
       std::string(512, 'm')},
      {"FAIL with bytes that are not UTF-8", {ScriptStep::reply("FAIL0002a\xff")}, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer(c.script);
    // A coroutine connects a fresh socket to the peer and hands it to the judge; nullopt means
    // accepted.
    auto judged = zx::test::run([&]() -> asio::awaitable<std::optional<std::string>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(peer.endpoint(), asio::use_awaitable);
      co_return co_await zx::bridge::judge_reverse_status(socket, 200ms);
    }());
    EXPECT_EQ(judged, c.refusal);
  }
}

}  // namespace
