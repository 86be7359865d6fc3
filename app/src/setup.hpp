// The set-up hook: from launch values to a running application (bridge started, main
// window open, managed states registered).
#pragma once

#include "app/src/launch.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <string>

namespace zx::app {

// Timings and configuration changes that tests apply to the bridge before it starts;
// the program passes none.
using BridgeConfigHook = std::function<void(bridge::BridgeConfig&)>;

std::expected<void, std::string> setup_desktop_app(AppLaunch launch, shell::Shell& shell,
                                                   const BridgeConfigHook& adjust = {});

}  // namespace zx::app
