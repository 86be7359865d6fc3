/*
 * Implements the toolkit-independent shell. `build` wires the backend's page calls to `deliver`,
 * prepares the backend and runs the set-up hook. `deliver` checks each call with the command
 * authority, then passes it to the application's invoke handler with a `Responder`. The
 * responder's answers are posted back to the event loop. The run time is an io_context kept alive
 * by a work guard on one or more threads until the shell is destroyed. Window, eval and dialog
 * requests are forwarded to the backend, with eval and the dialogs posted to its loop first.
 */
#include "shell/shell.hpp"

#include "common/platform.hpp"

#include <boost/asio/post.hpp>

#include <cctype>
#include <chrono>

namespace zx::shell {

// Compares byte by byte after `tolower`, going through `unsigned char` so bytes above 127 are
// valid arguments. Thus "Content-Type" and "content-type" are each not less than the other and
// count as one key.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

Responder::~Responder() {
  // A responder released without any answer still settles the page's call, with a failure text.
  if (deliver_) deliver_(AnswerError{"the command ended without an answer"});
}

void Responder::answer(Answer answer) {
  std::function<void(Answer)> deliver;
  {
    std::lock_guard lock(deliver_lock_);
    // Swapping under the lock lets exactly one answer take the delivery function; every later
    // answer finds it empty and is dropped. Delivery then runs outside the lock.
    deliver.swap(deliver_);
  }
  if (deliver) deliver(std::move(answer));
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) + "`";
}

Shell::Shell(ShellContext context, std::unique_ptr<Backend> backend, ShellOptions options)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      options_(std::move(options)) {
  // The work guard keeps `run` from returning while the queue is momentarily empty, so threads
  // stay available for tasks posted later.
  runtime_work_.emplace(runtime_.get_executor());
  // At least one thread is started, even when `runtime_threads` is zero or negative.
  for (int i = 0; i < std::max(1, options_.runtime_threads); ++i)
    runtime_threads_.emplace_back([this] { runtime_.run(); });
}

Shell::~Shell() {
  // Tasks that were cancelled get a moment to unwind, so their frames and the handlers
  // they left with tokens and queues are released; whatever still runs after that is
  // abandoned.
  runtime_work_.reset();
  // With the guard gone, `stopped()` turns true once no work remains; the wait is capped at 200 ×
  // 10 ms, about two seconds, before `stop` forces the threads out so `join` can return.
  for (int waited = 0; waited < 200 && !runtime_.stopped(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime_.stop();
  for (auto& thread : runtime_threads_) thread.join();
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(ShellContext context, std::unique_ptr<Backend> backend,
                                                                ShellOptions options) {
  std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(backend), std::move(options)));
  Shell* self = shell.get();
  // The handler is installed before `init`, as the backend expects, so no page call arrives
  // without a destination.
  self->backend_->on_call = [self](PageCall call) { self->deliver(std::move(call)); };
  if (auto ready = self->backend_->init(); !ready) return std::unexpected(ready.error());
  if (!self->context_.default_window_icon.empty()) self->backend_->set_default_icon(self->context_.default_window_icon);
  if (self->options_.setup)
    if (auto done = self->options_.setup(*self); !done) return std::unexpected(done.error());
  return shell;
}

void Shell::run(const RunEventHandler& on_event) {
  if (on_event) on_event(*this, RunEvent::ready);
  backend_->run_loop();
  if (on_event) {
    // Both exit events are delivered only after the loop has returned, back to back.
    on_event(*this, RunEvent::exit_requested);
    on_event(*this, RunEvent::exit);
  }
}

void Shell::deliver(PageCall call) {
  auto reply = std::move(call.reply);
  // A refused call is answered at once, before any handler sees it, with the authority's text.
  if (auto refused = context_.authority.check(call.command, call.window, call.webview, call.origin)) {
    reply(AnswerError{*refused});
    return;
  }
  // Answers travel back through the event loop, whatever thread the command ended on.
  auto responder = std::make_shared<Responder>([this, reply = std::move(reply)](Answer answer) mutable {
    backend_->post([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  });
  // The name is copied before `call.command` is moved into `invoke`, so the not-found text can
  // still name it.
  std::string command = call.command;
  InvokeCall invoke{std::move(call.command), std::move(call.args), std::move(call.window), std::move(call.webview),
                    responder};
  // A missing invoke handler counts as "not taken", and so does one returning false; either gets
  // the not-found answer.
  bool taken = options_.invoke && options_.invoke(*this, std::move(invoke));
  if (!taken) responder->error(command_not_found_text(command));
}

std::expected<void, std::string> Shell::create_window(const WindowOptions& options) {
  return backend_->create_window(options);
}

void Shell::eval(const std::string& window, std::string script) {
  // Posting makes `eval` callable from any thread; the window label and script are copied into the
  // task.
  backend_->post([this, window, script = std::move(script)] { backend_->eval(window, script); });
}

void Shell::save_dialog(SaveDialogOptions options, DialogCallback done) {
  backend_->post([this, options = std::move(options), done = std::move(done)]() mutable {
    backend_->save_dialog(options, std::move(done));
  });
}

void Shell::folder_dialog(FolderDialogOptions options, DialogCallback done) {
  backend_->post([this, options = std::move(options), done = std::move(done)]() mutable {
    backend_->folder_dialog(options, std::move(done));
  });
}

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const {
  auto roaming = platform::roaming_data_folder();
  if (!roaming) return std::unexpected(roaming.error());
  // The configured identifier names a folder inside the roaming data folder; a roaming lookup
  // failure is passed through unchanged.
  return *roaming / context_.config.identifier;
}

std::expected<std::filesystem::path, std::string> Shell::resource_dir() const {
  auto folder = platform::executable_folder();
  // The platform's own error is replaced by a fixed text.
  if (!folder) return std::unexpected(std::string("unable to resolve the resource directory"));
  return *folder;
}

}  // namespace zx::shell
