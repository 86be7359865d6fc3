// The invoke handler: the page's 22 commands, the state each needs, how its arguments
// are read and whether it runs inside the handler or as a task of the run time.
#pragma once

#include "shell/shell.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::app {

// Takes the call on (true) or leaves it to the shell's not-found answer (false).
bool handle_ipc_invoke(shell::Shell& shell, shell::InvokeCall call);

// Every name of the command table, in table order; commands whose subsystem is not
// built yet included.
std::vector<std::string_view> command_names();

// ---- argument decoding, with the shell's wording

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// The JSON object of a call; a raw body has no keys.
const boost::json::object& json_args(const shell::InvokeArgs& args);

// A required string: missing, null and other types are refused.
std::expected<std::string, std::string> arg_string(const shell::InvokeArgs& args, std::string_view command,
                                                   std::string_view key);
// An optional number: missing and null give none; any other non-number is refused.
std::expected<std::optional<double>, std::string> arg_optional_number(const shell::InvokeArgs& args,
                                                                      std::string_view command, std::string_view key);

}  // namespace zx::app
