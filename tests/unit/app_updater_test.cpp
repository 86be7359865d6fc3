// The updater: its settings and status record, and whole update runs against a
// loopback update server with key pairs made for the run by Debian's minisign; the
// installer is a script that leaves a marker file when it runs.
#include "app/src/exit.hpp"
#include "app/src/invoke.hpp"
#include "app/src/update_commands.hpp"
#include "app/src/updater.hpp"
#include "common/task.hpp"
#include "shell/test_backend.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace zx::app;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(UpdaterSettings, ChannelAndSwitch) {
  const std::pair<std::optional<std::string>, std::string> channels[] = {
      {std::nullopt, "stable"}, {"beta", "beta"}, {"Beta", "stable"}, {" beta", "stable"}, {"beta ", "stable"}};
  for (const auto& [value, channel] : channels) {
    std::map<std::string, std::string> env;
    if (value) env["ZORVADEX_UPDATE_CHANNEL"] = *value;
    EXPECT_EQ(update_channel(env_of(env)), channel) << value.value_or("unset");
  }
  const std::pair<std::string, bool> switches[] = {{"0", true}, {"00", false}, {" 0", false}, {"false", false}};
  for (const auto& [value, off] : switches)
    EXPECT_EQ(updates_disabled_by_env(env_of({{"ZORVADEX_UPDATE", value}})), off) << value;
}

TEST(UpdaterSettings, InstallId) {
  zx::test::TempFolder data;
  struct Case {
    std::string file;
    std::optional<std::string> kept;  // none: replaced by a new id
  };
  const Case cases[] = {{"abc-DEF-123\n", "abc-DEF-123"}, {"abc_def_123", std::nullopt}, {"abcdefg", std::nullopt}};
  for (const auto& c : cases) {
    std::ofstream(data.path() / "install-id") << c.file;
    const auto id = read_or_create_install_id(data.path(), env_of({}));
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(read_text(data.path() / "install-id"), c.file);  // not rewritten
    } else {
      EXPECT_EQ(id.size(), 24u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_EQ(read_text(data.path() / "install-id"), id);
    }
  }
  // Bench mode and ZORVADEX_UPDATE=0 leave the file alone.
  zx::test::TempFolder untouched;
  boost::asio::io_context io;
  auto bench = create_updater_shared(io.get_executor(), "https://a.b", untouched.path(), "x", "0.1.8", env_of({}));
  auto off = create_updater_shared(io.get_executor(), "https://a.b", untouched.path(), std::nullopt, "0.1.8",
                                   env_of({{"ZORVADEX_UPDATE", "0"}}));
  EXPECT_EQ(bench->status.state, "disabled");
  EXPECT_EQ(off->status.state, "disabled");
  EXPECT_FALSE(fs::exists(untouched.path() / "install-id"));
}

TEST(UpdaterSettings, EndpointAndAcceptance) {
  zx::test::TempFolder data;
  std::ofstream(data.path() / "install-id") << "install-1";
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> endpoint;
    std::string state;
  };
  const Case cases[] = {
      {std::nullopt,
       "https://app.zorvadex.io/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?cid=install-1&channel=stable",
       "idle"},
      {"  ", "https://app.zorvadex.io/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?cid=install-1&channel=stable",
       "idle"},
      {" https://u.example/x?y=1 ", "https://u.example/x?y=1&cid=install-1&channel=stable", "idle"},
      {"http://localhost:8080/u", "http://localhost:8080/u?cid=install-1&channel=stable", "idle"},
      {"http://127.0.0.1/u", "http://127.0.0.1/u?cid=install-1&channel=stable", "idle"},
      {"http://192.168.1.10/u", std::nullopt, "disabled"},
      {"http://127.0.0.2/u", std::nullopt, "disabled"},
      {"http://[::1]/u", std::nullopt, "disabled"},
      {"ftp://u.example/u", std::nullopt, "disabled"},
      {"not a url", std::nullopt, "disabled"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.url) env["ZORVADEX_UPDATE_URL"] = *c.url;
    auto shared = create_updater_shared(io.get_executor(), "https://app.zorvadex.io/", data.path(), std::nullopt,
                                        "0.1.8", env_of(env));
    EXPECT_EQ(shared->endpoint, c.endpoint) << c.url.value_or("unset");
    EXPECT_EQ(shared->status.state, c.state) << c.url.value_or("unset");
  }
  auto first = create_updater_shared(io.get_executor(), "https://app.zorvadex.io", data.path(), std::nullopt, "0.1.8",
                                     env_of({}));
  EXPECT_EQ(write_update_status_json(first->status),
            R"({"current":"0.1.8","state":"idle","version":null,"notes":null,"progress":null,"installAt":null,)"
            R"("deferred":false,"error":null,"checkedAt":null,"channel":"stable"})");
}

TEST(UpdaterSettings, Versions) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.2.0", "0.1.8", true}, {"0.1.9", "0.1.8", true},  {"0.1.10", "0.1.9", true}, {"0.1.8", "0.1.8", false},
      {"0.1.7", "0.1.8", false}, {"0.1.8.1", "0.1.8", true}, {"1.0.0-rc1", "0.1.8", false}, {"", "0.1.8", false}};
  for (const auto& [offered, running, newer] : cases)
    EXPECT_EQ(zx::shell::is_newer_version(offered, running), newer) << offered << " vs " << running;
}

// ---- whole runs

void run_checked(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct KeyPair {
  fs::path pub, sec;
  std::string pubkey_setting() const {
    // The setting is the base64 of the whole public-key file.
    std::string out;
    run_checked("base64 -w0 '" + pub.string() + "' > '" + pub.string() + ".b64'");
    return read_text(pub.string() + ".b64");
  }
};

KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
  KeyPair keys{folder / (name + ".pub"), folder / (name + ".key")};
  run_checked("minisign -G -f -W -p '" + keys.pub.string() + "' -s '" + keys.sec.string() + "' > /dev/null");
  return keys;
}

std::string sign(const KeyPair& keys, const fs::path& file) {
  run_checked("minisign -S -W -s '" + keys.sec.string() + "' -m '" + file.string() + "' -t 'zorvadex test' > /dev/null");
  return read_text(file.string() + ".minisig");
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = make_key_pair(folder.path(), "release");
    fs::create_directories(folder.path() / "files");
    installer = folder.path() / "files" / "installer.sh";
    std::ofstream out(installer);
    out << "#!/bin/sh\necho \"$@\" >> '" << (folder.path() / "marker").string() << "'\n";
    // Padding, so the download arrives in several chunks.
    for (int i = 0; i < 4000; ++i) out << "# " << std::string(60, 'x') << "\n";
  }

  void TearDown() override {
    if (!shell_) return;
    backend_->quit();
    loop_.join();
    // Everything tied to the shell's run time goes before it.
    task = {};
    shared.reset();
    shell_.reset();
  }

  // `path` on the stub, or a whole address.
  void write_release(const std::string& version, const std::string& signature,
                     const std::string& path = "/files/installer.sh") {
    json::object release{{"version", version},
                         {"notes", "Sửa lỗi"},
                         {"url", path.starts_with("http") ? path : stub_url(path)},
                         {"signature", signature}};
    std::ofstream(folder.path() / "release.json") << json::serialize(release);
  }

  std::string stub_url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(stub->port()) + path;
  }

  // The shell on the in-process backend with the window "main" on the dashboard's origin.
  void open_shell(const std::string& pubkey) {
    origin = "http://127.0.0.1:" + std::to_string(stub ? stub->port() : 1);
    zx::shell::CommandGrantTable grants;
    for (auto name : command_names())
      grants.allowed[std::string(name)] = {zx::shell::CommandGrant{nullptr, {zx::shell::GlobPattern("main")}, {}}};
    zx::shell::ShellContext context;
    context.config.identifier = "io.zorvadex.test";
    context.authority = zx::shell::CommandAuthority({}, std::move(grants));
    context.plugins["updater"] = json::object{{"pubkey", pubkey}, {"windows", json::object{{"installMode", "passive"}}}};
    auto backend = std::make_unique<zx::shell::TestBackend>();
    backend_ = backend.get();
    zx::shell::ShellOptions options;
    options.invoke = handle_ipc_invoke;
    shell_ = std::move(*zx::shell::Shell::build(std::move(context), std::move(backend), std::move(options)));
    loop_ = std::thread([this] { shell_->run({}); });
    ASSERT_TRUE(shell_->create_window({.label = "main", .url = origin + "/dashboard"}));
  }

  // The shell and the updater task, with the default schedule and a 2 s countdown.
  void start(const std::string& pubkey, std::map<std::string, std::string> env = {},
             std::uint64_t max_download_bytes = zx::shell::kMaxUpdateBytes) {
    open_shell(pubkey);
    if (!env.contains("ZORVADEX_UPDATE_URL"))
      env["ZORVADEX_UPDATE_URL"] = origin + "/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";
    shared = create_updater_shared(shell_->runtime(), origin, folder.path() / "data", std::nullopt, "0.1.8",
                                   env_of(env));
    shared->installer_folder = folder.path();
    shared->end_process = [this] { ++ended; };
    shared->timings.countdown = 2s;
    shared->max_download_bytes = max_download_bytes;
    shared->wake.pace = pace;
    shell_->manage<UpdaterShared>("upd", shared);
    task = zx::spawn_task(shell_->runtime(), run_updater_task(*shell_, shared, origin));
  }

  json::object call(const std::string& command) {
    auto answer = backend_->call(command, json::object{}, zx::shell::PageOrigin{true, {}}, "main");
    if (answer.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer");
    return std::get<json::value>(answer.get()).as_object();
  }

  // The states the page's events carried, in order.
  std::vector<json::object> events() const {
    std::vector<json::object> out;
    const std::string head = "window.dispatchEvent(new CustomEvent(\"zorvadex-desktop-update\", { detail: ";
    for (const auto& [window, script] : backend_->evaluated()) {
      if (!script.starts_with(head)) continue;
      out.push_back(json::parse(script.substr(head.size(), script.size() - head.size() - 4)).as_object());
    }
    return out;
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const std::string state(e.at("state").as_string());
      if (out.empty() || out.back() != state) out.push_back(state);
    }
    return out;
  }

  // Waits, at most 30 s, until the page has been told `state`.
  bool wait_for_state(const std::string& state) {
    for (int i = 0; i < 600; ++i) {
      const auto seen = states();
      if (std::ranges::find(seen, state) != seen.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A signed 0.2.0 downloaded on the page's check, its countdown long enough for the
  // test to answer within it.
  bool ready_with_long_countdown() {
    stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
    write_release("0.2.0", sign(keys, installer));
    start(keys.pubkey_setting());
    shared->timings.countdown = 600s;
    call("desktop_update_check");
    return wait_for_state("ready");
  }

  // The installer runs on its own once started: waits at most 30 s for its marker.
  bool installer_ran() {
    return wait_for([&] { return read_text(folder.path() / "marker") == "--passive\n"; });
  }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<zx::shell::Shell> shell_;
  zx::shell::TestBackend* backend_ = nullptr;
  std::thread loop_;
  zx::test::TempFolder folder;
  KeyPair keys;
  fs::path installer;
  std::optional<zx::test::FixtureProcess> stub;
  std::string origin;
  std::shared_ptr<UpdaterShared> shared;
  std::atomic<int> ended{0};
  zx::TaskHandle task;
  std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> pace;
};

TEST_F(UpdateRun, SignedUpdateInstallsAtTheCountdown) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  write_release("0.2.0", sign(keys, installer));
  start(keys.pubkey_setting());
  EXPECT_EQ(call("desktop_update_status").at("state"), "idle");
  // The first check waits 20 s unless the page asks.
  call("desktop_update_check");
  ASSERT_TRUE(wait_for([&] { return ended.load() == 1; })) << json::serialize(call("desktop_update_status"));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "installing"}));
  // Progress rose in steps of at least 0.1, from 0, as the chunks came.
  std::vector<double> progress;
  for (const auto& e : events())
    if (e.at("state") == "downloading") progress.push_back(e.at("progress").to_number<double>());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i] - progress[i - 1], 0.1 - 1e-9);
  const auto all = events();
  const auto ready = *std::ranges::find_if(all, [](const auto& e) { return e.at("state") == "ready"; });
  EXPECT_EQ(ready.at("version"), "0.2.0");
  EXPECT_EQ(ready.at("notes"), "Sửa lỗi");
  EXPECT_TRUE(ready.at("installAt").is_number());
  EXPECT_TRUE(installer_ran()) << read_text(folder.path() / "marker");
  // The service was asked with this build's target, architecture and version.
  EXPECT_NE(read_text(folder.path() / "update-requests").find("/linux/"), std::string::npos);
  EXPECT_NE(read_text(folder.path() / "update-requests").find("/0.1.8?cid="), std::string::npos);
}

TEST_F(UpdateRun, InstallAnsweredDuringTheCountdown) {
  ASSERT_TRUE(ready_with_long_countdown());
  call("desktop_update_install");
  ASSERT_TRUE(wait_for([&] { return ended.load() == 1; }));
  EXPECT_TRUE(installer_ran()) << read_text(folder.path() / "marker");
}

// Redirects to an allowed address are followed, whatever their scheme.
TEST_F(UpdateRun, DownloadFollowsRedirectsToAllowedAddresses) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  write_release("0.2.0", sign(keys, installer), "/redirect?to=" + stub_url("/files/installer.sh", "localhost"));
  start(keys.pubkey_setting());
  shared->timings.countdown = 600s;
  call("desktop_update_check");
  ASSERT_TRUE(wait_for([&] {
    const auto seen = states();
    return std::ranges::find(seen, "ready") != seen.end() || std::ranges::find(seen, "error") != seen.end();
  }));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready"}))
      << json::serialize(call("desktop_update_status"));
}

TEST_F(UpdateRun, LaterDefersTheInstallToTheExit) {
  ASSERT_TRUE(ready_with_long_countdown());
  const auto answered = call("desktop_update_later");
  EXPECT_EQ(answered.at("deferred"), true);
  EXPECT_TRUE(answered.at("installAt").is_null());
  // The next cycle is the long one, without an install time.
  ASSERT_TRUE(wait_for([&] {
    auto all = events();
    return !all.empty() && all.back().at("deferred") == true && all.back().at("state") == "ready";
  }));
  EXPECT_TRUE(events().back().at("installAt").is_null());
  EXPECT_FALSE(fs::exists(folder.path() / "marker"));
  // The exit installs it, once.
  install_deferred_update(*shell_, *shared);
  install_deferred_update(*shell_, *shared);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(installer_ran()) << read_text(folder.path() / "marker");
}

// A bridge on the shell's run time, managed as "desk", that reaches no adb server.
std::shared_ptr<zx::bridge::BridgeHandle> start_bridge(zx::shell::Shell& shell, const fs::path& data_dir) {
  zx::bridge::BridgeConfig config;
  config.data_dir = data_dir;
  config.name = "test";
  config.version = "0.1.8";
  config.adb_server = {boost::asio::ip::make_address_v4("127.0.0.1"), zx::test::closed_port()};
  config.manage_adb_server = false;
  auto starting = zx::spawn(shell.runtime(), zx::bridge::start_bridge_service(std::move(config)), boost::asio::use_future);
  if (starting.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the bridge did not start within 30 s");
  auto started = starting.get();
  if (!started) throw std::runtime_error(started.error());
  shell.manage<zx::bridge::BridgeHandle>("desk", *started);
  return *started;
}

// The install stops a running bridge first: by the time the installer has been started
// and the program is about to end, the bridge's service token is cancelled (every task of
// the bridge runs under it) and its shut-down has cleared the hub link.
TEST_F(UpdateRun, BridgeStopsBeforeTheInstallerStarts) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  write_release("0.2.0", sign(keys, installer));
  start(keys.pubkey_setting());
  const auto desk = start_bridge(*shell_, folder.path() / "bridge");
  std::atomic<int> running_at_end{-1};
  shared->end_process = [&] {
    running_at_end = desk->cancel.cancelled() ? 0 : 1;
    ++ended;
  };
  call("desktop_update_check");
  ASSERT_TRUE(wait_for([&] { return ended.load() == 1; })) << json::serialize(call("desktop_update_status"));
  EXPECT_EQ(running_at_end.load(), 0) << "the bridge still ran when the installer had started";
  EXPECT_TRUE(installer_ran()) << read_text(folder.path() / "marker");
}

// With nothing on offer the page hears "latest". The checks come 20 s after the start,
// then every 4 hours, and 4 hours after a failed one too: the waits asked for are
// recorded and shortened.
TEST_F(UpdateRun, NothingNewAndTheSchedule) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  struct Schedule {
    std::mutex lock;  // guards waits
    std::vector<std::chrono::steady_clock::duration> waits;
  };
  auto schedule = std::make_shared<Schedule>();
  const fs::path release = folder.path() / "release.json";
  pace = [schedule, release](std::chrono::steady_clock::duration limit) -> std::chrono::steady_clock::duration {
    std::lock_guard lock(schedule->lock);
    schedule->waits.push_back(limit);
    // The answer the next check gets: nothing new, a broken answer, nothing new.
    if (schedule->waits.size() == 2) std::ofstream(release) << "{";
    if (schedule->waits.size() == 3) fs::remove(release);
    return schedule->waits.size() <= 3 ? std::chrono::steady_clock::duration(10ms) : limit;
  };
  start(keys.pubkey_setting());
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(schedule->lock);
    return schedule->waits.size() == 4;
  }));
  {
    std::lock_guard lock(schedule->lock);
    EXPECT_EQ(schedule->waits, (std::vector<std::chrono::steady_clock::duration>{20s, 4h, 4h, 4h}));
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "latest", "checking", "error", "checking", "latest"}));
  const auto status = call("desktop_update_status");
  EXPECT_EQ(status.at("state"), "latest");
  EXPECT_TRUE(status.at("error").is_null());
  EXPECT_TRUE(status.at("version").is_null());
  EXPECT_TRUE(status.at("checkedAt").is_number());
  EXPECT_EQ(std::ranges::count(read_text(folder.path() / "update-requests"), '\n'), 3);
  EXPECT_EQ(ended.load(), 0);
}

// The "ready" events the page has been sent, in order.
std::vector<json::object> ready_events(const std::vector<json::object>& all) {
  std::vector<json::object> out;
  std::ranges::copy_if(all, std::back_inserter(out), [](const json::object& e) { return e.at("state") == "ready"; });
  return out;
}

// "Install" and "later" answered while nothing is on offer are kept for the next
// countdown. An update then appears and is counted down (600 s), and a wake ends that
// countdown's wait: the early "install" installs there, where a wake alone would only
// start the countdown again. The early "later" makes that countdown a deferred one (no
// install time; 300 ms here), is used up at its end (one more deferred cycle), and the
// deferral ends with the next timer, back to a countdown with an install time.
TEST_F(UpdateRun, EarlyAnswersWaitForTheNextCountdown) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  struct Case {
    std::string command;
    bool deferred;  // what the answer and the first "ready" show
  };
  const Case cases[] = {{"desktop_update_install", false}, {"desktop_update_later", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(folder.path() / "release.json");
    ended = 0;
    start(keys.pubkey_setting());
    shared->timings.countdown = 600s;
    shared->timings.deferred_countdown = 300ms;
    call("desktop_update_check");
    ASSERT_TRUE(wait_for_state("latest"));
    // The answer is read after the command's wake: the task may be checking already.
    const auto answered = call(c.command);
    EXPECT_EQ(answered.at("deferred"), c.deferred);
    EXPECT_TRUE(answered.at("installAt").is_null());
    // The answer's own wake may start the check that finds the update, or one more that
    // finds nothing; either way the next countdown follows.
    write_release("0.2.0", sign(keys, installer));
    call("desktop_update_check");
    ASSERT_TRUE(wait_for_state("ready"));
    const auto first = ready_events(events()).front();
    EXPECT_EQ(first.at("deferred"), c.deferred);
    EXPECT_EQ(first.at("installAt").is_null(), c.deferred);
    if (c.deferred) {
      ASSERT_TRUE(wait_for([&] { return ready_events(events()).size() >= 3; }));
      const auto ready = ready_events(events());
      EXPECT_EQ(ready[1].at("deferred"), true);
      EXPECT_TRUE(ready[1].at("installAt").is_null());
      EXPECT_EQ(ready[2].at("deferred"), false);
      EXPECT_TRUE(ready[2].at("installAt").is_number());
      EXPECT_EQ(ended.load(), 0);
    } else {
      // A wake stored by the check above may have ended the wait already.
      if (ended.load() == 0) call("desktop_update_check");
      ASSERT_TRUE(wait_for([&] { return ended.load() > 0 || ready_events(events()).size() >= 2; }));
      EXPECT_EQ(ended.load(), 1) << json::serialize(call("desktop_update_status"));
      const auto seen = states();
      const auto ready = std::ranges::find(seen, "ready");
      ASSERT_NE(ready, seen.end());
      EXPECT_TRUE(std::next(ready) != seen.end() && *std::next(ready) == "installing") << seen.size();
      EXPECT_TRUE(installer_ran()) << read_text(folder.path() / "marker");
    }
    TearDown();
    SetUp();
  }
}

// With updates off there is no task: "status", "check" and "install" answer the status as
// it was, "later" answers it deferred; the page hears nothing, the service is never asked,
// and the exit has nothing to install.
TEST_F(UpdateRun, CommandsWithUpdatesOff) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  write_release("0.2.0", sign(keys, installer));
  start(keys.pubkey_setting(), {{"ZORVADEX_UPDATE", "0"}});
  auto expected = call("desktop_update_status");
  ASSERT_EQ(expected.at("state"), "disabled");
  ASSERT_EQ(expected.at("deferred"), false);
  const std::pair<std::string, bool> calls[] = {{"desktop_update_status", false},
                                                {"desktop_update_check", false},
                                                {"desktop_update_install", false},
                                                {"desktop_update_later", true},
                                                {"desktop_update_status", true},
                                                {"desktop_update_install", true}};
  for (const auto& [command, deferred] : calls) {
    expected["deferred"] = deferred;
    EXPECT_EQ(json::serialize(call(command)), json::serialize(expected)) << command;
  }
  install_deferred_update(*shell_, *shared);
  ASSERT_TRUE(wait_for([&] { return task.done(); }));  // ended at once: there is no endpoint
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(folder.path() / "update-requests"));
  EXPECT_EQ(ended.load(), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "marker"));
}

// The exit waits for the bridge's shut-down at most 3 s: one that never ends (the hub
// link's slot stays taken) is given up, and the program still ends with status 0.
TEST_F(UpdateRun, ExitGivesUpAShutdownThatNeverEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A hung exit ends here, as a failure, instead of hanging the suite.
        ::alarm(30);
        open_shell(keys.pubkey_setting());
        const auto desk = start_bridge(*shell_, folder.path() / "bridge");
        const auto take_slot = [](std::shared_ptr<zx::bridge::BridgeHandle> handle)
            -> boost::asio::awaitable<zx::SemaphorePermit> {
          co_return co_await handle->hub_link_lock.async_acquire(boost::asio::use_awaitable);
        };
        auto held = zx::spawn(shell_->runtime(), take_slot(desk), boost::asio::use_future).get();
        handle_app_exit(*shell_, zx::shell::RunEvent::exit);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(UpdateRun, QuitDuringACountdownInstallsNothing) {
  ASSERT_TRUE(ready_with_long_countdown());
  install_deferred_update(*shell_, *shared);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "marker"));
}

// Updates that must never run: each ends as an error (or never starts), and the
// installer's marker is never made.
TEST_F(UpdateRun, RefusedUpdates) {
  stub.emplace("dashboard_stub.py", std::vector<std::string>{folder.path().string()}, folder.path());
  const auto other = make_key_pair(folder.path(), "other");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::map<std::string, std::string> env;
    std::string error;  // empty: updates stay disabled
    std::uint64_t max_bytes = zx::shell::kMaxUpdateBytes;
  };
  const Case cases[] = {
      {"tampered",
       [&] {
         write_release("0.2.0", sign(keys, installer));
         std::ofstream(installer, std::ios::app) << "touch /tmp/zx-never\n";
       },
       {}, "the update's signature is not valid"},
      {"wrong key", [&] { write_release("0.2.0", sign(other, installer)); }, {}, "the update was signed with another key"},
      {"older", [&] { write_release("0.1.7", sign(keys, installer)); }, {}, "the update 0.1.7 is not newer than 0.1.8"},
      {"http off loopback", [&] { write_release("0.2.0", sign(keys, installer)); },
       {{"ZORVADEX_UPDATE_URL", "http://192.168.1.10/v1/desktop/update"}}, ""},
      // The installer's address, and every redirect, is held to the same rule (127.0.0.2
      // is loopback too, but not one of the two names the rule allows).
      {"installer over http to another host",
       [&] { write_release("0.2.0", sign(keys, installer), stub_url("/files/installer.sh", "127.0.0.2")); }, {},
       std::string(zx::shell::kUnsafeUpdateUrl)},
      {"installer redirected to http on another host",
       [&] {
         write_release("0.2.0", sign(keys, installer),
                       "/redirect?to=" + stub_url("/files/installer.sh", "127.0.0.2"));
       },
       {}, std::string(zx::shell::kUnsafeUpdateUrl)},
      // Too large: refused on the announced length, or stopped once the bytes pass the cap.
      {"announced too large", [&] { write_release("0.2.0", sign(keys, installer), "/big/announced"); }, {},
       "the update is larger than 512 MiB"},
      {"endless", [&] { write_release("0.2.0", sign(keys, installer), "/big/endless"); }, {},
       "the update is larger than 1 MiB", 1024 * 1024},
      {"just above the cap", [&] { write_release("0.2.0", sign(keys, installer)); }, {},
       "the update is larger than " + std::to_string(fs::file_size(installer) - 1) + " bytes",
       fs::file_size(installer) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    start(keys.pubkey_setting(), c.env, c.max_bytes);
    call("desktop_update_check");
    if (c.error.empty()) {
      EXPECT_EQ(call("desktop_update_status").at("state"), "disabled");
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(events().empty());
    } else {
      ASSERT_TRUE(wait_for_state("error"));
      EXPECT_EQ(events().back().at("error").as_string(), c.error);
      EXPECT_EQ(call("desktop_update_status").at("state"), "error");
    }
    EXPECT_EQ(ended.load(), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "marker"));
    TearDown();
    // The installer back to its signed form for the next case.
    SetUp();
  }
}

}  // namespace
