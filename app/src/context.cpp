/*
 * Builds the shell context the application starts from: identity strings, the checked package
 * version, the command authority, the window icon and the updater's plug-in settings. The
 * authority pairs two tables. The permission table holds an allow and a deny permission for each
 * command under one app manifest, plus empty manifests for the stock modules. The grant table lets
 * each command be called from windows matching main. A fixed value that fails its check throws
 * std::logic_error from the build, so no partial context is returned.
 */
#include "app/src/context.hpp"

#include "app/src/icon.hpp"

#include <algorithm>
#include <stdexcept>

namespace zx::app {
namespace {

// Builds the prefix followed by the command, with each underscore turned into a hyphen: "allow-"
// and "bridge_net_scan" give "allow-bridge-net-scan".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

// A fixed value that does not hold is a broken build, not a run-time condition: it
// ends the context's build, and the program with it.
std::shared_ptr<const shell::UrlPattern> compile_fixed(std::string_view text) {
  auto pattern = shell::UrlPattern::compile(text);
  if (!pattern) throw std::logic_error("built-in URL pattern does not compile: " + std::string(text));
  return std::make_shared<const shell::UrlPattern>(std::move(*pattern));
}

}  // namespace

// Splits on each dot and checks each piece. "0.1.8" passes with three parts. "1.2" fails with two
// parts, "1..2.3" has an empty part, "01.2.3" has a leading zero, and "1.2.3." ends in an empty
// part; all three of those fail too.
bool is_semantic_version(std::string_view text) {
  int parts = 0;
  while (true) {
    auto end = text.find('.');
    auto part = text.substr(0, end);
    if (part.empty() || part.size() > 19 || (part.size() > 1 && part[0] == '0') ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    // The last piece has no dot after it, so the loop stops here before remove_prefix could be
    // given npos + 1, which would wrap to zero.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts == 3;
}

shell::PermissionTable build_permission_table() {
  shell::PermissionManifest app;
  for (auto command : kCommands) {
    auto id = permission_name("allow-", command);
    app.permissions.emplace(id, shell::CommandPermission{id, {std::string(command)}, {}});
  }
  for (auto command : kCommands) {
    auto id = permission_name("deny-", command);
    app.permissions.emplace(id, shell::CommandPermission{id, {}, {std::string(command)}});
  }
  shell::PermissionTable table;
  // Both sets sit in one manifest under the app's own key, next to the stock module names added
  // below.
  table.emplace("__app-acl__", std::move(app));
  // The shell's own modules and plug-ins exist, but nothing grants any of their commands.
  for (const char* stock : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
                            "core:tray", "core:webview", "core:window", "dialog", "updater"})
    table.emplace(stock, shell::PermissionManifest{});
  return table;
}

shell::CommandGrantTable build_grant_table() {
  shell::CommandGrantTable grants;
  const std::string dashboard_pattern = std::string(kDashboardOrigin) + "/*";
  for (auto command : kCommands) {
    // Each command gets two grants, both for windows matching main: one with no URL pattern, and
    // one for pages under the dashboard origin.
    shell::CommandGrant local{nullptr, {shell::GlobPattern("main")}, {}};
    // The pattern is compiled again for each command, and one that does not compile throws here.
    auto remote_pattern = compile_fixed(dashboard_pattern);
    shell::CommandGrant remote{remote_pattern, {shell::GlobPattern("main")}, {}};
    grants.allowed.emplace(std::string(command), std::vector<shell::CommandGrant>{std::move(local), std::move(remote)});
  }
  grants.app_manifest = true;
  return grants;
}

shell::ShellContext generate_shell_context() {
  shell::ShellContext context;
  context.config.identifier = std::string(kAppIdentifier);
  context.config.product_name = "Zorvadex";
  context.package.name = "Zorvadex";
  // The version is checked before it is stored, and a failure throws out of the whole build.
  if (!is_semantic_version(kAppVersion)) throw std::logic_error("package version is not a semantic version");
  context.package.version = std::string(kAppVersion);
  context.package.authors = "";
  // substr(8) drops the eight characters of the origin's scheme and slashes, leaving only the host
  // in the description.
  context.package.description = "Zorvadex Desktop: " + std::string(kDashboardOrigin.substr(8)) +
                                " + phones plugged into this computer.";
  context.package.package_name = "zorvadex-desktop";
  context.authority = shell::CommandAuthority(build_permission_table(), build_grant_table());
  // An icon file that does not parse gives an empty image list here, not an error.
  context.default_window_icon = read_icon_group(icon_group_file());
  boost::json::object updater;
  updater["pubkey"] = ZX_UPDATE_PUBKEY;
  updater["windows"] = boost::json::object{{"installMode", "passive"}};
  context.plugins["updater"] = std::move(updater);
  return context;
}

}  // namespace zx::app
