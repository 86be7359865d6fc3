// What the program learns at start-up before the shell exists: the app URL and the web
// origin taken from it, bench mode, the computer's name, and the bridge configuration.
#pragma once

#include "bridge/src/service.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zx::app {

struct AppLaunch {
  std::string origin;
  std::string app_url;
  std::optional<std::string> bench;
};

// Whether the bridge's local listeners speak TLS. WebKitGTK refuses ws:// and http://
// requests from the https dashboard to 127.0.0.1 and localhost, so on Linux they carry
// the bridge's fresh self-signed certificate, which the window trusts for those two
// hosts only. WebView2 reaches them in plain text.
#ifdef _WIN32
inline constexpr bool kLocalTls = false;
#else
inline constexpr bool kLocalTls = true;
#endif

// How the program reads its environment; tests give their own.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The process environment, raw bytes.
std::optional<std::string> process_env(const char* name);

// The web origin of an app URL, taken textually: the scheme up to the first "://",
// then the authority up to the next '/' (or the next "://").
std::string web_origin_of(std::string_view app_url);

AppLaunch read_app_launch(const EnvReader& env = process_env);

// The computer's display name (COMPUTERNAME, HOSTNAME, /etc/hostname; at most 80
// characters; "Máy tính" when none gives one).
std::string computer_name(const EnvReader& env = process_env,
                          const std::filesystem::path& hostname_file = "/etc/hostname");

// The bridge configuration of a normal start. `resources` is the folder resource files
// are resolved against (absent when it cannot be resolved).
bridge::BridgeConfig make_bridge_config(const AppLaunch& launch, const std::filesystem::path& data_dir,
                                        const std::optional<std::filesystem::path>& resources,
                                        const EnvReader& env = process_env);

}  // namespace zx::app
