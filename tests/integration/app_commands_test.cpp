// The page's commands through the shell, as the dashboard calls them: the in-process
// shell with the application's invoke handler, a started bridge as the state `desk`,
// the real adb server and fake phones.
#include "app/src/invoke.hpp"
#include "app/src/save_file.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/pairing.hpp"
#include "bridge/src/service.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "common/text.hpp"
#include "shell/test_backend.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace shell = zx::shell;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// What the page would see, in one comparable line: JSON as text, "error: " and the
// failure text, or the number of raw bytes.
std::string seen(const shell::Answer& answer) {
  // The Answer alternatives are tried in this order. A JSON value is serialized compactly, so
  // objects compare as text and their key order counts. An error becomes "error: " plus its text.
  // Otherwise std::get assumes Bytes and throws bad_variant_access if the answer holds anything
  // else.
  if (const auto* value = std::get_if<json::value>(&answer)) return json::serialize(*value);
  if (const auto* error = std::get_if<shell::AnswerError>(&answer)) return "error: " + error->text;
  return std::to_string(std::get<shell::Bytes>(answer).size()) + " bytes";
}

// Serializes the text as a JSON string literal, with quotes and escapes, so it equals seen() of a
// command that answers a bare string; for example "hi there\n" gives "\"hi there\\n\"".
std::string json_text(std::string_view text) { return json::serialize(json::value(json::string(text))); }

using zx::test::sha256_hex;

// Copies the characters byte for byte, including any embedded NULs the view carries, to build the
// raw bodies that bridge_push receives.
shell::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The application's commands, plus near-miss names so that the handler, not the
// shell's permissions, is what turns those away.
shell::ShellContext test_context() {
  // Every granted name is allowed only for the window labelled "main", which is the label
  // start_call sends.
  shell::CommandGrantTable grants;
  auto names = zx::app::command_names();
  // Each extra name differs from a real command by case, a trailing blank or a dropped letter.
  // Granting them means the "not found" answers must come from the invoke handler's exact match.
  for (std::string_view extra : {"Bridge_status", "bridge_status ", "BRIDGE_ADB", "bridge_statu"}) names.push_back(extra);
  for (auto name : names)
    grants.allowed[std::string(name)] = {shell::CommandGrant{nullptr, {shell::GlobPattern("main")}, {}}};
  shell::ShellContext context;
  context.config.identifier = "io.zorvadex.test";
  // The authority is built from an empty first argument and the grant table above.
  context.authority = shell::CommandAuthority({}, std::move(grants));
  return context;
}

// The shell on the in-process backend, its event loop on a thread of its own.
class ShellRig {
 public:
  void start() {
    // The raw pointer is taken before ownership of the backend moves into the Shell, so tests can
    // still drive dialogs and calls. It stays valid only until stop() resets the shell.
    auto backend = std::make_unique<shell::TestBackend>();
    backend_ = backend.get();
    shell::ShellOptions options;
    // Every page invoke is routed to the application's handler, which is the code under test.
    options.invoke = zx::app::handle_ipc_invoke;
    auto built = shell::Shell::build(test_context(), std::move(backend), std::move(options));
    // A build failure throws its text out of start(), and so out of the fixture's SetUp.
    if (!built) throw std::runtime_error(built.error());
    shell_ = std::move(*built);
    // run() blocks until the backend quits, so the event loop gets its own thread. stop() must
    // quit the backend and join this thread before the Shell is destroyed.
    loop_ = std::thread([this] { shell_->run({}); });
  }

  void stop() {
    // Returns at once when no shell was built, so a TearDown after a skipped or failed start does
    // nothing here.
    if (!shell_) return;
    // Quitting the backend ends run() on the loop thread, and join waits for that before the Shell
    // it runs on is released.
    backend_->quit();
    loop_.join();
    shell_.reset();
  }

  shell::Shell& shell() { return *shell_; }
  shell::TestBackend& backend() { return *backend_; }

  std::future<shell::Answer> start_call(std::string command, shell::InvokeArgs args) {
    // Every call comes from the "main" window with the same page origin, matching the grants in
    // test_context. The future is fulfilled when the handler answers.
    return backend_->call(std::move(command), std::move(args), shell::PageOrigin{true, {}}, "main");
  }

  shell::Answer call(std::string command, shell::InvokeArgs args = json::object{}) {
    auto answer = start_call(std::move(command), std::move(args));
    // The 60-second bound turns a hung command into a thrown error instead of a hung test.
    if (answer.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer within 60 s");
    return answer.get();
  }

 private:
  std::unique_ptr<shell::Shell> shell_;
  shell::TestBackend* backend_ = nullptr;
  std::thread loop_;
};

using TempDir = zx::test::TempFolder;

// ---- without a bridge ---------------------------------------------------------------------

class AppShell : public testing::Test {
 protected:
  // Each test gets a fresh shell and, through dir_, a fresh temporary folder.
  void SetUp() override { rig_.start(); }
  void TearDown() override { rig_.stop(); }

  ShellRig rig_;
  TempDir dir_;
};

TEST_F(AppShell, DispatchIsByExactNameAndChecksStatesBeforeArguments) {
  struct Case {
    std::string command;
    json::object args;
    std::string seen;
  };
  // Each case pairs a command and its arguments with the exact line seen() must produce.
  const Case cases[] = {
      {"Bridge_status", {}, "error: command Bridge_status not found"},
      {"bridge_status ", {}, "error: command bridge_status  not found"},
      {"bridge_statu", {}, "error: command bridge_statu not found"},
      {"BRIDGE_ADB", {{"serial", "A"}, {"command", "id"}}, "error: command BRIDGE_ADB not found"},
      // No `desk` yet: the state is looked up before the (also missing) arguments.
      {"bridge_status", {}, "error: " + shell::missing_state_text("bridge_status", "desk")},
      {"bridge_adb", {}, "error: " + shell::missing_state_text("bridge_adb", "desk")},
      {"bridge_push", {}, "error: " + shell::missing_state_text("bridge_push", "desk")},
      // Arguments in table order: the first bad one answers.
      {"desktop_save_file", {}, "error: invalid args `name` for command `desktop_save_file`: missing required key name"},
      {"desktop_save_file",
       {{"name", nullptr}, {"contents", 1}},
       "error: invalid args `name` for command `desktop_save_file`: invalid type: null, expected a string"},
      {"desktop_save_file",
       {{"name", "a.txt"}, {"contents", 1}},
       "error: invalid args `contents` for command `desktop_save_file`: invalid type: integer `1`, expected a string"},
  };
  // The command name goes into the failure message, so a broken case can be identified.
  for (const auto& c : cases) EXPECT_EQ(seen(rig_.call(c.command, c.args)), c.seen) << c.command;
  // Only the well-formed calls got as far as a dialog: none here.
  EXPECT_TRUE(rig_.backend().save_dialogs().empty());
}

TEST_F(AppShell, SaveFileReplacesTheChosenFile) {
  // The file name holds non-ASCII characters, so the path must survive the dialog outcome, the
  // JSON answer and the write unchanged.
  const fs::path target = dir_.path() / "báo cáo.txt";
  // The file is first filled with longer content so the test can show that the new content
  // replaces it, with no tail of the old content left behind.
  ASSERT_TRUE(zx::replace_file(target, "an older and longer content\n"));
  // The fake dialog returns target whatever name it was offered.
  rig_.backend().on_save_dialog = [&](const shell::SaveDialogOptions&) {
    return std::optional<shell::DialogOutcome>(shell::DialogOutcome{target, std::nullopt});
  };
  // The CRLF and the non-ASCII bytes must come back byte for byte.
  const std::string contents = "dòng 1\r\ndòng 2";
  // The suggested name has each of '/', ':', '*' and '?' replaced by '_' (checked below). The file
  // is written to the path the dialog chose, and the answer is that path as a JSON string.
  EXPECT_EQ(seen(rig_.call("desktop_save_file", json::object{{"name", "a/b:c*d?.txt"}, {"contents", contents}})),
            json_text(target.string()));
  EXPECT_EQ(zx::read_file(target), contents);
  const auto dialogs = rig_.backend().save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Lưu tệp");
  EXPECT_EQ(dialogs[0].file_name, "a_b_c_d_.txt");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].label, "TXT");
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(AppShell, SaveFileOutcomesOtherThanAWrite) {
  const fs::path target = dir_.path() / "never.txt";
  struct Case {
    const char* name;
    std::optional<shell::DialogOutcome> outcome;  // none: the dialog drops its callback
    std::size_t contents_size;
    std::string seen;
    std::size_t dialogs_shown;
  };
  // An outcome with neither path nor error answers JSON null. Exactly kSaveMaxBytes still reaches
  // the dialog. One byte more is refused before any dialog is shown, which is why its
  // dialogs_shown is 0 and why it can name the real target without that file ever being written.
  const Case cases[] = {
      {"cancelled", shell::DialogOutcome{}, 10, "null", 1},
      {"dropped", std::nullopt, 10, "error: Hộp lưu tệp bị đóng", 1},
      {"not a path", shell::DialogOutcome{std::nullopt, "URL is not a file path"}, 10,
       "error: Đường dẫn không hợp lệ: URL is not a file path", 1},
      {"at the bound", shell::DialogOutcome{}, zx::app::kSaveMaxBytes, "null", 1},
      {"over the bound", shell::DialogOutcome{target, std::nullopt}, zx::app::kSaveMaxBytes + 1, "error: Tệp quá lớn", 0},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference and is replaced on each pass, so each call sees only its
    // own case's outcome.
    rig_.backend().on_save_dialog = [&](const shell::SaveDialogOptions&) { return c.outcome; };
    // The list of shown dialogs grows across cases, so each case's count is a difference from this
    // value.
    const std::size_t before = rig_.backend().save_dialogs().size();
    const json::object args{{"name", "x.txt"}, {"contents", std::string(c.contents_size, 'z')}};
    EXPECT_EQ(seen(rig_.call("desktop_save_file", args)), c.seen) << c.name;
    EXPECT_EQ(rig_.backend().save_dialogs().size() - before, c.dialogs_shown) << c.name;
  }
  // No case wrote target, since the only case that names it is refused by size before the dialog.
  EXPECT_FALSE(fs::exists(target));
}

// ---- with a bridge and phones -------------------------------------------------------------

using zx::test::closed_port;

class AppCommands : public zx::test::PhoneTest {
 protected:
  // Generous for the bridge's start and shut-down on a loaded machine; a bound, so that a
  // hung one fails its test with a message rather than hanging the whole entry.
  static constexpr std::chrono::seconds kBridgeLimit{60};

  void SetUp() override {
    PhoneTest::SetUp();
    // When the base fixture skips the test, nothing is started here. TearDown then finds desk_
    // null, and rig_.stop() returns at once.
    if (IsSkipped()) return;
    rig_.start();
    zx::bridge::BridgeConfig c;
    c.data_dir = dir_.path();
    c.name = "Bàn thử";
    c.version = "0.1.8";
    // The short refresh period, the zero cache period and the small hub backoffs and connect limit
    // keep device listing and hub retries quick under the polling loops below.
    c.refresh_period = 50ms;
    c.adb_server = zx::test::adb_endpoint_from_env();
    // The adb server comes from the environment and its lifetime is left to the test harness, not
    // the bridge.
    c.manage_adb_server = false;
    c.timings.registry.cache_period = 0s;
    c.timings.hub_backoff_first = 50ms;
    c.timings.hub_backoff_max = 200ms;
    c.timings.hub_connect_limit = 2s;
    // The bridge starts as a task on the shell's own runtime. Its future is waited on with
    // kBridgeLimit.
    auto starting = zx::spawn(rig_.shell().runtime(), zx::bridge::start_bridge_service(std::move(c)),
                              asio::use_future);
    // A failed ASSERT in SetUp returns from SetUp only. desk_ then stays null, so TearDown skips
    // the shutdown.
    ASSERT_TRUE(starting.wait_for(kBridgeLimit) == std::future_status::ready)
        << "the bridge did not start within " << kBridgeLimit.count() << " s";
    auto started = starting.get();
    ASSERT_TRUE(started.has_value()) << started.error();
    desk_ = *started;
    // Registers the handle as the managed state "desk" that the bridge commands look up. Without
    // it they answer the missing-state error checked in the AppShell tests.
    rig_.shell().manage("desk", desk_);
  }

  void TearDown() override {
    // Shutdown runs only when a bridge started. A timeout is recorded as a failure, and teardown
    // still goes on.
    if (desk_) {
      auto stopping = zx::spawn(rig_.shell().runtime(), zx::bridge::shutdown_bridge_service(desk_), asio::use_future);
      if (stopping.wait_for(kBridgeLimit) != std::future_status::ready)
        ADD_FAILURE() << "the bridge did not shut down within " << kBridgeLimit.count() << " s";
    }
    // The handle keeps the tasks of its listeners, each on a strand of the shell's
    // io_context: it goes before that context, as the shell's own managed states do.
    desk_.reset();
    // The shell and its loop are stopped only after the bridge is shut down and released.
    rig_.stop();
    PhoneTest::TearDown();
  }

  // A phone the bridge lists as online under `serialno`; returns its transport.
  std::string plug(const std::string& serialno) {
    zx::test::PhoneSpec spec;
    spec.serialno = serialno;
    const auto phone = add(spec);
    // 750 polls at 20 ms each wait up to about 15 s for the bridge's device list to show the phone
    // online.
    for (int i = 0; i < 750; ++i) {
      // The bridge is queried by serialno. The returned value is the fake phone's transport
      // serial, which keys its log and its files.
      if (zx::bridge::find_online_device_transport(*desk_->service, serialno)) return phone.serial;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error(serialno + " never came online in the bridge");
  }

  // Shell commands the phone saw, without the bridge's own device probes.
  std::vector<std::string> commands_run(const std::string& transport) {
    std::vector<std::string> out;
    for (const auto& event : phones_->log(transport)) {
      // Only "open" events of shell: services count; the 6 characters of "shell:" are cut off.
      if (event.event != "open" || !event.service.starts_with("shell:")) continue;
      const std::string command = event.service.substr(6);
      // These are the bridge's device probes and are dropped, so tests compare only the commands
      // they caused.
      if (command == "getprop" || command == "wm size" || command.starts_with("ip -4 ")) continue;
      out.push_back(command);
    }
    return out;
  }

  // True if the phone's log holds an open of exactly this service, such as "exec:screencap -p" or
  // "sync:".
  bool opened(const std::string& transport, std::string_view service) {
    for (const auto& event : phones_->log(transport))
      if (event.event == "open" && event.service == service) return true;
    return false;
  }

  // Looks for the fake phone's record with exactly this path. An empty object means there is no
  // such file.
  json::object file_on_phone(const std::string& transport, std::string_view path) {
    for (const auto& file : phones_->files(transport))
      if (file.as_object().at("path").as_string() == path) return file.as_object();
    return {};
  }

  // Members are destroyed in reverse order, so desk_ goes before rig_, and rig_ before the
  // temporary folder. TearDown has already released desk_ and stopped the rig by then.
  TempDir dir_;
  ShellRig rig_;
  std::shared_ptr<zx::bridge::BridgeHandle> desk_;
};

TEST_F(AppCommands, PairStatusAndUnpairFollowThePairingFile) {
  const fs::path file = dir_.path() / "pairing.json";
  // Each status() runs a fresh bridge_status and parses its serialized answer.
  const auto status = [&] { return json::parse(seen(rig_.call("bridge_status"))).as_object(); };
  EXPECT_EQ(status().at("paired"), false);
  EXPECT_EQ(status().at("connection"), "unpaired");

  // A closed port means the hub link can never connect, so pairing is tested without a hub.
  const std::string join_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/bridge";
  const std::string token = "zxbr_" + std::string(29, 'k') + " ";  // 35 bytes, blank included
  // A short token is refused before anything is written, so the pairing file does not exist
  // afterwards.
  EXPECT_EQ(seen(rig_.call("bridge_pair", json::object{{"token", "zxbr_short"}, {"joinUrl", join_url}})),
            "error: Mã ghép hoặc địa chỉ nối không hợp lệ");
  EXPECT_FALSE(fs::exists(file));

  const auto answer = seen(rig_.call("bridge_pair", json::object{{"token", token}, {"joinUrl", join_url}}));
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  const auto paired = json::parse(answer).as_object();
  EXPECT_EQ(paired.at("paired"), true);
  // The answer carries only the masked token, computed here with the same mask function.
  EXPECT_EQ(paired.at("token_hint"), json::value(zx::bridge::mask_pairing_token(token)));
  EXPECT_EQ(paired.at("join_url"), json::value(join_url));
  // The stored text is built from the token exactly as given, trailing blank included.
  EXPECT_EQ(zx::read_file(file), zx::bridge::pairing_file_text({token, join_url}));
  // A successful pair starts the hub link held in the handle.
  EXPECT_TRUE(desk_->hub_link.has_value());
  // The answer is the bridge's own record, in its key order.
  EXPECT_EQ(paired.begin()->key(), "version");
  EXPECT_EQ(status().at("join_url"), json::value(join_url));

  // The temporary file cannot be made: the stored pairing stays.
  fs::create_directory(dir_.path() / "pairing.json.tmp");
  // A directory in place of the temporary file makes the write fail. The error carries the
  // system's text, and the file still holds the earlier pairing, not token+"x".
  EXPECT_EQ(seen(rig_.call("bridge_pair", json::object{{"token", token + "x"}, {"joinUrl", join_url}})),
            "error: Không lưu được mã ghép: Is a directory");
  EXPECT_EQ(zx::read_file(file), zx::bridge::pairing_file_text({token, join_url}));
  // The directory is removed so the unpair below can go ahead.
  fs::remove(dir_.path() / "pairing.json.tmp");

  // Unpair deletes the file, drops the hub link and answers the unpaired status with a null
  // last_error.
  auto unpaired = json::parse(seen(rig_.call("bridge_unpair"))).as_object();
  EXPECT_EQ(unpaired.at("paired"), false);
  EXPECT_EQ(unpaired.at("connection"), "unpaired");
  EXPECT_EQ(unpaired.at("last_error"), nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(desk_->hub_link.has_value());

  // A pairing file that cannot be removed: the system's text alone.
  fs::create_directories(file / "inside");
  EXPECT_EQ(seen(rig_.call("bridge_unpair")), "error: Is a directory (os error 21)");
}

TEST_F(AppCommands, AdbCommand) {
  const std::string transport = plug("ZXAPPADB1");
  struct Case {
    json::object args;
    std::string seen;
  };
  // The command's outer blanks are trimmed and its inner ones kept; echo's own word splitting then
  // prints "hi there". A null or zero timeout still runs the command. A blank-only command is
  // refused before its serial is looked up, and the recovery reboot is refused before reaching the
  // phone. The 1.5-second timeout stops the sleep 5, and the error text shows it as 1.
  const Case cases[] = {
      {{{"serial", "ZXAPPADB1"}, {"command", " echo  hi   there\t"}}, json_text("hi there\n")},
      {{{"serial", "ZXAPPADB1"}, {"command", "zx-pattern 300"}, {"timeout", nullptr}},
       json_text(zx::utf8_lossy(zx::test::fake_pattern(300)))},
      {{{"serial", "ZXAPPADB1"}, {"command", "true"}, {"timeout", 0}}, json_text("")},
      // Reboot is allowed from the page (the fake phone has no such command).
      {{{"serial", "ZXAPPADB1"}, {"command", "  reboot  "}}, json_text("/system/bin/sh: reboot: not found\n")},
      {{{"serial", "ZXAPPADB1"}, {"command", "reboot recovery"}}, "error: Lệnh bị chặn vì vào recovery / bootloader."},
      {{{"serial", "NOT-PLUGGED"}, {"command", " \t "}}, "error: Lệnh trống."},
      {{{"serial", "NOT-PLUGGED"}, {"command", "echo hi"}}, "error: Máy không còn cắm vào máy tính này."},
      {{{"serial", "ZXAPPADB1"}, {"command", "sleep 5"}, {"timeout", 1.5}}, "error: Lệnh chạy quá 1 giây chưa xong."},
      {{{"serial", "ZXAPPADB1"}, {"command", "echo hi"}, {"timeout", "5"}},
       "error: invalid args `timeout` for command `bridge_adb`: invalid type: string, expected f64"},
  };
  // The serialized arguments label any failing case.
  for (const auto& c : cases) EXPECT_EQ(seen(rig_.call("bridge_adb", c.args)), c.seen) << json::serialize(c.args);
  // The phone got the trimmed commands, and none of the refused ones.
  EXPECT_EQ(commands_run(transport),
            (std::vector<std::string>{"echo  hi   there", "zx-pattern 300", "true", "reboot", "sleep 5"}));
}

// Task commands answer when they end, not in the order they were called.
TEST_F(AppCommands, TaskAnswersArriveAsTheirTasksEnd) {
  plug("ZXAPPORDER1");
  // The slow call starts first and is left running. The quick one, with an empty token, is refused
  // without waiting for it.
  auto slow = rig_.start_call("bridge_adb", json::object{{"serial", "ZXAPPORDER1"}, {"command", "sleep 3"}});
  auto quick = rig_.start_call("bridge_pair", json::object{{"token", ""}, {"joinUrl", ""}});
  ASSERT_EQ(quick.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(seen(quick.get()), "error: Mã ghép hoặc địa chỉ nối không hợp lệ");
  // The slow answer is still pending after the quick one has been read, so answers are not queued
  // in call order. The check relies on sleep 3 outlasting the quick refusal.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(slow.wait_for(60s), std::future_status::ready);
  // sleep prints nothing, so the answer is an empty JSON string.
  EXPECT_EQ(seen(slow.get()), json_text(""));
}

TEST_F(AppCommands, ScreencapAnswersThePhonesPng) {
  const std::string transport = plug("ZXAPPCAP1");
  const auto answer = rig_.call("bridge_screencap", json::object{{"serial", "ZXAPPCAP1"}});
  ASSERT_TRUE(std::holds_alternative<shell::Bytes>(answer)) << seen(answer);
  // The bytes are copied into a string for the prefix and suffix checks.
  const std::string image(std::get<shell::Bytes>(answer).begin(), std::get<shell::Bytes>(answer).end());
  // Checking the PNG signature at the start and the IEND chunk with its CRC at the end shows that
  // the image arrived whole.
  EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(image.ends_with(std::string("IEND\xAE\x42\x60\x82", 8)));
  // The capture runs through exec:, not shell:, so commands_run would not list it.
  EXPECT_TRUE(opened(transport, "exec:screencap -p"));

  // An unplugged serial answers the same text as in bridge_adb.
  EXPECT_EQ(seen(rig_.call("bridge_screencap", json::object{{"serial", "ZXAPPCAP2"}})),
            "error: Máy không còn cắm vào máy tính này.");
}

TEST_F(AppCommands, PushPlainFiles) {
  const std::string transport = plug("ZXAPPPUSH1");
  std::string body(100000, '\0');
  // Each byte is i*31 mod 251, so the body includes NULs and high bytes and its sha256 checks
  // every byte; for example byte 9 is 279 mod 251 = 28.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);

  // The header names differ in case, and the name is percent-encoded UTF-8 that decodes to
  // "ánh.png" in the path below.
  const shell::Headers headers = {{"X-Name", "%C3%A1nh.png"}, {"x-serial", "ZXAPPPUSH1"}};
  EXPECT_EQ(seen(rig_.call("bridge_push", shell::RawBody{bytes_of(body), headers})),
            R"({"path":"/sdcard/Download/ánh.png","output":""})");
  const auto file = file_on_phone(transport, "/sdcard/Download/ánh.png");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.at("mode"), 33200);
  EXPECT_EQ(file.at("sha256"), json::value(sha256_hex(body)));
  // After a plain push, the bridge broadcasts a media scan of the file's URL, and that is the only
  // shell command the phone sees.
  EXPECT_EQ(commands_run(transport),
            (std::vector<std::string>{
                "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file:///sdcard/Download/ánh.png'"}));

  // An empty body, no name, and a kind that is not exactly "apk": an empty plain file.
  const shell::Headers upper_kind = {{"x-serial", "ZXAPPPUSH1"}, {"x-kind", "APK"}};
  // With no name given, the file is called file.bin. An upper-case "APK" kind is treated as a
  // plain file.
  EXPECT_EQ(seen(rig_.call("bridge_push", shell::RawBody{{}, upper_kind})),
            R"({"path":"/sdcard/Download/file.bin","output":""})");
  EXPECT_EQ(file_on_phone(transport, "/sdcard/Download/file.bin").at("size"), 0);

  // A refused copy answers the phone's text, and nothing is announced.
  phones_->clear_log();
  phones_->set(transport, {{"push_fail", "no space left"}});
  EXPECT_EQ(seen(rig_.call("bridge_push", shell::RawBody{bytes_of("x"), headers})),
            "error: Máy từ chối ghi tệp: no space left");
  // A refused copy sends no media scan broadcast.
  EXPECT_TRUE(commands_run(transport).empty());

  // A JSON object instead of a raw body carries no file content and is refused whatever it holds.
  EXPECT_EQ(seen(rig_.call("bridge_push", json::object{{"x-serial", "ZXAPPPUSH1"}})), "error: Thiếu nội dung tệp");
  // Without x-serial the push has no phone, so it answers as unplugged.
  EXPECT_EQ(seen(rig_.call("bridge_push", shell::RawBody{bytes_of("x"), {{"x-name", "a.txt"}}})),
            "error: Máy không còn cắm vào máy tính này.");
}

TEST_F(AppCommands, PushApkStagesInstallsAndRemoves) {
  const std::string transport = plug("ZXAPPAPK1");
  // For the apk kind, x-name plays no part: the staged path below gets a name of its own.
  const shell::Headers headers = {{"x-serial", "ZXAPPAPK1"}, {"x-kind", "apk"}, {"x-name", "ignored.txt"}};

  // A three-byte body and a body with other leading bytes are both refused, before any sync:
  // service is opened.
  for (std::string_view not_apk : {std::string_view("PK\x03", 3), std::string_view("MZ\x03\x04 not a zip")})
    EXPECT_EQ(seen(rig_.call("bridge_push", shell::RawBody{bytes_of(not_apk), headers})),
              "error: Tệp này không phải APK");
  EXPECT_FALSE(opened(transport, "sync:"));

  const std::string apk = zx::test::fake_apk("com.example.app", 3, 70000);
  const auto answer = seen(rig_.call("bridge_push", shell::RawBody{bytes_of(apk), headers}));
  // Staged under a name of its own, installed from there, and removed again.
  const auto commands = commands_run(transport);
  // There are exactly two shell commands, install then remove, with no media scan as there is for
  // plain files.
  ASSERT_EQ(commands.size(), 2u);
  // The staged path is recovered by cutting the fixed install prefix, and then both commands are
  // checked against it.
  const std::string path = commands[0].substr(std::string("pm install -r -g ").size());
  EXPECT_TRUE(path.starts_with("/data/local/tmp/zorvadex-install-") && path.ends_with(".apk")) << path;
  EXPECT_EQ(commands, (std::vector<std::string>{"pm install -r -g " + path, "rm -f " + path}));
  // After the rm, the phone holds no files, so the staged copy is gone.
  EXPECT_TRUE(phones_->files(transport).empty());
  // The fake phone's install record holds the path and hash, so matching the hash shows the staged
  // bytes were the APK's.
  const auto installs = phones_->request({{"op", "agent"}, {"serial", transport}}).at("installs").as_array();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].at("path"), json::value(path));
  EXPECT_EQ(installs[0].at("sha256"), json::value(sha256_hex(apk)));
  // The installer's output, trimmed, is the answer.
  EXPECT_EQ(answer, json::serialize(json::object{{"path", path}, {"output", "Performing Streamed Install\nSuccess"}}));
}

}  // namespace

TEST_F(AppCommands, MediaFoldersThroughTheFolderDialog) {
  const fs::path photos = dir_.path() / "Photos";
  // The subfolder makes the later "inside the shared folder" case possible.
  fs::create_directories(photos / "2024");
  std::string title;
  std::optional<shell::DialogOutcome> outcome;
  // The fake dialog records its title and returns whatever outcome holds at call time, so each
  // step sets outcome before calling.
  rig_.backend().on_folder_dialog = [&](const shell::FolderDialogOptions& options) {
    title = options.title;
    return outcome;
  };
  // The media URL is read straight from the running service. The tests rely on it being set once
  // the bridge has started.
  const std::string url = *desk_->service->media_url;
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // Before any folder is added, the list is empty but still carries the URL.
  EXPECT_EQ(seen(rig_.call("bridge_media_list")), R"({"folders":[],"url":")" + url + R"("})");

  outcome = shell::DialogOutcome{.path = photos, .error = std::nullopt};
  const auto added = json::parse(seen(rig_.call("bridge_media_add"))).as_object();
  EXPECT_EQ(title, "Chọn thư mục ảnh / video cho Thư viện Zorvadex");
  ASSERT_EQ(added.at("folders").as_array().size(), 1u);
  const auto& folder = added.at("folders").as_array()[0].as_object();
  EXPECT_EQ(folder.at("name"), "Photos");
  // The stored path is compared in canonical form.
  EXPECT_EQ(folder.at("path"), json::value(fs::canonical(photos).string()));
  EXPECT_EQ(folder.at("files"), nullptr);
  EXPECT_EQ(added.at("url"), json::value(url));
  // The key is kept for the removals below.
  const std::string key(folder.at("key").as_string());
  // bridge_media_list answers the same object that the add did.
  EXPECT_EQ(json::serialize(added), seen(rig_.call("bridge_media_list")));
  // The status carries the same folder list under "media".
  EXPECT_EQ(json::parse(seen(rig_.call("bridge_status"))).as_object().at("media"), added.at("folders"));

  struct Case {
    const char* name;
    std::optional<shell::DialogOutcome> outcome;
    std::string seen;
  };
  // None of these cases adds a folder. The last is refused because its path lies inside Photos,
  // which the text names.
  const Case cases[] = {
      {"cancelled", shell::DialogOutcome{}, "null"},
      {"closed without an answer", std::nullopt, "error: Hộp chọn thư mục bị đóng"},
      {"not a local folder", shell::DialogOutcome{.path = std::nullopt, .error = "not a file URL"},
       "error: Thư mục không hợp lệ: not a file URL"},
      {"inside the shared folder", shell::DialogOutcome{.path = photos / "2024", .error = std::nullopt},
       "error: Thư mục này trùng với thư mục đã thêm “Photos”"},
  };
  for (const auto& c : cases) {
    outcome = c.outcome;
    EXPECT_EQ(seen(rig_.call("bridge_media_add")), c.seen) << c.name;
  }

  // Removing by key answers the now empty list. A second removal of the same key is refused.
  EXPECT_EQ(seen(rig_.call("bridge_media_remove", json::object{{"key", key}})), R"({"folders":[],"url":")" + url + R"("})");
  EXPECT_EQ(seen(rig_.call("bridge_media_remove", json::object{{"key", key}})), "error: Không có thư mục này");
  // The saved folder list is rewritten as "[]".
  EXPECT_EQ(zx::read_file(dir_.path() / "media-folders.json"), "[]");
  {
    // The queue is read under the service's own lock. It holds the removed key exactly once.
    std::lock_guard lock(desk_->service->media_unshare_queue_lock);
    EXPECT_EQ(desk_->service->media_unshare_queue, std::vector<std::string>{key});
  }
  // A missing key is an argument error, raised before the handler runs.
  EXPECT_EQ(seen(rig_.call("bridge_media_remove")),
            "error: invalid args `key` for command `bridge_media_remove`: missing required key key");
}

// ---- network phones ------------------------------------------------------------------------

TEST_F(AppCommands, NetworkCommandsRefuseWithTheirTexts) {
  const auto range = [](std::string_view host, json::value start, json::value end, json::value port) {
    return json::object{{"host", json::string(host)}, {"start", start}, {"end", end}, {"port", port}};
  };
  const auto ranges = [](json::array list) { return json::object{{"ranges", std::move(list)}}; };
  // too_many has 257 one-address ranges, one more than 256.
  json::array too_many;
  for (int i = 0; i < 257; ++i) too_many.push_back(range("10.0.0", 1, 1, 5555));
  // too_wide has 17 ranges of 256 addresses each, 4352 in all, which is over the 4096 per scan (16
  // ranges would be exactly 4096).
  json::array too_wide;
  for (int i = 0; i < 17; ++i) too_wide.push_back(range("10.0." + std::to_string(i), 0, 255, 5555));
  struct Case {
    std::string command;
    json::object args;
    std::string seen;
  };
  // start and end are typed as u8 and port as a number before the handler's own checks run. The
  // host needs exactly three parts with no trailing dot. In the case with both port 0 and start
  // above end, the port error answers, so the port is checked first. tcpip checks the u16 type,
  // then 1 to 65535, then 1 to 200 transports, then that each one is plugged in by USB.
  const std::vector<Case> cases = {
      {"bridge_net_scan", {}, "error: command bridge_net_scan missing required key ranges"},
      {"bridge_net_ranges", {}, "error: command bridge_net_ranges missing required key ranges"},
      {"bridge_net_scan", {{"ranges", 1}},
       "error: invalid args `ranges` for command `bridge_net_scan`: invalid type: integer `1`, expected a sequence"},
      {"bridge_net_scan", ranges({json::object{{"host", "192.168.1"}, {"start", 1}, {"end", 2}}}),
       "error: invalid args `ranges` for command `bridge_net_scan`: missing field `port`"},
      {"bridge_net_ranges", ranges({range("192.168.1", 1, 256, 5555)}),
       "error: invalid args `ranges` for command `bridge_net_ranges`: invalid value: integer `256`, expected u8"},
      {"bridge_net_scan", ranges({range("192.168", 1, 2, 5555)}), "error: Nhập đủ ba số đầu của IP (vd. 192.168.1)"},
      {"bridge_net_ranges", ranges({range("192.168.1.", 1, 2, 5555)}), "error: Nhập đủ ba số đầu của IP (vd. 192.168.1)"},
      {"bridge_net_scan", ranges({range("192.168.1", 9, 2, 0)}), "error: Cổng phải từ 1 đến 65535"},
      {"bridge_net_ranges", ranges({range("192.168.1", 9, 2, 5555)}), "error: IP bắt đầu không được lớn hơn IP kết thúc"},
      {"bridge_net_scan", ranges({range("8.8.8", 1, 2, 5555)}),
       "error: Chỉ quét được dải IP mạng nội bộ (192.168.x.x, 10.x.x.x, 172.16–31.x.x)"},
      {"bridge_net_scan", ranges({}), "error: Chọn từ 1 đến 256 dải IP"},
      {"bridge_net_scan", ranges(too_many), "error: Chọn từ 1 đến 256 dải IP"},
      {"bridge_net_ranges", ranges(too_many), "error: Lưu tối đa 256 dải IP"},
      {"bridge_net_scan", ranges(too_wide), "error: Mỗi lần quét tối đa 4096 địa chỉ"},
      {"bridge_net_tcpip", {{"transports", json::array{}}}, "error: command bridge_net_tcpip missing required key port"},
      {"bridge_net_tcpip", {{"transports", json::array{}}, {"port", 70000}},
       "error: invalid args `port` for command `bridge_net_tcpip`: invalid value: integer `70000`, expected u16"},
      {"bridge_net_tcpip", {{"transports", json::array{}}, {"port", 0}}, "error: Cổng phải từ 1 đến 65535"},
      {"bridge_net_tcpip", {{"transports", json::array{}}, {"port", 5555}}, "error: Chọn từ 1 đến 200 máy đang cắm USB"},
      {"bridge_net_tcpip", {{"transports", json::array{"R58 M"}}, {"port", 5555}},
       "error: Máy R58 M không còn cắm USB vào máy tính này"},
      {"bridge_net_forget", {}, "error: command bridge_net_forget missing required key endpoint"},
  };
  // The command and its serialized arguments label any failing case.
  for (const auto& c : cases) EXPECT_EQ(seen(rig_.call(c.command, c.args)), c.seen) << c.command << " " << json::serialize(c.args);
  // These endpoints lack a port, have port 0, are public, are IPv6 or are a host name. Only a
  // private IPv4 address with a port passes.
  for (const char* endpoint : {"192.168.1.20", "192.168.1.20:0", "8.8.8.8:5555", "[fe80::1]:5555", "phone.local:5555"})
    EXPECT_EQ(seen(rig_.call("bridge_net_forget", json::object{{"endpoint", endpoint}})),
              "error: Chỉ ngắt được máy nối qua mạng nội bộ (IP:cổng)")
        << endpoint;
  // None of the refused calls saved the network file.
  EXPECT_FALSE(fs::exists(dir_.path() / "network-devices.json"));

  // A forget of what is not remembered still saves, and answers the status.
  const auto forgotten = json::parse(seen(rig_.call("bridge_net_forget", json::object{{"endpoint", " 10.0.0.9:5555 "}})));
  EXPECT_EQ(forgotten.at("remembered"), json::array());
  // The file is written with two-space indentation and holds empty ranges and endpoints.
  EXPECT_EQ(zx::read_file(dir_.path() / "network-devices.json"), "{\n  \"ranges\": [],\n  \"endpoints\": []\n}");
  // A cancel with no scan running still answers, and its status shows the scan as not running.
  EXPECT_EQ(json::parse(seen(rig_.call("bridge_net_cancel"))).at("scan").at("running"), false);
}
