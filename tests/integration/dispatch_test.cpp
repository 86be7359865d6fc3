// The hub's requests answered by a running bridge, on real fake phones, with the reply
// read from a real hub queue.
#include "bridge/src/dispatch.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/service.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::bridge::HubRequest;
using zx::bridge::HubSender;
using zx::test::PhoneSpec;

namespace {

// Runs one request task and returns the text of the reply it queued.
asio::awaitable<std::string> ask(std::shared_ptr<zx::bridge::BridgeService> service, std::string id, std::string method,
                                 std::string params) {
  // Each call makes its own queue, so the single reply received below can only come from this
  // request's task.
  auto queue = zx::bridge::make_hub_queue(co_await asio::this_coro::executor);
  HubRequest request{std::move(id), std::move(method), json::parse(params)};
  HubSender sender(queue);
  // The task is spawned rather than awaited directly, so the reply can be taken from the queue
  // while the task is still running.
  auto task = zx::spawn_task(co_await asio::this_coro::executor,
                             zx::bridge::run_hub_request_task(std::move(request), std::move(service), sender));
  // Taking the result as a tuple turns a failed receive, such as on a closed queue, into an error
  // code, so a missing reply becomes a mismatching string in the test rather than an exception.
  auto [ec, reply] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
  // Joining before returning makes sure one case's task has ended before the next case starts, so
  // their phone traffic does not overlap.
  co_await task.join();
  // The reply is compared as exact serialized text, so key order and number formatting in the
  // bridge's reply are part of what each case checks.
  co_return ec ? "(no reply: " + ec.message() + ")" : json::serialize(reply);
}

// Expected errors come from the same builder the bridge uses, so a case fixes only the message
// text, not the layout around it.
std::string error_reply(const std::string& id, const std::string& text) {
  return json::serialize(zx::bridge::build_error_message(id, text));
}

}  // namespace

using HubRequests = zx::test::PhoneTest;

TEST_F(HubRequests, AnsweredOnceWithTheirExactTexts) {
  PhoneSpec spec;
  spec.serialno = "ZXDISPATCH1";
  const auto phone = add(spec);
  PhoneSpec locked;
  locked.mode = "unauthorized";
  // This phone's serial is never listed as online, which gives the refused case for a phone the
  // adb server does not treat as ready.
  const auto unauthorized = add(locked);
  const fs::path dir = fs::temp_directory_path() / ("zx-dispatch-" + zx::random_hex(6));

  zx::bridge::BridgeConfig config;
  config.data_dir = dir;
  config.name = "test";
  config.version = "0.1.8";
  // A short refresh period keeps the wait for the phone to appear in the device list brief.
  config.refresh_period = 100ms;
  config.adb_server = zx::test::adb_endpoint_from_env();
  config.manage_adb_server = false;

  struct Case {
    const char* name;
    const char* method;
    std::string params;
    std::string reply;  // for id "r"
  };
  // These are the bridge's exact user-facing texts; each case must match them byte for byte.
  const std::string not_connected = error_reply("r", "Máy không còn cắm vào máy tính này.");
  const std::string empty = error_reply("r", "Lệnh trống.");
  const std::string recovery = error_reply("r", "Lệnh bị chặn vì vào recovery / bootloader.");
  const std::string reboot = error_reply("r", "Lệnh bị chặn vì khởi động lại / tắt máy.");
  const std::string unshared = error_reply("r", "Thư mục đã bị gỡ khỏi Zorvadex Desktop");
  // The cases with serial "nope" show the order of checks: an empty command is refused first, then
  // a reboot or boot-mode command, and only then an unknown device. A timeout of 0.2 is reported
  // as a 1-second limit, and a non-numeric timeout does not stop the command from running.
  const std::vector<Case> cases = {
      {"shell output", "adb_shell", R"({"serial":"ZXDISPATCH1","command":"echo hi there"})",
       R"({"id":"r","ok":true,"result":{"output":"hi there\n","exit_code":null}})"},
      {"leading blanks are kept and pass", "adb_shell", R"({"serial":"ZXDISPATCH1","command":"  echo x","timeout":"abc"})",
       R"({"id":"r","ok":true,"result":{"output":"x\n","exit_code":null}})"},
      // The hub never may reboot, so that rule comes first.
      {"guard refusal of a reboot", "adb_shell", R"({"serial":"ZXDISPATCH1","command":"reboot recovery"})", reboot},
      {"guard refusal of a boot mode", "adb_shell", R"({"serial":"ZXDISPATCH1","command":"/system/bin/reboot bootloader"})",
       recovery},
      {"guard before the device check", "adb_shell", R"({"serial":"nope","command":"/system/bin/reboot recovery"})",
       recovery},
      {"blank command before both", "adb_shell", R"({"serial":"nope","command":" \t "})", empty},
      {"command not a string", "adb_shell", R"({"serial":"ZXDISPATCH1","command":5})", empty},
      {"params not an object", "adb_shell", R"(["ZXDISPATCH1","echo hi"])", empty},
      {"params absent", "adb_shell", "null", empty},
      {"unknown serial", "adb_shell", R"({"serial":"nope","command":"echo hi"})", not_connected},
      {"unauthorized phone", "adb_shell", R"({"serial":")" + unauthorized.serial + R"(","command":"echo hi"})",
       not_connected},
      {"a transport is not a serial", "adb_shell", R"({"serial":")" + phone.serial + R"(","command":"echo hi"})",
       not_connected},
      {"time limit below one second counts as one", "adb_shell",
       R"({"serial":"ZXDISPATCH1","command":"sleep 5","timeout":0.2})", error_reply("r", "Lệnh chạy quá 1 giây chưa xong.")},
      {"fractions of a second are kept", "adb_shell", R"({"serial":"ZXDISPATCH1","command":"sleep 5","timeout":2.5})",
       error_reply("r", "Lệnh chạy quá 2 giây chưa xong.")},
      {"media read without a shared folder", "media_read", R"({"key":"k1","rel":"a.jpg","offset":0})", unshared},
      {"media push without a shared folder", "media_push", R"({"key":"k1","rel":"a.jpg","serial":"ZXDISPATCH1","path":"/sdcard/DCIM/a.jpg"})",
       unshared},
      {"media read with params not an object", "media_read", "7", unshared},
      {"unknown method", "foo", "{}", error_reply("r", "App desktop chưa hỗ trợ lệnh foo — hãy cập nhật app.")},
      {"method names are exact", "ADB_SHELL", "{}", error_reply("r", "App desktop chưa hỗ trợ lệnh ADB_SHELL — hãy cập nhật app.")},
  };

  zx::test::run([&]() -> asio::awaitable<void> {
    // The config is copied because starting the service consumes its argument.
    zx::bridge::BridgeConfig copy = config;
    auto started = co_await zx::bridge::start_bridge_service(std::move(copy));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto handle = *started;
    auto service = handle->service;
    // This waits at most 500 × 20 ms = 10 s for the refresh to list ZXDISPATCH1 online. Without
    // it, cases that expect output would get the not-connected reply instead.
    for (int i = 0; i < 500 && !zx::bridge::find_online_device_transport(*service, "ZXDISPATCH1"); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(zx::bridge::find_online_device_transport(*service, "ZXDISPATCH1"), phone.serial);

    for (const auto& c : cases) {
      // These are named locals moved into ask, rather than temporaries passed inside the co_await.
      std::string id = "r", method = c.method, params = c.params;
      EXPECT_EQ(co_await ask(service, std::move(id), std::move(method), std::move(params)), c.reply) << c.name;
    }

    // The queue of a connection that has ended: the answer is dropped and the task ends.
    auto closed = zx::bridge::make_hub_queue(co_await asio::this_coro::executor);
    // Closing the queue before the task starts stands in for a connection that has already ended,
    // so the task's reply has nowhere to go.
    closed->close();
    HubRequest late{"late", "adb_shell", json::parse(R"({"serial":"ZXDISPATCH1","command":"echo late"})")};
    HubSender closed_sender(closed);
    auto task = zx::spawn_task(co_await asio::this_coro::executor,
                               zx::bridge::run_hub_request_task(std::move(late), service, closed_sender));
    // Only the join is awaited: no reply is read, and the task must still end even though its
    // answer is dropped.
    co_await task.join();
    // It ran all the same: the phone was asked for the command.
    const auto asked = phones_->log(phone.serial);
    EXPECT_TRUE(std::ranges::any_of(asked, [](const zx::test::LogEvent& e) {
      return e.event == "open" && e.service.find("echo late") != std::string::npos;
    }));

    // The service is shut down inside the coroutine, so nothing the bridge started is left running
    // when run returns.
    co_await zx::bridge::shutdown_bridge_service(handle);
  }());
  // The data folder is removed only after run has returned, which is after the shutdown inside it.
  fs::remove_all(dir);
}
