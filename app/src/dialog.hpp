// Waiting for a dialog of the shell from a command's task. The shell shows the dialog
// on its event loop and calls back once; a callback dropped without calling means the
// dialog went away without an answer.
#pragma once

#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

namespace zx::app {

// `show` gets the callback to hand to the shell. Nothing when the dialog never answered.
boost::asio::awaitable<std::optional<shell::DialogOutcome>> await_dialog(
    std::function<void(shell::DialogCallback)> show);

}  // namespace zx::app
