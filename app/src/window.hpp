// The main window and what the dashboard page is promised: the window's address, the
// frozen desktop description given to pages of the dashboard's origin, the refusal of
// new windows, and opening outside links in the system browser.
#pragma once

#include "app/src/launch.hpp"
#include "bridge/src/status.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <functional>
#include <string>

namespace zx::app {

inline constexpr std::string_view kMainWindow = "main";

// The window's address: the bench page of the local stream server in bench mode (when
// it listens), else the app URL. Fails with the URL parser's text.
std::expected<std::string, std::string> main_window_url(const AppLaunch& launch, const bridge::BridgeStatus& snapshot);

// `DesktopInfo`: what a dashboard page learns about this desktop.
boost::json::object desktop_info(const bridge::BridgeStatus& snapshot);

// The script run in the main frame of every page before its own scripts.
std::string desktop_init_script(const std::string& origin, const boost::json::object& info);

// What to do with a page's request for a new window: nothing, or open `url` in the
// system browser. The request itself is always denied.
std::optional<std::string> link_to_open(const std::string& origin, const std::string& url);

// Opens an http(s) URL in the system browser and waits until the opener ends.
boost::asio::awaitable<std::expected<void, std::string>> open_in_browser(std::string url);

// Builds the window "main" from the launch values and the bridge snapshot.
std::expected<void, std::string> open_main_window(shell::Shell& shell, const AppLaunch& launch,
                                                  const bridge::BridgeStatus& snapshot);

}  // namespace zx::app
