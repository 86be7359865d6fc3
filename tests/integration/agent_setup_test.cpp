// The agent set-up end to end: the real hub link talking to the hub peer
// (tests/fixtures/hub_peer.py), a fake phone behind the real adb server that installs
// pushed APKs and answers adb reverse, and the APK download server on loopback. What is
// checked is what the hub, the phone and the page would see.
#include "bridge/src/agent/download.hpp"
#include "bridge/src/agent/install.hpp"
#include "bridge/src/agent/setup.hpp"
#include "bridge/src/service.hpp"
#include "bridge/src/status.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/apk_server.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/run.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zx::test::ApkServer;
using zx::test::FakePhones;
using zx::test::FrameFilter;
using zx::test::HubPeer;

const std::string kPackage = "com.brivalune.llmagent";
const std::string kToken = "zxbr_Agent7vT2xk9LpR4sWz8NcY3hJd6FgB1a";
constexpr std::uint16_t kForwardPort = 45678;

// One bridge on a few threads, with short waits, for the length of a test.
class Bridge {
 public:
  explicit Bridge(zx::bridge::BridgeConfig config) {
    auto started = runtime_.run(zx::bridge::start_bridge_service(std::move(config)));
    if (!started) throw std::runtime_error("bridge start: " + started.error());
    handle_ = *started;
  }
  ~Bridge() {
    runtime_.run(zx::bridge::shutdown_bridge_service(handle_));
    runtime_.stop(10s);
  }
  zx::bridge::BridgeService& service() { return *handle_->service; }
  void link(std::string url) {
    runtime_.run(zx::bridge::start_hub_link(handle_, zx::bridge::Pairing{kToken, std::move(url)}));
  }

 private:
  zx::test::Runtime runtime_;
  std::shared_ptr<zx::bridge::BridgeHandle> handle_;
};

fs::path fresh_dir(const char* what) {
  auto dir = fs::temp_directory_path() / (std::string(what) + "-" + zx::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

zx::bridge::BridgeConfig test_config(const fs::path& data_dir, std::optional<fs::path> agent_apk) {
  zx::bridge::BridgeConfig config;
  config.data_dir = data_dir;
  config.name = "Bàn thử";
  config.version = "0.1.8";
  config.adb_server = zx::test::adb_endpoint_from_env();
  config.manage_adb_server = false;
  config.refresh_period = 100ms;
  config.agent_apk = std::move(agent_apk);
  config.timings.registry.cache_period = 50ms;
  config.timings.hub_connect_limit = 5s;
  config.timings.agent_setup_reply_wait = 5s;
  config.timings.agent_reverse_status_wait = 300ms;
  return config;
}

// What one set-up is given.
struct Scenario {
  json::object phone;                      // fake phone settings
  std::string welcome_apk_url;             // empty: none in the welcome
  json::object reply;                      // the hub's answer to the "usb" request
  std::optional<json::object> net_reply;   // and to a "net" request
  bool forward_port = true;
  std::optional<fs::path> local_apk;
  fs::path data_dir;                       // empty: a fresh one
};

// What the hub, the phone and the bridge showed.
struct Outcome {
  std::vector<std::string> states;  // each change of the recorded state, in order
  std::optional<std::string> error;
  std::vector<std::string> asked;   // `via` of each agent_setup request
  std::vector<std::string> commands;  // shell commands on the phone, probes left out
  std::vector<std::string> reverses;  // reverse services opened
  json::object agent;                 // the fake phone's packages, installs, grants
  std::optional<std::string> forward_target;
  std::string status_agent;
  std::set<std::string> kept;  // failed upgrades
};

bool is_probe(const std::string& command) {
  return command.starts_with("getprop") || command.starts_with("wm ") || command.starts_with("ip ");
}

// Pushes a phone through one set-up and collects what everyone saw.
Outcome run_setup(const Scenario& s) {
  FakePhones phones = FakePhones::from_env();
  const auto phone = phones.add({.serialno = "ZXAGENT" + zx::random_hex(3), .extra = s.phone});
  const fs::path data_dir = s.data_dir.empty() ? fresh_dir("zx-agent-data") : s.data_dir;
  HubPeer hub({.token = kToken});
  json::object welcome{{"bridge_id", "b-1"}};
  if (!s.welcome_apk_url.empty()) welcome["brvagent_apk_url"] = s.welcome_apk_url;
  hub.set_auto_welcome(welcome);
  Outcome out;
  {
    Bridge bridge(test_config(data_dir, s.local_apk));
    // The bridge start binds a forward port; a case without one takes it away again.
    bridge.service().forward_port = s.forward_port ? std::optional<std::uint16_t>(kForwardPort) : std::nullopt;
    bridge.link(hub.url());
    // The phone is listed under its serial number; the hub gives it an id.
    std::string serial;
    for (int i = 0; i < 1000 && serial.empty(); ++i) {
      for (const auto& frame : hub.frames({.kind = "text", .type = std::string("devices")})) {
        const json::value message = frame.json();
        for (const auto& d : message.at("devices").as_array())
          if (d.at("transport").as_string() == phone.serial) serial = std::string(d.at("serial").as_string());
      }
      std::this_thread::sleep_for(10ms);
    }
    if (serial.empty()) throw std::runtime_error("the phone was never listed");
    hub.devices_ack(json::object{{serial, "dev-1"}});

    const auto record = [&]() -> std::optional<zx::bridge::AgentSetupState> {
      std::lock_guard lock(bridge.service().agent_setup_lock);
      const auto it = bridge.service().agent_setup.find("dev-1");
      if (it == bridge.service().agent_setup.end()) return std::nullopt;
      return it->second;
    };
    std::size_t answered = 0;
    for (int i = 0; i < 6000; ++i) {  // 30 s at most
      // Requests first, then the state: a request seen means its state is recorded.
      const auto asked = hub.frames({.kind = "text", .type = std::string("agent_setup")});
      const auto now = record();
      if (now && (out.states.empty() || out.states.back() != now->state)) out.states.push_back(now->state);
      if (now && (now->state == "ready" || now->state == "error")) {
        out.error = now->error;
        break;
      }
      for (; answered < asked.size(); ++answered) {
        const std::string via(asked[answered].json().at("via").as_string());
        out.asked.push_back(via);
        json::object reply = via == "net" && s.net_reply ? *s.net_reply : s.reply;
        reply["device_id"] = "dev-1";
        hub.agent_setup(reply);
      }
      std::this_thread::sleep_for(5ms);
    }
    out.forward_target = bridge.service().forward_target->get();
    {
      std::lock_guard lock(bridge.service().kept_agent_versions_lock);
      out.kept = bridge.service().kept_agent_versions;
    }
    for (const auto& device : zx::bridge::bridge_status_snapshot(bridge.service()).devices)
      if (device.transport == phone.serial) out.status_agent = device.agent;
  }
  for (const auto& event : phones.log(phone.serial)) {
    if (event.event != "open") continue;
    if (event.service.starts_with("shell:")) {
      const std::string command = event.service.substr(6);
      if (!is_probe(command)) out.commands.push_back(command);
    } else if (event.service.starts_with("reverse:")) {
      out.reverses.push_back(event.service);
    }
  }
  out.agent = phones.request({{"op", "agent"}, {"serial", phone.serial}}).as_object();
  phones.remove(phone.serial);
  return out;
}

class AgentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
  }
};

const std::string kScriptStart = "for p in android.permission.READ_CONTACTS";

TEST_F(AgentSetupTest, AFirstInstallFromTheHubsAddressThenPermissionsReverseAndCommands) {
  ApkServer server;
  const std::string url = server.https("/agent.apk?version=5");
  const fs::path data_dir = fresh_dir("zx-agent-data");
  Scenario s{
      .phone = {{"delays", json::object{{"pm", 0.3}, {"for", 0.3}}}},
      .welcome_apk_url = url,
      .reply = {{"ok", true},
                {"via", "usb"},
                {"package", kPackage},
                {"commands", json::array{"  adb shell  settings put global zx_agent 1 ", "", "echo done"}},
                {"reverse", json::object{{"device_port", 7070}, {"hub_url", "ws://127.0.0.1:9/hub?x=1"}}}},
      .data_dir = data_dir,
  };
  const Outcome out = run_setup(s);
  EXPECT_EQ(out.states, (std::vector<std::string>{"configuring", "installing", "configuring", "ready"}));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.status_agent, "ready");
  EXPECT_EQ(out.asked, std::vector<std::string>{"usb"});

  // The phone saw the steps in order; the empty command was not sent.
  ASSERT_EQ(out.commands.size(), 6u) << json::serialize(json::value_from(out.commands));
  EXPECT_EQ(out.commands[0], "pm path " + kPackage);
  const std::string installed_from = out.commands[1].substr(std::string("pm install -r -g ").size());
  EXPECT_EQ(out.commands[1], "pm install -r -g " + installed_from);
  EXPECT_TRUE(zx::bridge::is_asset_path(installed_from)) << installed_from;
  EXPECT_EQ(out.commands[2], "rm -f " + installed_from);
  EXPECT_TRUE(out.commands[3].starts_with(kScriptStart)) << out.commands[3];
  EXPECT_EQ(out.commands[4], "settings put global zx_agent 1");
  EXPECT_EQ(out.commands[5], "echo done");
  // The bridge's shut-down takes back the reverse its set-up made.
  EXPECT_EQ(out.reverses, (std::vector<std::string>{"reverse:forward:tcp:7070;tcp:" + std::to_string(kForwardPort),
                                                    "reverse:killforward:tcp:7070"}));
  EXPECT_EQ(out.forward_target, "127.0.0.1:9");

  // The phone installed exactly the downloaded APK, kept none of it, and got its grants.
  const auto cached = zx::read_file(zx::bridge::agent_apk_cache_path(data_dir, url));
  ASSERT_TRUE(cached);
  const auto& installs = out.agent.at("installs").as_array();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].at("sha256").as_string(), zx::test::sha256_hex(*cached));
  EXPECT_EQ(installs[0].at("package").as_string(), kPackage);
  EXPECT_TRUE(out.agent.at("uploads").as_array().empty());
  EXPECT_EQ(out.agent.at("grants").as_object().at(kPackage).at("listener").as_string(),
            "com.quorvelin.portal.service.QuorvelinNotificationListener");
  EXPECT_EQ(server.hits("/agent.apk"), 1);

  // A second phone with the same address takes the APK from the cache.
  Scenario again = s;
  again.phone = {};
  const Outcome second = run_setup(again);
  EXPECT_EQ(second.states.back(), "ready");
  EXPECT_EQ(server.hits("/agent.apk"), 1);
}

TEST_F(AgentSetupTest, RefusalsAndFailuresEndWithTheirTexts) {
  ApkServer server;
  const std::string no_address =
      "Máy chưa có Brvagent — cài lại Zorvadex Desktop (bản kèm Brvagent) hoặc dùng ROM Zorvadex thì AI mới điều "
      "khiển được.";
  const json::object installed{{"packages", json::object{{kPackage, 5}}}};
  const json::object reverse{{"device_port", 7070}, {"hub_url", "ws://127.0.0.1:9/hub"}};
  const json::object ready{{"ok", true}, {"package", kPackage}, {"reverse", reverse}};
  const auto with = [](json::object o, std::string_view key, auto v) {
    o[key] = json::value_from(std::move(v));
    return o;
  };
  struct Case {
    const char* name;
    Scenario scenario;
    std::vector<std::string> states;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"the hub refuses without a reason", {.reply = {{"ok", false}}}, {"configuring", "error"},
       "Máy chủ từ chối bật AI"},
      {"a package outside the rule", {.reply = {{"ok", true}, {"package", "com-x"}}}, {"configuring", "error"},
       "Tên gói Brvagent không hợp lệ"},
      {"blanks for an address and a fallback",
       {.welcome_apk_url = server.https("/agent.apk"), .reply = with(ready, "apk_url", "  ")},
       {"configuring", "error"}, no_address},
      {"no address at all", {.reply = ready}, {"configuring", "error"}, no_address},
      {"an HTML page for an APK", {.reply = with(ready, "apk_url", server.https("/page"))},
       {"configuring", "installing", "error"}, "Tệp APK Brvagent không hợp lệ"},
      {"an APK over 32 MiB", {.reply = with(ready, "apk_url", server.https("/sized?size=33554433"))},
       {"configuring", "installing", "error"}, "Tệp APK Brvagent không hợp lệ"},
      {"a ZIP the phone cannot install", {.reply = with(ready, "apk_url", server.https("/sized?size=100"))},
       {"configuring", "installing", "error"},
       "Cài Brvagent lỗi: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse APK]"},
      {"the reverse refused", {.phone = with(installed, "reverse_reply", "FAIL0005nope!"), .reply = ready},
       {"configuring", "error"}, "adb reverse bị từ chối: nope!"},
      {"no reverse status", {.phone = with(installed, "reverse_reply", "silent"), .reply = ready},
       {"configuring", "ready"}, std::nullopt},
      {"no forward port", {.phone = installed, .reply = ready, .forward_port = false}, {"configuring", "error"},
       "adb reverse lỗi: cổng USB của Zorvadex chưa mở"},
      {"a wss hub takes the net route",
       {.phone = installed,
        .reply = with(with(ready, "reverse", json::object{{"device_port", 1}, {"hub_url", "wss://hub/x"}}), "commands",
                      json::array{"echo usb"}),
        .net_reply = json::object{{"ok", true}, {"commands", json::array{"echo net"}}}},
       {"configuring", "ready"}, std::nullopt},
      {"the net route refused",
       {.phone = installed,
        .reply = with(ready, "reverse", json::object{{"device_port", 1}, {"hub_url", "wss://hub/x"}}),
        .net_reply = json::object{{"ok", false}, {"error", "Hết lượt"}}},
       {"configuring", "error"}, "Hết lượt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run_setup(c.scenario);
    EXPECT_EQ(out.states, c.states);
    EXPECT_EQ(out.error, c.error);
    if (c.states.back() == "error" && c.states.size() == 3) {
      EXPECT_EQ(out.agent.at("packages").as_object().size(), 0u);  // nothing installed
    }
    const bool net = c.scenario.net_reply.has_value();
    const std::vector<std::string> asked = net ? std::vector<std::string>{"usb", "net"} : std::vector<std::string>{"usb"};
    EXPECT_EQ(out.asked, asked);
    if (net) {
      EXPECT_TRUE(out.reverses.empty());
      EXPECT_EQ(std::ranges::count(out.commands, "echo usb"), 0);
      if (!out.error) {
        EXPECT_EQ(std::ranges::count(out.commands, "echo net"), 1);
      }
    }
  }
}

// The application's own APK: upgrades an older agent, leaves a current one alone, and
// keeps a phone on its version when the upgrade fails.
TEST_F(AgentSetupTest, TheLocalApkUpgradesOlderAgentsOnly) {
  ApkServer server;
  const fs::path resources = fresh_dir("zx-agent-res");
  auto apk_bytes = zx::test::run(zx::bridge::download_agent_apk(server.https("/agent.apk?version=9"), resources));
  ASSERT_TRUE(apk_bytes);
  const fs::path apk = resources / "brvagent.apk";
  std::ofstream(apk, std::ios::binary) << *apk_bytes;
  const auto side_car = [&](std::string sha256) {
    std::ofstream(resources / "brvagent.json")
        << json::serialize(json::object{{"package", kPackage}, {"versionCode", 9}, {"sha256", sha256}});
  };
  const json::object ready{{"ok", true}, {"package", kPackage}};
  struct Case {
    const char* name;
    int installed;
    std::string sha256;
    std::vector<std::string> states;
    std::size_t installs;
    std::set<std::string> kept;
  };
  // The record's digest is worked out apart from the program's own (OpenSSL directly).
  const Case cases[] = {
      {"an older agent", 5, zx::test::sha256_hex(*apk_bytes),
       {"configuring", "installing", "configuring", "ready"}, 1, {}},
      {"the same version", 9, "", {"configuring", "ready"}, 0, {}},
      {"a newer agent", 12, "", {"configuring", "ready"}, 0, {}},
      // Its "installing" lasts only while the file is read: too short to be seen here.
      {"the local APK is not what its record says", 5, zx::test::sha256_hex("other"), {}, 0, {"dev-1:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side_car(c.sha256);
    // Slow steps on the phone, so that each recorded state lasts long enough to be seen.
    const Outcome out = run_setup({.phone = {{"packages", json::object{{kPackage, c.installed}}},
                                             {"delays", json::object{{"pm", 0.3}, {"for", 0.3}}}},
                                   .reply = ready,
                                   .local_apk = apk});
    if (!c.states.empty()) {
      EXPECT_EQ(out.states, c.states);
    }
    ASSERT_FALSE(out.states.empty());
    EXPECT_EQ(out.states.back(), "ready");
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.agent.at("installs").as_array().size(), c.installs);
    EXPECT_EQ(out.kept, c.kept);
    EXPECT_EQ(std::ranges::count(out.commands, "dumpsys package " + kPackage + " | grep -m 1 versionCode="), 1);
  }
  fs::remove_all(resources);
}

}  // namespace
