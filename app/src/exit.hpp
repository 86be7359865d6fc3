// The application's last act: when the event loop has ended, shut the bridge down
// (waiting at most 3 s) and end the process with status 0.
#pragma once

#include "bridge/src/service.hpp"
#include "shell/shell.hpp"

#include <chrono>

namespace zx::app {

// Runs the bridge's shut-down on the run time and waits for it at most `limit`; a
// shut-down still running then is abandoned.
void shutdown_bridge_with_timeout(shell::Shell& shell, std::shared_ptr<bridge::BridgeHandle> handle,
                                  std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

// Everything the exit does before the process ends.
void finish_app(shell::Shell& shell);

// The run-event handler: acts on the exit event only, and does not return from it.
void handle_app_exit(shell::Shell& shell, shell::RunEvent event);

}  // namespace zx::app
