// Launch values, the web origin, the computer's name, the bridge configuration of a
// normal start, and what the main window promises the page.
#include "app/src/context.hpp"
#include "app/src/launch.hpp"
#include "app/src/window.hpp"
#include "common/random.hpp"
#include "tests/support/run.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace zx::app;

namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// web_origin_of works on the text, not on a parsed URL: a path after the authority is cut off, but
// a query or fragment stuck to the host stays, the host keeps its case, and a default port such as
// 443 is not dropped.
TEST(AppLaunch, WebOriginIsTakenTextually) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.zorvadex.io", "https://app.zorvadex.io"},
      {"http://localhost:5173/app/x", "http://localhost:5173"},
      {"http://127.0.0.1:8080?debug=1", "http://127.0.0.1:8080?debug=1"},
      {"x://a://b/c", "x://a"},
      {"https://LOCALHOST:443/", "https://LOCALHOST:443"},
      {"http://h#frag/x", "http://h#frag"},
  };
  // Streaming the input URL after the check labels a failing row, since the table itself has no
  // names.
  for (auto [url, origin] : cases) EXPECT_EQ(web_origin_of(url), origin) << url;
}

// ZORVADEX_APP_URL chooses the app URL, and its origin is derived from it. ZORVADEX_BENCH turns
// bench mode on by being present at all, so unset and set-but-empty are different cases.
TEST(AppLaunch, EnvironmentChoosesAppUrlAndBench) {
  auto plain = read_app_launch(env_of({}));
  EXPECT_EQ(plain.app_url, "https://app.zorvadex.io");
  EXPECT_EQ(plain.origin, "https://app.zorvadex.io");
  EXPECT_FALSE(plain.bench);

  auto local = read_app_launch(env_of({{"ZORVADEX_APP_URL", "http://localhost:5173/app/x"}, {"ZORVADEX_BENCH", ""}}));
  EXPECT_EQ(local.app_url, "http://localhost:5173/app/x");
  EXPECT_EQ(local.origin, "http://localhost:5173");
  ASSERT_TRUE(local.bench);  // set but empty still means bench mode
  EXPECT_EQ(*local.bench, "");

  // Values that are not valid UTF-8 count as unset: the app URL falls back to the default and
  // bench stays off.
  auto invalid = read_app_launch(env_of({{"ZORVADEX_APP_URL", "http://\xff/"}, {"ZORVADEX_BENCH", "\xfe"}}));
  EXPECT_EQ(invalid.app_url, "https://app.zorvadex.io");
  EXPECT_FALSE(invalid.bench);

  // An empty ZORVADEX_APP_URL is not the same as an unset one: the empty string is kept instead of
  // the default.
  EXPECT_EQ(read_app_launch(env_of({{"ZORVADEX_APP_URL", ""}})).app_url, "");
}

// Sources are tried in order: COMPUTERNAME, then HOSTNAME, then the hostname file, then a fixed
// fallback name. Each value is trimmed. An invalid COMPUTERNAME passes on to HOSTNAME, but a blank
// one gives the fallback straight away, even though HOSTNAME and the file are present.
TEST(AppLaunch, ComputerName) {
  // A random suffix keeps concurrent test runs from sharing or deleting each other's directory.
  auto dir = fs::temp_directory_path() / ("zx-host-" + zx::random_hex(6));
  fs::create_directories(dir);
  std::ofstream(dir / "hostname") << "  from-file\n";
  auto missing = dir / "none";
  // Each "ă" is two bytes, so hundred_wide is 200 bytes. The cap is 80 characters: that is 80
  // bytes of 'a', or 160 bytes of hundred_wide.
  std::string hundred(100, 'a'), hundred_wide;
  for (int i = 0; i < 100; ++i) hundred_wide += "ă";
  struct Case {
    std::map<std::string, std::string> env;
    fs::path file;
    std::string name;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "DESK-1"}, {"HOSTNAME", "other"}}, dir / "hostname", "DESK-1"},
      {{{"HOSTNAME", "  laptop  "}}, dir / "hostname", "laptop"},
      {{}, dir / "hostname", "from-file"},
      {{}, missing, "Máy tính"},
      {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "ignored"}}, dir / "hostname", "Máy tính"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "next"}}, missing, "next"},
      {{{"COMPUTERNAME", hundred}}, missing, std::string(80, 'a')},
      {{{"COMPUTERNAME", hundred_wide}}, missing, hundred_wide.substr(0, 160)},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_name(env_of(c.env), c.file), c.name);
  fs::remove_all(dir);
}

// Fake resource files are created because the config only points at a bundled adb or server jar
// that exists under the resources folder.
TEST(AppLaunch, BridgeConfiguration) {
  auto resources = fs::temp_directory_path() / ("zx-res-" + zx::random_hex(6));
  fs::create_directories(resources / "resources/platform-tools");
  std::ofstream(resources / "resources/platform-tools/adb") << "";
  std::ofstream(resources / "resources/scrcpy-server.jar") << "";

  AppLaunch plain{"https://app.zorvadex.io", "https://app.zorvadex.io", std::nullopt};
  auto config = make_bridge_config(plain, "/data", resources, env_of({{"ZORVADEX_BENCH_LOG", "/tmp/log"}}));
  EXPECT_EQ(config.allowed_origins, std::vector<std::string>{"https://app.zorvadex.io"});
  EXPECT_EQ(config.version, "0.1.8");
  EXPECT_EQ(config.data_dir, "/data");
  // 5037 is adb's standard server port, and by default the bridge manages that server itself.
  EXPECT_EQ(config.adb_server.port(), 5037);
  EXPECT_TRUE(config.manage_adb_server);
  EXPECT_EQ(config.adb_path, resources / "resources/platform-tools/adb");
  EXPECT_EQ(config.scrcpy_jar, resources / "resources/scrcpy-server.jar");
  EXPECT_FALSE(config.agent_apk);
  EXPECT_FALSE(config.bench);
  EXPECT_FALSE(config.bench_log);  // not read outside bench mode
  // Linux: the local listeners speak TLS so that the https dashboard may reach them.
#ifdef _WIN32
  EXPECT_FALSE(config.tls);
#else
  EXPECT_TRUE(config.tls);
#endif
  // Both allowed origins and the bench log are exercised in the second half of the test: the
  // default dashboard origin is listed first and the launch's own origin is added after it.
  EXPECT_EQ(config.refresh_period, std::chrono::seconds(3));

  AppLaunch local{"http://localhost:5173", "http://localhost:5173/app", std::string("id=1")};
  // With no resources folder the jar stays unset. An adb path from the environment is used even
  // though that file does not exist, and a set-but-empty agent APK variable gives an empty path,
  // not no path.
  auto overridden = make_bridge_config(
      local, "/data", std::nullopt,
      env_of({{"ZORVADEX_ADB", "/no/such/adb"}, {"ZORVADEX_BRVAGENT_APK", ""}, {"ZORVADEX_BENCH_LOG", "/tmp/b.log"}}));
  EXPECT_EQ(overridden.allowed_origins, (std::vector<std::string>{"https://app.zorvadex.io", "http://localhost:5173"}));
  EXPECT_EQ(overridden.adb_path, fs::path("/no/such/adb"));
  EXPECT_EQ(overridden.agent_apk, fs::path(""));
  EXPECT_FALSE(overridden.scrcpy_jar);
  EXPECT_TRUE(overridden.bench);
  EXPECT_EQ(overridden.bench_log, fs::path("/tmp/b.log"));
  fs::remove_all(resources);
}

// Builds the smallest status the window helpers read. A missing relay_port stands for a bridge
// with no stream server.
zx::bridge::BridgeStatus snapshot(std::optional<std::uint16_t> relay_port = std::nullopt, bool tls = false) {
  zx::bridge::BridgeStatus status;
  status.version = "0.1.8";
  status.platform = "windows";
  status.relay_port = relay_port;
  status.relay_tls = tls;
  return status;
}

// In bench mode with a relay port, the window loads the loopback /bench page with the bench query
// appended, and the scheme follows relay_tls. Without a port it falls back to the app URL, and an
// incomplete launch gives no URL at all.
TEST(MainWindow, Url) {
  AppLaunch bench{"https://app.zorvadex.io", "https://app.zorvadex.io", std::string("id=1&tier=live")};
  EXPECT_EQ(main_window_url(bench, snapshot(51000)), "http://127.0.0.1:51000/bench?id=1&tier=live");
  EXPECT_EQ(main_window_url(bench, snapshot(51000, true)), "https://127.0.0.1:51000/bench?id=1&tier=live");
  EXPECT_EQ(main_window_url(bench, snapshot()), "https://app.zorvadex.io");  // no stream server
  AppLaunch empty{"https://", "", std::nullopt};
  EXPECT_FALSE(main_window_url(empty, snapshot()));
}

TEST(MainWindow, InitScriptCarriesTheFrozenDescription) {
  auto script = desktop_init_script("https://app.zorvadex.io", desktop_info(snapshot(51000)));
  EXPECT_EQ(script,
            "if (location.origin === \"https://app.zorvadex.io\") { Object.defineProperty(window, "
            "'__ZORVADEX_DESKTOP__', { value: Object.freeze({\"version\":\"0.1.8\",\"platform\":\"windows\","
            "\"relayPort\":51000,\"relayTls\":false,\"caps\":[\"local_devices\",\"scrcpy_relay\",\"local_files\","
            "\"toolbox\",\"media_folders\",\"zxstream\",\"updater\",\"otg_scan\",\"google_login\",\"save_file\"]}), "
            "writable: false }); }");
  // The origin is written as a JSON literal, so no origin text can break out of it.
  auto hostile = desktop_init_script("http://a\"+alert(1)+\"", desktop_info(snapshot()));
  EXPECT_NE(hostile.find(R"("http://a\"+alert(1)+\"")"), std::string::npos);
  // An absent relay port is written as JSON null, not left out.
  EXPECT_NE(hostile.find("\"relayPort\":null"), std::string::npos);
}

// link_to_open returns nullopt for links that stay in the window (same origin) and for links it
// drops (non-http(s) schemes, including an upper-case HTTPS). Any other http(s) URL is returned to
// be opened outside, even a host that merely begins with the dashboard's name.
TEST(MainWindow, NewWindowRequests) {
  const std::string origin = "https://app.zorvadex.io";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://app.zorvadex.io", std::nullopt},
      {"https://app.zorvadex.io/devices?x=1", std::nullopt},
      {"https://app.zorvadex.io.evil.example/", "https://app.zorvadex.io.evil.example/"},
      {"https://docs.example/help", "https://docs.example/help"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"mailto:a@b.c", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"HTTPS://OTHER.EXAMPLE/", std::nullopt},
  };
  for (const auto& [url, opened] : cases) EXPECT_EQ(link_to_open(origin, url), opened) << url;
  // A trailing slash on the stored origin does not stop a same-origin match.
  EXPECT_EQ(link_to_open("https://app.zorvadex.io/", "https://app.zorvadex.io/x"), std::nullopt);
}

// open_in_browser fails with the same fixed message for every input that is not a lower-case http
// or https URL, the empty string included.
TEST(MainWindow, OnlyWebLinksOpenInTheBrowser) {
  for (const char* url : {"HTTP://example.com/", "file:///tmp/x", "mailto:a@b.c", ""}) {
    auto opened = zx::test::run(open_in_browser(url));
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "chỉ mở link http(s)");
  }
}

}  // namespace
