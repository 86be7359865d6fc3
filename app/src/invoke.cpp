/*
 * Dispatches the page's calls, by command name, to the bodies in a fixed table. handle_ipc_invoke
 * finds the entry, then either runs its inline body and answers at once, or starts its task body
 * on the shell's run time and answers from the completion. In the task case, an exception becomes
 * an error text. Each body fetches the shell state it needs by name, decodes its arguments, calls
 * or awaits the command's function, and turns the result into an Answer, mostly through to_answer.
 * command_names exposes the table's names in table order.
 */
#include "app/src/invoke.hpp"

#include "app/src/device_commands.hpp"
#include "app/src/login.hpp"
#include "app/src/media_commands.hpp"
#include "app/src/net_commands.hpp"
#include "app/src/pairing_commands.hpp"
#include "app/src/push_command.hpp"
#include "app/src/save_file.hpp"
#include "app/src/update_commands.hpp"
#include "bridge/src/service.hpp"
#include "common/json.hpp"
#include "common/task.hpp"

#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using shell::Answer;
using shell::AnswerError;
using shell::InvokeArgs;

// Inline bodies run on the event-loop thread and must not wait on anything slow; task
// bodies run on the run time. Both look their states up first, then decode their
// arguments, and only then run.
using InlineBody = Answer (*)(shell::Shell&, const std::string& command, const InvokeArgs& args);
using TaskBody = asio::awaitable<Answer> (*)(shell::Shell&, std::string command, InvokeArgs args);

// One row of the dispatch table. Only one body is used, and the inline one wins when both are set.
struct CommandEntry {
  std::string_view name;
  // Both null while the command's subsystem is not part of this build: the call is not
  // taken on, so the page gets the shell's not-found failure rather than a made-up answer.
  InlineBody inline_body = nullptr;
  TaskBody task_body = nullptr;
};

// A success becomes a JSON value built from the result, and a failure becomes an AnswerError
// carrying its text.
template <typename T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return AnswerError{std::move(result.error())};
  return json::value(std::move(*result));
}

// For string results, overload rules pick this non-template version, which puts the text into the
// value explicitly as a JSON string.
Answer to_answer(std::expected<std::string, std::string> result) {
  if (!result) return AnswerError{std::move(result.error())};
  return json::value(json::string(std::move(*result)));
}

// Looks up the bridge state stored under "desk". When it is absent, the error is the shell's
// missing-state text for this command.
std::expected<std::shared_ptr<bridge::BridgeHandle>, std::string> desk_state(shell::Shell& shell,
                                                                             std::string_view command) {
  auto desk = shell.state<bridge::BridgeHandle>("desk");
  if (!desk) return std::unexpected(shell::missing_state_text(command, "desk"));
  return desk;
}

// ---- bodies, in table order

asio::awaitable<Answer> run_bridge_pair(shell::Shell& shell, std::string command, InvokeArgs args) {
  // State is checked before arguments, so a call made without the bridge reports the missing state
  // even when its arguments are also wrong.
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  // Arguments are read in order, and the first one that is missing or mistyped ends the call;
  // later ones are not looked at.
  auto token = arg_string(args, command, "token");
  if (!token) co_return AnswerError{std::move(token.error())};
  auto join_url = arg_string(args, command, "joinUrl");
  if (!join_url) co_return AnswerError{std::move(join_url.error())};
  auto paired = co_await bridge_pair(*desk, std::move(*token), std::move(*join_url));
  co_return to_answer(std::move(paired));
}

asio::awaitable<Answer> run_bridge_unpair(shell::Shell& shell, std::string command, InvokeArgs) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  // Takes no arguments, so whatever the page sent is ignored.
  auto unpaired = co_await bridge_unpair(*desk);
  co_return to_answer(std::move(unpaired));
}

asio::awaitable<Answer> run_bridge_adb(shell::Shell& shell, std::string command, InvokeArgs args) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  auto serial = arg_string(args, command, "serial");
  if (!serial) co_return AnswerError{std::move(serial.error())};
  auto line = arg_string(args, command, "command");
  if (!line) co_return AnswerError{std::move(line.error())};
  // A missing or null timeout gives none, which adb_job_limit turns into 30 s. Any other
  // non-number refuses the call.
  auto timeout = arg_optional_number(args, command, "timeout");
  if (!timeout) co_return AnswerError{std::move(timeout.error())};
  auto service = (*desk)->service;
  auto output = co_await bridge_adb(service, std::move(*serial), std::move(*line), *timeout);
  co_return to_answer(std::move(output));
}

asio::awaitable<Answer> run_bridge_screencap(shell::Shell& shell, std::string command, InvokeArgs args) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  auto serial = arg_string(args, command, "serial");
  if (!serial) co_return AnswerError{std::move(serial.error())};
  auto service = (*desk)->service;
  auto image = co_await bridge_screencap(service, std::move(*serial));
  if (!image) co_return AnswerError{std::move(image.error())};
  // The image bytes go into the Answer as they are, not through to_answer.
  co_return std::move(*image);
}

asio::awaitable<Answer> run_bridge_push(shell::Shell& shell, std::string command, InvokeArgs args) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  auto service = (*desk)->service;
  // The arguments are passed on undecoded, and no key is checked here.
  auto pushed = co_await bridge_push(service, std::move(args));
  co_return to_answer(std::move(pushed));
}

// Needs no shell state, so it goes straight to its arguments.
asio::awaitable<Answer> run_desktop_save_file(shell::Shell& shell, std::string command, InvokeArgs args) {
  auto name = arg_string(args, command, "name");
  if (!name) co_return AnswerError{std::move(name.error())};
  auto contents = arg_string(args, command, "contents");
  if (!contents) co_return AnswerError{std::move(contents.error())};
  auto saved = co_await desktop_save_file(shell, std::move(*name), std::move(*contents));
  co_return to_answer(std::move(saved));
}

asio::awaitable<Answer> run_bridge_media_add(shell::Shell& shell, std::string command, InvokeArgs) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  auto service = (*desk)->service;
  auto added = co_await bridge_media_add(shell, std::move(service));
  co_return to_answer(std::move(added));
}

asio::awaitable<Answer> run_bridge_media_remove(shell::Shell& shell, std::string command, InvokeArgs args) {
  auto desk = desk_state(shell, command);
  if (!desk) co_return AnswerError{std::move(desk.error())};
  auto key = arg_string(args, command, "key");
  if (!key) co_return AnswerError{std::move(key.error())};
  auto service = (*desk)->service;
  auto removed = co_await bridge_media_remove(std::move(service), std::move(*key));
  co_return to_answer(std::move(removed));
}

// An inline body: it answers on the event-loop thread from the service as it stands, with no
// await.
Answer run_bridge_media_list(shell::Shell& shell, const std::string& command, const InvokeArgs&) {
  auto desk = desk_state(shell, command);
  if (!desk) return AnswerError{std::move(desk.error())};
  return bridge_media_list(*(*desk)->service);
}

Answer run_bridge_status(shell::Shell& shell, const std::string& command, const InvokeArgs&) {
  auto desk = desk_state(shell, command);
  if (!desk) return AnswerError{std::move(desk.error())};
  return bridge_status(*(*desk)->service);
}

// ---- sign-in and updates

asio::awaitable<Answer> run_desktop_google_login(shell::Shell& shell, std::string command, InvokeArgs) {
  // Sign-in needs only the "login" state, not the bridge.
  auto login = shell.state<LoginState>("login");
  if (!login) co_return AnswerError{shell::missing_state_text(command, "login")};
  auto code = co_await run_google_login(*login);
  co_return to_answer(std::move(code));
}

Answer run_desktop_google_login_cancel(shell::Shell& shell, const std::string& command, const InvokeArgs&) {
  auto login = shell.state<LoginState>("login");
  if (!login) return AnswerError{shell::missing_state_text(command, "login")};
  cancel_google_login(*login);
  // Once the state is found, the answer is JSON null in every case.
  return json::value(nullptr);
}

// Which is a template parameter, so each update command gets its own function with the InlineBody
// signature for its table row.
template <UpdateCommand Which>
Answer run_update_command(shell::Shell& shell, const std::string& command, const InvokeArgs&) {
  auto upd = shell.state<UpdaterShared>("upd");
  if (!upd) return AnswerError{shell::missing_state_text(command, "upd")};
  // Whatever update_command returns is wrapped in a JSON value. Once the state is found, these
  // commands do not answer with an AnswerError.
  return json::value(update_command(*upd, Which));
}

// The page's commands. Dispatch compares names byte for byte.
const std::array<CommandEntry, 22> kCommandTable = {{
    {"bridge_pair", nullptr, run_bridge_pair},
    {"bridge_unpair", nullptr, run_bridge_unpair},
    {"bridge_adb", nullptr, run_bridge_adb},
    {"bridge_screencap", nullptr, run_bridge_screencap},
    {"bridge_push", nullptr, run_bridge_push},
    {"bridge_media_add", nullptr, run_bridge_media_add},
    {"desktop_save_file", nullptr, run_desktop_save_file},
    {"bridge_net_status", nullptr, run_net_command},
    {"bridge_net_ranges", nullptr, run_net_command},
    {"bridge_net_tcpip", nullptr, run_net_command},
    {"bridge_net_scan", nullptr, run_net_command},
    {"bridge_net_cancel", nullptr, run_net_command},
    {"bridge_net_forget", nullptr, run_net_command},
    {"desktop_google_login", nullptr, run_desktop_google_login},
    {"bridge_status", run_bridge_status, nullptr},
    {"bridge_media_list", run_bridge_media_list, nullptr},
    {"bridge_media_remove", nullptr, run_bridge_media_remove},
    {"desktop_google_login_cancel", run_desktop_google_login_cancel, nullptr},
    {"desktop_update_status", run_update_command<UpdateCommand::status>, nullptr},
    {"desktop_update_check", run_update_command<UpdateCommand::check>, nullptr},
    {"desktop_update_install", run_update_command<UpdateCommand::install>, nullptr},
    {"desktop_update_later", run_update_command<UpdateCommand::later>, nullptr},
}};

// Rethrows the stored exception to read its message: a std::exception gives what(), and anything
// else gives a fixed text.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the command failed";
  }
}

}  // namespace

bool handle_ipc_invoke(shell::Shell& shell, shell::InvokeCall call) {
  // A linear search over the table by exact name. A name not in the table returns false, leaving
  // the call to the shell.
  const auto entry = std::ranges::find(kCommandTable, std::string_view(call.command), &CommandEntry::name);
  if (entry == kCommandTable.end()) return false;
  if (entry->inline_body) {
    // Runs the body and answers before returning, on the caller's thread.
    call.responder->answer(entry->inline_body(shell, call.command, call.args));
    return true;
  }
  // Reached when the inline body is null. If the task body is null too, the call is not taken on.
  if (!entry->task_body) return false;
  // Not awaited and no handle kept: the task ends when its body has answered.
  auto responder = std::move(call.responder);
  zx::spawn(shell.runtime(), entry->task_body(shell, std::move(call.command), std::move(call.args)),
            [responder](std::exception_ptr error, Answer answer) {
              // An exception from the body becomes an error answer with its message, rather than
              // escaping the task.
              if (error) {
                responder->error(exception_text(error));
                return;
              }
              responder->answer(std::move(answer));
            });
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  // The names follow the table's order, which is not the byte order of kCommands.
  for (const auto& entry : kCommandTable) names.push_back(entry.name);
  return names;
}

}  // namespace zx::app
