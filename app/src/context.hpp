// The record the shell is built from: identity, configuration and the command
// permissions that let the dashboard page call the application's commands.
#pragma once

#include "shell/shell.hpp"

#include <array>
#include <string_view>

namespace zx::app {

// The dashboard's built-in origin: where the window goes by default, the first allowed
// origin of the bridge, and the only origin whose pages may call the commands.
inline constexpr std::string_view kDashboardOrigin = "https://app.zorvadex.io";
inline constexpr std::string_view kAppIdentifier = "io.zorvadex.desktop";
inline constexpr std::string_view kAppVersion = "0.1.8";

// The application's commands, in byte order of their names.
inline constexpr std::array<std::string_view, 22> kCommands = {
    "bridge_adb",           "bridge_media_add",      "bridge_media_list",          "bridge_media_remove",
    "bridge_net_cancel",    "bridge_net_forget",     "bridge_net_ranges",          "bridge_net_scan",
    "bridge_net_status",    "bridge_net_tcpip",      "bridge_pair",                "bridge_push",
    "bridge_screencap",     "bridge_status",         "bridge_unpair",              "desktop_google_login",
    "desktop_google_login_cancel", "desktop_save_file", "desktop_update_check",    "desktop_update_install",
    "desktop_update_later", "desktop_update_status"};

// major.minor.patch, each a decimal number without leading zeros, nothing more. The
// package version must be one, or the context is not built (and the program exits 101).
bool is_semantic_version(std::string_view text);

shell::PermissionTable build_permission_table();
shell::CommandGrantTable build_grant_table();
shell::ShellContext generate_shell_context();

}  // namespace zx::app
