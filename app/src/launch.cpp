/*
 * Turns the environment, read through a replaceable EnvReader, into the launch values and the
 * bridge configuration. read_app_launch yields the app URL, its origin and the bench flag, and
 * make_bridge_config uses that result. It also looks up the computer name and resolves resource
 * files against an optional folder. Values that must be text are dropped when they are not valid
 * UTF-8, while path overrides are taken byte for byte.
 */
#include "app/src/launch.hpp"

#include "app/src/context.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zx::app {

// Copies the value out of getenv so the caller owns it; the bytes are not checked for UTF-8 here.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// A variable that is set and valid Unicode; anything else counts as unset.
std::optional<std::string> unicode_env(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Without a resource folder there is no path; otherwise the joined path is kept unless the status
// lookup reports an error.
std::optional<std::filesystem::path> resource_file(const std::optional<std::filesystem::path>& resources,
                                                   const std::string& relative) {
  if (!resources) return std::nullopt;
  auto joined = *resources / relative;
  std::error_code ec;
  (void)std::filesystem::status(joined, ec);
  if (ec) return std::nullopt;
  return joined;
}

}  // namespace

std::string web_origin_of(std::string_view app_url) {
  auto sep = app_url.find("://");
  if (sep == std::string_view::npos) return "https://";  // no scheme, no authority: matches no page
  auto scheme = app_url.substr(0, sep);
  auto rest = app_url.substr(sep + 3);
  if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  auto authority = rest.substr(0, rest.find('/'));
  return std::string(scheme) + "://" + std::string(authority);
}

AppLaunch read_app_launch(const EnvReader& env) {
  AppLaunch launch;
  // An unset or non-UTF-8 URL falls back to the dashboard origin, so the origin below always comes
  // from some URL.
  launch.app_url = unicode_env(env, "ZORVADEX_APP_URL").value_or(std::string(kDashboardOrigin));
  launch.origin = web_origin_of(launch.app_url);
  launch.bench = unicode_env(env, "ZORVADEX_BENCH");
  return launch;
}

// A source that is unset or not valid UTF-8 passes to the next one, so a bad COMPUTERNAME still
// lets HOSTNAME or the file answer.
std::string computer_name(const EnvReader& env, const std::filesystem::path& hostname_file) {
  auto source = unicode_env(env, "COMPUTERNAME");
  if (!source) source = unicode_env(env, "HOSTNAME");
  if (!source) {
    std::ifstream file(hostname_file, std::ios::binary);
    if (file) {
      std::ostringstream content;
      content << file.rdbuf();
      if (is_valid_utf8(content.str())) source = content.str();
    }
  }
  if (!source) return "Máy tính";
  auto name = std::string(utf8_prefix(trim_ws(*source), 80));
  // A name that is only whitespace trims to empty and also gets the default.
  return name.empty() ? "Máy tính" : name;
}

bridge::BridgeConfig make_bridge_config(const AppLaunch& launch, const std::filesystem::path& data_dir,
                                        const std::optional<std::filesystem::path>& resources,
                                        const EnvReader& env) {
  bridge::BridgeConfig config;
  config.data_dir = data_dir;
  config.allowed_origins = {std::string(kDashboardOrigin)};
  // The dashboard origin is always first, and the launch origin is added only when it differs, so
  // no origin is listed twice.
  if (launch.origin != kDashboardOrigin) config.allowed_origins.push_back(launch.origin);
  config.name = computer_name(env);
  config.version = std::string(kAppVersion);
  config.adb_server = {boost::asio::ip::make_address_v4("127.0.0.1"), 5037};
  config.manage_adb_server = true;
  // Overrides are taken as raw paths: not trimmed, not checked for existence.
  if (auto adb = env("ZORVADEX_ADB"))
    config.adb_path = std::filesystem::path(*adb);
  else
    config.adb_path = resource_file(resources, std::string("resources/platform-tools/") + platform::kAdbExecutable);
  // Unlike adb and the agent APK, the scrcpy jar has no environment override.
  config.scrcpy_jar = resource_file(resources, "resources/scrcpy-server.jar");
  if (auto apk = env("ZORVADEX_BRVAGENT_APK"))
    config.agent_apk = std::filesystem::path(*apk);
  else
    config.agent_apk = resource_file(resources, "resources/brvagent.apk");
  config.refresh_period = std::chrono::seconds(3);
  config.bench = launch.bench.has_value();
  // The bench log variable is read only in bench mode and is ignored otherwise.
  if (config.bench)
    if (auto log = env("ZORVADEX_BENCH_LOG")) config.bench_log = std::filesystem::path(*log);
  config.tls = kLocalTls;
  return config;
}

}  // namespace zx::app
