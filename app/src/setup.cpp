#include "app/src/setup.hpp"

#include "app/src/login.hpp"
#include "app/src/updater.hpp"
#include "app/src/window.hpp"
#include "common/task.hpp"
#include "bridge/src/status.hpp"

namespace zx::app {

std::expected<void, std::string> setup_desktop_app(AppLaunch launch, shell::Shell& shell,
                                                   const BridgeConfigHook& adjust) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto resources = shell.resource_dir();
  auto config = make_bridge_config(launch, *data_dir,
                                   resources ? std::optional<std::filesystem::path>(*resources) : std::nullopt);
  if (adjust) adjust(config);

  auto started = shell.block_on(bridge::start_bridge_service(std::move(config)));
  if (!started) return std::unexpected(started.error());
  auto handle = std::move(*started);

  // Before any window: the first page may already reach the local listeners.
  if (const auto& tls = handle->service->tls)
    if (auto allowed = shell.allow_local_certificate(bridge::certificate_pem(*tls)); !allowed)
      return std::unexpected(allowed.error());

  // The window is built from one snapshot taken right after the start.
  auto snapshot = bridge::bridge_status_snapshot(*handle->service);
  if (auto opened = open_main_window(shell, launch, snapshot); !opened) return std::unexpected(opened.error());

  shell.manage<bridge::BridgeHandle>("desk", std::move(handle));

  // Sign-in and updates.
  auto upd = create_updater_shared(shell.runtime(), launch.origin, *data_dir, launch.bench,
                                   shell.context().package.version);
  // Runs as long as the program; its handle is not needed.
  (void)spawn_task(shell.runtime(), run_updater_task(shell, upd, launch.origin));
  shell.manage<UpdaterShared>("upd", std::move(upd));
  shell.manage<LoginState>("login", std::make_shared<LoginState>(launch.origin));
  return {};
}

}  // namespace zx::app
