// The application in its real window: the set-up hook starts the bridge against the
// private adb server and opens "main"; a page of the dashboard's origin then sees the
// desktop object and calls the commands through the whole path, as the dashboard does.
// Runs under the harness (fake phones) and a virtual X server.
#include "app/src/context.hpp"
#include "app/src/exit.hpp"
#include "app/src/invoke.hpp"
#include "app/src/setup.hpp"
#include "app/src/updater.hpp"
#include "common/random.hpp"
#include "shell/gtk_backend.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/gtk_dialogs.hpp"
#include "tests/support/hub_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;


using zx::test::open_file_dialog;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command of the test's own (minisign); false when it failed.
bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

// A TLS server on 127.0.0.1 with a given certificate: a GET gets "ok" (readable from any
// origin), a WebSocket gets each of its messages echoed. It counts the requests that
// made it through the TLS handshake.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsEchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_.load(); }

 private:
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tls_);
    beast::get_lowest_layer(stream).expires_after(20s);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use); ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, use); ec) co_return;
    ++requests_;
    if (!websocket::is_upgrade(request)) {
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::access_control_allow_origin, "*");
      response.body() = "ok";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, use);
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    websocket::stream<TlsStream> ws(std::move(stream));
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = 20s;
    ws.set_option(timeouts);
    if (auto [ec] = co_await ws.async_accept(request, use); ec) co_return;
    for (int messages = 0; messages < 16; ++messages) {
      beast::flat_buffer message;
      if (auto [ec, n] = co_await ws.async_read(message, use); ec) co_return;
      ws.text(ws.got_text());
      if (auto [ec, n] = co_await ws.async_write(message.data(), use); ec) co_return;
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class AppWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zx::test::FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
    home_ = fs::temp_directory_path() / ("zx-app-window-" + zx::random_hex(6));
    fs::create_directories(home_);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The updater asks a loopback stand-in, which offers nothing until a test writes
    // its release; updates are signed with a key made for this run.
    fs::create_directories(home_ / "updates" / "files");
    updates_.emplace("dashboard_stub.py", std::vector<std::string>{(home_ / "updates").string()}, home_ / "updates");
    ::setenv("ZORVADEX_UPDATE_URL",
             ("http://127.0.0.1:" + std::to_string(updates_->port()) +
              "/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}")
                 .c_str(),
             1);
    const auto key = home_ / "release";
    ASSERT_TRUE(run_command("minisign -G -f -W -p '" + key.string() + ".pub' -s '" + key.string() +
                            ".key' > /dev/null && base64 -w0 '" + key.string() + ".pub' > '" + key.string() +
                            ".b64'"));
    // The system browser is a script of ours that notes the address it is given.
    fs::create_directories(home_ / "share/applications");
    fs::create_directories(home_ / "config");
    const auto browser = home_ / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << (home_ / "opened").string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(home_ / "share/applications/zx-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=zx-test-browser.desktop\n"
        << "x-scheme-handler/http=zx-test-browser.desktop\n";

    std::ofstream(home_ / "scrcpy-server.jar") << "PK stand-in for scrcpy-server 5.0.1";
    zx::shell::ShellOptions options;
    options.invoke = zx::app::handle_ipc_invoke;
    options.setup = [](zx::shell::Shell& shell) {
      // Blank at first, so nothing reaches for the network; each test then shows its page
      // under the dashboard's origin.
      zx::app::AppLaunch launch{std::string(zx::app::kDashboardOrigin), "about:blank", std::nullopt};
      return zx::app::setup_desktop_app(std::move(launch), shell, [](zx::bridge::BridgeConfig& config) {
        config.manage_adb_server = false;
        config.adb_server = zx::test::adb_endpoint_from_env();
        // A stand-in jar (fake phones take any), so the stream server listens.
        config.scrcpy_jar = home_ / "scrcpy-server.jar";
        // A hub link that outlives the install's wait for the shut-down and the stop's
        // own wait, when its hub never answers the close.
        config.timings.hub_writer_wait = 8s;
      });
    };
    auto context = zx::app::generate_shell_context();
    context.plugins["updater"].as_object()["pubkey"] = read_file(home_ / "release.b64");
    auto built = zx::shell::Shell::build(std::move(context),
                                         std::make_unique<zx::shell::GtkBackend>(
                                             zx::shell::GtkBackendOptions{.hardware_acceleration = false}),
                                         std::move(options));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    phones_.emplace(zx::test::FakePhones::from_env());
    phone_ = phones_->add({.model = "Pixel_7"});
  }

  static void TearDownTestSuite() {
    if (shell_) zx::app::finish_app(*shell_);
    if (phones_ && !phone_.serial.empty()) phones_->remove(phone_.serial);
    shell_.reset();
    updates_.reset();
    fs::remove_all(home_);
  }

  static zx::bridge::BridgeService& bridge() { return *shell_->state<zx::bridge::BridgeHandle>("desk")->service; }
  static zx::shell::GtkBackend& gtk() { return dynamic_cast<zx::shell::GtkBackend&>(shell_->backend()); }

  // Shows a blank page at `url` and waits until the page's function is there.
  void show(const std::string& url) {
    // The page before may have had the same address: only a load that ended after this
    // one began counts. A load still under way (early on, the window's first blank page)
    // would end, cancelled, once this one starts, and pass for it: a script run then
    // meets the navigation instead of the page. So that one ends first.
    WebKitWebView* view = gtk().web_view("main");
    ASSERT_TRUE(gtk().run_until([&] { return !webkit_web_view_is_loading(view); }, 30s))
        << "the load before " << url << " did not end";
    const int loads = gtk().loads_finished("main");
    gtk().load_html("main", "<!doctype html><title>t</title>", url);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (gtk().loads_finished("main") > loads &&
          page("return location.href + ' ' + document.readyState;") == json::value(url + " complete"))
        return;
      gtk().run_until([] { return false; }, 50ms);
    }
    FAIL() << "the page at " << url << " did not load";
  }

  // Runs an async body in the page; its JSON result, or {"error": text} on rejection.
  json::value page(const std::string& body) {
    // Shared with the callback, which may land after a failed wait.
    auto result = std::make_shared<std::optional<zx::shell::GtkBackend::ScriptResult>>();
    gtk().run_js("main", "try { return JSON.stringify(await (async () => { " + body +
                             " })()); } catch (e) { return JSON.stringify({error: String(e)}); }",
                 [result](zx::shell::GtkBackend::ScriptResult r) { *result = std::move(r); });
    EXPECT_TRUE(gtk().run_until([&] { return result->has_value(); }, 60s)) << "the script did not finish: " << body;
    if (!*result || !**result) return json::value{{"script", *result ? (*result)->error() : "timed out"}};
    return json::parse(***result);
  }

  static json::value call(const std::string& command, const std::string& args = "{}") {
    return json::value{{"command", command}, {"args", args}};
  }

  inline static fs::path home_;
  inline static std::unique_ptr<zx::shell::Shell> shell_;
  inline static std::optional<zx::test::FakePhones> phones_;
  inline static std::optional<zx::test::FixtureProcess> updates_;
  inline static zx::test::Phone phone_;
};

// What an outside X client reads of a window's property.
std::string xprop(unsigned long window, const std::string& property) {
  std::string out;
  const std::string command = "xprop -id " + std::to_string(window) + " " + property + " 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return out;
}

TEST_F(AppWindow, TheWindowAsTheUserSeesIt) {
  EXPECT_EQ(gtk().title("main"), "Zorvadex 0.1.8");
  EXPECT_EQ(gtk().inner_size("main"), std::make_pair(1440, 900));
  EXPECT_EQ(gtk().window_labels(), std::vector<std::string>{"main"});

  // The window manager is offered the icon group's images; GTK leaves out the 256-pixel
  // one, which alone would fill the X server's largest request.
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk().gtk_window("main"))));
  const std::string icon = xprop(xid, "_NET_WM_ICON");
  std::vector<int> sizes;
  const std::regex header(R"(Icon \((\d+) x (\d+)\):)");
  for (std::sregex_iterator it(icon.begin(), icon.end(), header), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    sizes.push_back(std::stoi((*it)[1]));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128})) << icon.substr(0, 200);
}

TEST_F(AppWindow, DashboardPageSeesTheDesktopAndCallsCommands) {
  show("https://app.zorvadex.io/devices");
  auto desktop = page("return window.__ZORVADEX_DESKTOP__;");
  ASSERT_TRUE(bridge().relay_port.has_value());
  EXPECT_EQ(json::serialize(desktop),
            R"({"version":"0.1.8","platform":"windows","relayPort":)" + std::to_string(*bridge().relay_port) +
            R"(,"relayTls":true,"caps":["local_devices",)"
            R"("scrcpy_relay","local_files","toolbox","media_folders","zxstream","updater","otg_scan","google_login",)"
            R"("save_file"]})");

  auto status = page("return await __ZORVADEX_INVOKE__('bridge_status');");
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status.at("version"), "0.1.8");
  EXPECT_EQ(status.at("connection"), "unpaired");

  // The phone shows up once the bridge's periodic refresh has listed it.
  std::string serial;
  for (int attempt = 0; attempt < 200 && serial.empty(); ++attempt) {
    auto devices = page("return (await __ZORVADEX_INVOKE__('bridge_status')).devices.map(d => d.serial);");
    if (devices.is_array() && !devices.as_array().empty()) serial = devices.as_array()[0].as_string().c_str();
    gtk().run_until([] { return false; }, 100ms);
  }
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(page("return await __ZORVADEX_INVOKE__('bridge_adb', {serial: '" + serial + "', command: 'echo hi'});"),
            "hi\n");

  const std::pair<std::string, std::string> refusals[] = {
      {"__ZORVADEX_INVOKE__('bridge_adb', {serial: '" + serial + "', command: 'reboot recovery'})",
       "Lệnh bị chặn vì vào recovery / bootloader."},
      {"__ZORVADEX_INVOKE__('bridge_pair', {token: 'zxbr_short', joinUrl: 'ws://127.0.0.1:1/'})",
       "Mã ghép hoặc địa chỉ nối không hợp lệ"},
      {"__ZORVADEX_INVOKE__('bridge_net_forget', {endpoint: '8.8.8.8:5555'})",
       "Chỉ ngắt được máy nối qua mạng nội bộ (IP:cổng)"},
      {"__ZORVADEX_INVOKE__('bridge_net_scan', {ranges: [{host: '192.168', start: 1, end: 2, port: 5555}]})",
       "Nhập đủ ba số đầu của IP (vd. 192.168.1)"},
      {"__ZORVADEX_INVOKE__('plugin:dialog|message', {message: 'hi'})",
       "Command plugin:dialog|message not allowed by ACL"},
  };
  for (const auto& [script, text] : refusals) EXPECT_EQ(page("return await " + script + ";"), json::value({{"error", text}})) << script;
  EXPECT_EQ(page("const s = await __ZORVADEX_INVOKE__('bridge_net_status'); return [s.scan.running, s.remembered];"),
            json::parse(R"([false, []])"));

  auto png = page("const b = await __ZORVADEX_INVOKE__('bridge_screencap', {serial: '" + serial +
                  "'}); return [b instanceof Uint8Array, b[0], b[1], b[2], b[3]];");
  EXPECT_EQ(json::serialize(png), "[true,137,80,78,71]");
}

TEST_F(AppWindow, PagesOfOtherOriginsGetNeitherObjectNorCommands) {
  show("https://app.zorvadex.io.example/");
  EXPECT_EQ(page("return typeof window.__ZORVADEX_DESKTOP__;"), "undefined");
  EXPECT_EQ(page("return await __ZORVADEX_INVOKE__('bridge_status');"),
            json::value({{"error", "Command bridge_status not allowed by ACL"}}));
}

// The https dashboard reaches the bridge's TLS listeners on 127.0.0.1 and localhost,
// over https and wss, because the window trusts the bridge's certificate there; a
// loopback server with another self-signed certificate stays out of reach.
TEST_F(AppWindow, LocalTlsListenersAreReachableWithTheBridgesCertificateOnly) {
  ASSERT_TRUE(bridge().tls.has_value());
  show("https://app.zorvadex.io/devices");

  auto media = page("const s = await __ZORVADEX_INVOKE__('bridge_status'); return s.media_url;");
  ASSERT_TRUE(media.is_string()) << media;
  const std::string media_url(media.as_string());
  ASSERT_TRUE(media_url.starts_with("https://127.0.0.1:")) << media_url;
  // The media server answers (404 for a folder it does not share) with the dashboard's CORS.
  const std::string media_on_localhost = "https://localhost:" + media_url.substr(std::string("https://127.0.0.1:").size());
  for (const auto& url : {media_url, media_on_localhost})
    EXPECT_EQ(page("return (await fetch('" + url + "/nokey/x.png')).status;"), 404) << url;

  TlsEchoServer ours(bridge().tls->server_config);
  auto foreign_tls = zx::bridge::make_local_tls_config();
  ASSERT_TRUE(foreign_tls) << foreign_tls.error();
  TlsEchoServer foreign(foreign_tls->server_config);

  const std::string exchange = R"(
      const fetched = await fetch(`https://127.0.0.1:${port}/hello`).then(r => r.text(), e => 'refused');
      const echoed = await new Promise(resolve => {
        const ws = new WebSocket(`wss://127.0.0.1:${port}/echo`);
        ws.onopen = () => ws.send('ping');
        ws.onmessage = e => { resolve(e.data); ws.close(); };
        ws.onerror = () => resolve('refused');
        setTimeout(() => resolve('no answer'), 15000);
      });
      return [fetched, echoed];)";
  EXPECT_EQ(page("const port = " + std::to_string(ours.port()) + ";" + exchange), json::parse(R"(["ok", "ping"])"));
  EXPECT_EQ(page("const port = " + std::to_string(foreign.port()) + ";" + exchange),
            json::parse(R"(["refused", "refused"])"));
  EXPECT_EQ(ours.requests(), 2);
  // The stream server itself takes the page's wss connection.
  ASSERT_TRUE(bridge().relay_port.has_value());
  EXPECT_EQ(page("return await new Promise(resolve => {"
                 "  const ws = new WebSocket('wss://127.0.0.1:" + std::to_string(*bridge().relay_port) + "/zxstream');"
                 "  ws.onopen = () => { resolve('open'); ws.close(); };"
                 "  ws.onerror = () => resolve('refused');"
                 "  setTimeout(() => resolve('no answer'), 15000); });"),
            "open");
  EXPECT_EQ(foreign.requests(), 0);  // no request got past the TLS handshake
}

// The dashboard and the bench page decode the phones' H.264 with WebCodecs.
TEST_F(AppWindow, TheWindowDecodesH264) {
  show("https://app.zorvadex.io/devices");
  EXPECT_EQ(page("const r = await VideoDecoder.isConfigSupported({codec: 'avc1.42E01F'}); return r.supported;"), true);
}

// Every command the dashboard may call answers from its page in the real window, with
// its result or its own refusal; the sign-in and the dialogs are ended as a user would.
TEST_F(AppWindow, EveryCommandAnswersFromTheDashboardPage) {
  show("https://app.zorvadex.io/devices");
  // Calls that wait for the user: started first, ended below.
  EXPECT_EQ(page("window.pending = {"
                 "  media_add: __ZORVADEX_INVOKE__('bridge_media_add').then(v => ({ok: v}), e => ({error: String(e)})),"
                 "  login: __ZORVADEX_INVOKE__('desktop_google_login').then(v => ({ok: v}), e => ({error: String(e)}))};"
                 "return true;"),
            true);
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(gtk().run_until([&] { return (chooser = open_file_dialog()) != nullptr; }, 20s));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(page("return await window.pending.media_add;"), json::parse(R"({"ok": null})"));
  ASSERT_TRUE(gtk().run_until([&] { return read_file(home_ / "opened").find("/desktop-login?port=") != std::string::npos; },
                              20s));
  EXPECT_TRUE(read_file(home_ / "opened").starts_with("https://app.zorvadex.io/desktop-login?port="));
  EXPECT_EQ(page("return await __ZORVADEX_INVOKE__('desktop_google_login_cancel');"), nullptr);
  EXPECT_EQ(page("return await window.pending.login;"), json::parse(R"({"error": "cancelled"})"));

  EXPECT_EQ(page("const p = __ZORVADEX_INVOKE__('desktop_save_file', {name: 'a.txt', contents: 'hi'})"
                 "  .then(v => ({ok: v}), e => ({error: String(e)})); window.pending.save = p; return true;"),
            true);
  ASSERT_TRUE(gtk().run_until([&] { return (chooser = open_file_dialog()) != nullptr; }, 20s));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(page("return await window.pending.save;"), json::parse(R"({"ok": null})"));

  // The others answer at once: a piece of the result, or the refusal text.
  struct Call {
    std::string command, args, shown;  // `shown`: what of the result `r` the test reads
    json::value expected;
  };
  const Call calls[] = {
      {"bridge_unpair", "{}", "r.connection", {{"ok", "unpaired"}}},
      {"bridge_media_list", "{}", "r.folders", {{"ok", json::array{}}}},
      {"bridge_media_remove", "{key: 'nokey'}", "r", {{"error", "Không có thư mục này"}}},
      {"bridge_net_ranges", "{ranges: []}", "r.ranges", {{"ok", json::array{}}}},
      {"bridge_net_cancel", "{}", "r.scan.running", {{"ok", false}}},
      {"bridge_net_tcpip", "{transports: [], port: 5555, connect: false}", "r",
       {{"error", "Chọn từ 1 đến 200 máy đang cắm USB"}}},
      {"bridge_push", "new Uint8Array([1, 2, 3]), {headers: {'x-name': 'a.txt', 'x-serial': 'nope'}}", "r",
       {{"error", "Máy không còn cắm vào máy tính này."}}},
      {"desktop_update_status", "{}", "typeof r.state", {{"ok", "string"}}},
      {"desktop_update_check", "{}", "typeof r.state", {{"ok", "string"}}},
      // Nothing is downloaded yet: "later" is kept for the next countdown and shows at once.
      {"desktop_update_later", "{}", "r.deferred", {{"ok", true}}},
      {"desktop_update_install", "{}", "typeof r.state", {{"ok", "string"}}},
  };
  for (const auto& c : calls)
    EXPECT_EQ(page("try { const r = await __ZORVADEX_INVOKE__('" + c.command + "', " + c.args + "); return {ok: " +
                   c.shown + "}; } catch (e) { return {error: String(e)}; }"),
              c.expected)
        << c.command;
}

// An installer that cannot start leaves the bridge as the window and the page know it:
// started again only once the old one has wholly stopped (never two hub links on one
// pairing), on the certificate the window trusts and the ports the page was given.
TEST_F(AppWindow, AFailedInstallKeepsTheBridgeThePageKnows) {
  show("https://app.zorvadex.io/devices");
  const auto before = shell_->state<zx::bridge::BridgeHandle>("desk");
  const auto relay_port = page("return window.__ZORVADEX_DESKTOP__.relayPort;");
  const auto media_url = page("return (await __ZORVADEX_INVOKE__('bridge_status')).media_url;");
  ASSERT_TRUE(relay_port.is_number() && media_url.is_string()) << relay_port << media_url;
  const std::string wss_opens = "return await new Promise(resolve => {"
                                "  const ws = new WebSocket('wss://127.0.0.1:" + json::serialize(relay_port) +
                                "/zxstream');"
                                "  ws.onopen = () => { resolve('open'); ws.close(); };"
                                "  ws.onerror = () => resolve('refused');"
                                "  setTimeout(() => resolve('no answer'), 15000); });";
  const std::string media_fetch = "return await fetch(" + json::serialize(media_url) +
                                  " + '/nokey/x.png').then(r => r.status, e => 'refused');";
  ASSERT_EQ(page(wss_opens), "open");
  ASSERT_EQ(page(media_fetch), 404);

  // Paired with a hub that never answers the bridge's close.
  zx::test::HubPeer hub;
  hub.set_auto_welcome(json::object{});
  EXPECT_EQ(page("return (await __ZORVADEX_INVOKE__('bridge_pair', {token: 'zxbr_" + std::string(30, 'k') +
                 "', joinUrl: '" + hub.url() + "'})).paired;"),
            true);
  hub.wait_connections(1, 101);
  hub.silence(true);

  // A signed update whose installer is no program.
  const auto updates = home_ / "updates";
  std::ofstream(updates / "files" / "installer") << "not a program\n";
  ASSERT_TRUE(run_command("minisign -S -W -s '" + (home_ / "release.key").string() + "' -m '" +
                          (updates / "files" / "installer").string() + "' -t 'zorvadex test' > /dev/null"));
  json::object release{{"version", "0.2.0"},
                       {"url", "http://127.0.0.1:" + std::to_string(updates_->port()) + "/files/installer"},
                       {"signature", read_file(updates / "files" / "installer.minisig")}};
  std::ofstream(updates / "release.json") << json::serialize(release);
  auto upd = shell_->state<zx::app::UpdaterShared>("upd");
  ASSERT_TRUE(upd);
  upd->end_process = [] { ADD_FAILURE() << "the installer started"; };

  const auto state = [&] { return page("return await __ZORVADEX_INVOKE__('desktop_update_status');"); };
  page("return (await __ZORVADEX_INVOKE__('desktop_update_check')).state;");
  ASSERT_TRUE(gtk().run_until([&] { return state().at("state") == "ready"; }, 60s)) << state();
  page("return (await __ZORVADEX_INVOKE__('desktop_update_install')).state;");
  ASSERT_TRUE(gtk().run_until([&] { return state().at("state") == "error"; }, 60s)) << state();
  EXPECT_EQ(state().at("error"), "cài bản mới lỗi: Exec format error");
  ASSERT_TRUE(gtk().run_until([&] { return shell_->state<zx::bridge::BridgeHandle>("desk") != before; }, 60s));

  // The new link began after the old one had ended.
  const auto links = hub.wait_connections(2, 101, 30s);
  ASSERT_TRUE(links[0].closed_t.has_value());
  EXPECT_GE(links[1].t, *links[0].closed_t);

  // The page's frozen port and its media address work as before, on the trusted certificate.
  EXPECT_EQ(page("return (await __ZORVADEX_INVOKE__('bridge_status')).media_url;"), media_url);
  EXPECT_EQ(page(wss_opens), "open");
  EXPECT_EQ(page(media_fetch), 404);

  EXPECT_EQ(page("return (await __ZORVADEX_INVOKE__('bridge_unpair')).paired;"), false);
  fs::remove(updates / "release.json");
}

}  // namespace
