/*
 * Builds the main window from the launch values and a bridge snapshot. In bench mode with a
 * listening relay the address is the relay's bench page, otherwise the app URL. An init script
 * defines a frozen, read-only desktop description for pages whose origin matches the dashboard.
 * Each new-window request is routed through link_to_open: outside http(s) links open with xdg-open
 * in a detached task, and everything else is dropped.
 */
#include "app/src/window.hpp"

#include "app/src/context.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"

#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>

namespace zx::app {
namespace {

// Passed to the window unchanged as options.browser_args.
constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,LocalNetworkAccessChecks,"
    "BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights";

// Checks a case-sensitive prefix only; the URL is not parsed.
bool is_web_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// Runs detached, so a failure is only logged to stderr.
boost::asio::awaitable<void> open_link_task(std::string url) {
  auto opened = co_await open_in_browser(std::move(url));
  if (!opened) std::fprintf(stderr, "[zorvadex] open link: %s\n", opened.error().c_str());
}

}  // namespace

std::expected<std::string, std::string> main_window_url(const AppLaunch& launch, const bridge::BridgeStatus& snapshot) {
  std::string text = launch.app_url;
  if (launch.bench && snapshot.relay_port)
    text = std::string(snapshot.relay_tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(*snapshot.relay_port) + "/bench?" + *launch.bench;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return text;
}

boost::json::object desktop_info(const bridge::BridgeStatus& snapshot) {
  boost::json::object info;
  info["version"] = snapshot.version;
  info["platform"] = snapshot.platform;
  // An absent relay port becomes JSON null.
  info["relayPort"] = boost::json::value_from(snapshot.relay_port);
  info["relayTls"] = snapshot.relay_tls;
  info["caps"] = boost::json::array{"local_devices", "scrcpy_relay", "local_files", "toolbox", "media_folders",
                                    "zxstream",      "updater",      "otg_scan",    "google_login", "save_file"};
  return info;
}

// The origin is serialised as a JSON string, so it lands quoted and escaped in the script. The
// property is non-writable, and its object is frozen.
std::string desktop_init_script(const std::string& origin, const boost::json::object& info) {
  return "if (location.origin === " + boost::json::serialize(boost::json::value(origin)) +
         ") { Object.defineProperty(window, '__ZORVADEX_DESKTOP__', { value: Object.freeze(" +
         boost::json::serialize(info) + "), writable: false }); }";
}

std::optional<std::string> link_to_open(const std::string& origin, const std::string& url) {
  if (url == origin) return std::nullopt;
  std::string prefix = origin;
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  if (is_web_url(url) && !url.starts_with(prefix)) return url;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> open_in_browser(std::string url) {
  if (!is_web_url(url)) co_return std::unexpected(std::string("chỉ mở link http(s)"));
  // xdg-open takes the URL as one argument of its vector: nothing is parsed by a shell.
  auto child = platform::start_process("xdg-open", {url});
  if (!child) co_return std::unexpected(child.error());
  // An empty result after 24 h means the opener still runs, which counts as success.
  auto exit = co_await platform::wait_exit(*child, std::chrono::hours(24));
  if (!exit) co_return std::unexpected(exit.error());
  if (!*exit) co_return std::expected<void, std::string>{};  // still running after a day: left to itself
  int code = **exit;
  if (code != 0) {
    // A code with the top bit set prints in hex (-1 gives "exit code: 0xffffffff"); any other code
    // prints in decimal.
    auto bits = static_cast<std::uint32_t>(code);
    char text[32];
    if (bits & 0x80000000u)
      std::snprintf(text, sizeof text, "exit code: 0x%x", bits);
    else
      std::snprintf(text, sizeof text, "exit code: %d", code);
    co_return std::unexpected(std::string(text));
  }
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> open_main_window(shell::Shell& shell, const AppLaunch& launch,
                                                  const bridge::BridgeStatus& snapshot) {
  auto url = main_window_url(launch, snapshot);
  if (!url) return std::unexpected(url.error());
  shell::WindowOptions options;
  options.label = std::string(kMainWindow);
  options.url = *url;
  options.title = "Zorvadex " + std::string(kAppVersion);
  options.width = 1440;
  options.height = 900;
  options.min_width = 960;
  options.min_height = 600;
  options.browser_args = std::string(kBrowserArgs);
  options.init_script = desktop_init_script(launch.origin, desktop_info(snapshot));
  // The origin and the runtime are copied, so the handler does not depend on `launch` staying
  // alive.
  options.on_new_window = [origin = launch.origin, runtime = shell.runtime()](const std::string& requested) {
    if (auto link = link_to_open(origin, requested)) spawn(runtime, open_link_task(*link), boost::asio::detached);
  };
  return shell.create_window(options);
}

}  // namespace zx::app
