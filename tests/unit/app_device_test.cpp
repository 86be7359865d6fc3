// The device commands' pure parts and the screenshot read, against a scripted adb
// server for the replies a real phone does not give.
#include "app/src/device_commands.hpp"

#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zx::test::ScriptPeer;
using zx::test::ScriptStep;

namespace {

// none gives the default limit of 30 s; any given value is clamped to between 1 s and 300 s,
// keeping fractions (2.5 gives 2500 ms). Values as large as 1e300 either way clamp without
// overflow.
TEST(AppDevice, AdbJobLimit) {
  struct Case {
    std::optional<double> timeout;
    std::chrono::nanoseconds limit;
  };
  const Case cases[] = {
      {std::nullopt, 30s}, {0.0, 1s},     {-5.0, 1s},      {0.5, 1s},
      {1.0, 1s},           {2.5, 2500ms}, {300.0, 300s},   {1000.0, 300s},
      {1e300, 300s},       {-1e300, 1s},  {299.75, 299750ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zx::app::adb_job_limit(c.timeout), c.limit) << (c.timeout ? std::to_string(*c.timeout) : "none");
}

// The first four bytes are the PNG signature prefix and the rest filler, so its size can be set to
// the exact bound.
std::string png_image(std::size_t size) {
  std::string image(size, 'x');
  image.replace(0, 4, "\x89PNG");
  return image;
}

zx::shell::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The transport and the service reach the server; then the script's reply follows.
std::vector<ScriptStep> screencap_script(std::vector<ScriptStep> then) {
  // The peer expects the transport request, answers OKAY, then expects the service request; the
  // steps passed in supply the service's status and the stream.
  std::vector<ScriptStep> script = {ScriptStep::expect_request(), ScriptStep::reply("OKAY"),
                                    ScriptStep::expect_request()};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

// Defaults to a token that is never cancelled and a 10 s limit; the device serial is fixed.
std::expected<zx::shell::Bytes, std::string> capture(const ScriptPeer& peer, zx::CancelToken token = {},
                                                     std::chrono::steady_clock::duration limit = 10s) {
  return zx::test::run(zx::app::capture_screenshot(peer.endpoint(), "127.0.0.2:5555", token, limit));
}

TEST(AppDevice, ScreenshotIsReadToTheEndOfTheStream) {
  const std::string max = png_image(zx::app::kScreencapMaxBytes);
  struct Case {
    const char* name;
    std::string stream;
    std::expected<zx::shell::Bytes, std::string> answer;
  };
  // The size bound kScreencapMaxBytes is inclusive, and one byte more is an error. Output that
  // does not start with the four PNG signature bytes is refused, including output shorter than
  // that and an empty stream.
  const Case cases[] = {
      {"small", "\x89PNG\r\n\x1a\n", bytes_of("\x89PNG\r\n\x1a\n")},
      {"exactly the bound", max, bytes_of(max)},
      {"one byte over", max + "x", std::unexpected("Ảnh màn hình lớn bất thường")},
      {"error text", "/system/bin/sh: screencap: inaccessible\n", std::unexpected("Máy không trả về ảnh PNG")},
      {"three bytes", "\x89PN", std::unexpected("Máy không trả về ảnh PNG")},
      {"empty", "", std::unexpected("Máy không trả về ảnh PNG")},
  };
  for (const auto& c : cases) {
    // OKAY is the service's status; what follows is the stream, read until the peer closes.
    ScriptPeer peer(screencap_script({ScriptStep::reply("OKAY" + c.stream), ScriptStep::close()}));
    const auto answer = capture(peer);
    EXPECT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
    if (answer && c.answer) {
      EXPECT_TRUE(*answer == *c.answer) << c.name << ": " << answer->size() << " bytes";
    } else if (!answer && !c.answer) {
      EXPECT_EQ(answer.error(), c.answer.error()) << c.name;
    }
    // Each request carries a four-digit hex length: 0x1D = 29 is the length of the transport
    // request and 0x11 = 17 that of "exec:screencap -p".
    EXPECT_EQ(peer.received(), std::string("001Dhost:transport:127.0.0.2:5555") + "0011exec:screencap -p") << c.name;
  }
}

TEST(AppDevice, ScreenshotFailures) {
  {
    // A FAIL to the transport request gives a fixed message, without the text the peer sent.
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload("device offline"))});
    EXPECT_EQ(capture(peer), std::unexpected(std::string("Không chụp được màn hình: ADB media request rejected")));
  }
  {
    // A reset in the middle of the stream adds the socket's error text to the fixed prefix.
    ScriptPeer peer(screencap_script({ScriptStep::reply("OKAY\x89PNG"), ScriptStep::reset()}));
    EXPECT_EQ(capture(peer), std::unexpected(std::string("Không chụp được màn hình: Connection reset by peer")));
  }
  {
    // The limit covers the read as well as the opening; the stream is closed when it passes.
    ScriptPeer peer(screencap_script({ScriptStep::reply("OKAY\x89PNG"), ScriptStep::hang()}));
    EXPECT_EQ(capture(peer, {}, 300ms), std::unexpected(std::string("Chụp màn hình quá 20 giây")));
    // wait_closed shows the stream was closed when the limit passed, not left open.
    EXPECT_TRUE(peer.wait_closed());
  }
  {
    ScriptPeer peer(screencap_script({ScriptStep::reply("OKAY\x89PNG"), ScriptStep::hang()}));
    // cancel_after trips the token after 100 ms, well before the 10 s limit, so the cancellation
    // is what ends the read.
    zx::CancelToken shutting_down;
    EXPECT_EQ(zx::test::run(zx::test::cancel_after(
                  zx::app::capture_screenshot(peer.endpoint(), "127.0.0.2:5555", shutting_down, 10s), shutting_down,
                  100ms)),
              std::unexpected(std::string("Không chụp được màn hình: ADB media operation cancelled")));
    EXPECT_TRUE(peer.wait_closed());
  }
}

}  // namespace
