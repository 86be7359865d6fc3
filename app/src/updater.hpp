// The updater task: checks the endpoint a little after start and then every four hours
// or when the page asks, downloads and checks an offered update, counts down to its
// install, writes the installer, and starts it after the bridge's shut-down; should it
// not start, the bridge is started again as it was.
#pragma once

#include "app/src/update_status.hpp"
#include "bridge/src/service.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace zx::app {

// The plug-in's settings as the shell's context holds them.
shell::UpdaterPluginSettings updater_plugin_settings(const shell::Shell& shell);

// Downloaded (true), nothing on offer (false), or the failure text. A downloaded update
// is pending only once its signature and version have passed.
boost::asio::awaitable<std::expected<bool, std::string>> check_and_download_update(shell::Shell& shell,
                                                                                   std::shared_ptr<UpdaterShared> shared,
                                                                                   const std::string& origin,
                                                                                   const std::string& endpoint);

// Runs until the program ends; ends at once when updates are off.
boost::asio::awaitable<void> run_updater_task(shell::Shell& shell, std::shared_ptr<UpdaterShared> shared,
                                              std::string origin);

// Starts an installer that prepare_installer wrote; on success the process ends
// (through `UpdaterShared::end_process`). Gives the failure text otherwise.
std::expected<void, std::string> launch_update_installer(UpdaterShared& shared, const std::filesystem::path& path,
                                                         const std::string& install_mode);

// Writes the checked installer and starts it; on success the process ends (through
// `UpdaterShared::end_process`). Gives the failure text otherwise.
std::expected<void, std::string> start_update_installer(shell::Shell& shell, UpdaterShared& shared,
                                                        const PendingUpdate& pending);

// At exit: installs the pending update when the page chose "later".
void install_deferred_update(shell::Shell& shell, UpdaterShared& shared);

}  // namespace zx::app
