// The web-view shell: one window per label showing a web page, the page's calls of
// native commands, managed states, dialogs, and an asynchronous run time for the
// application's tasks. The part here knows no toolkit; a `Backend` (WebKitGTK, or the
// in-process test backend) supplies the event loop, the windows and the dialogs.
//
// Threads: the event loop runs on the thread that calls `Shell::run` (the main thread);
// page calls, new-window requests and dialog outcomes arrive there. The run time is an
// io_context on a few threads of its own, started when the shell is built; blocking
// work goes to zx::blocking_pool().
#pragma once

#include "shell/authority.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

namespace zx::shell {

// ---- Page calls ----------------------------------------------------------------------

struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Request headers of a raw-body call; names compare without regard to case.
using Headers = std::map<std::string, std::string, HeaderNameLess>;

struct RawBody {
  std::vector<std::uint8_t> bytes;
  Headers headers;
};

// The arguments of a call: a JSON object, or raw bytes with headers.
using InvokeArgs = std::variant<boost::json::object, RawBody>;

struct AnswerError {
  std::string text;
};
using Bytes = std::vector<std::uint8_t>;
// What goes back to the page: a JSON value, raw bytes, or a failure text (the page's
// call is rejected with that text).
using Answer = std::variant<boost::json::value, Bytes, AnswerError>;

// The one-time answer channel of a call. The first answer goes to the page; later ones
// are dropped. A responder dropped without an answer fails the call, so a page never
// waits forever on a lost call. Thread-safe.
class Responder {
 public:
  explicit Responder(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void json(boost::json::value value) { answer(std::move(value)); }
  void bytes(Bytes bytes) { answer(std::move(bytes)); }
  void error(std::string text) { answer(AnswerError{std::move(text)}); }
  void answer(Answer answer);

 private:
  std::mutex deliver_lock_;
  std::function<void(Answer)> deliver_;  // emptied by the first answer
};

struct InvokeCall {
  std::string command;
  InvokeArgs args;
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  std::shared_ptr<Responder> responder;
};

// ---- Windows and dialogs ---------------------------------------------------------------

struct WindowOptions {
  std::string label;
  std::string url;  // loaded as an external URL
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;      // smallest inner size; 0 = none
  std::string browser_args;               // extra engine arguments, where the engine takes any
  std::string init_script;                // main frame only, before the page's scripts, every load
  // Asked whenever the page wants a new window; the request is always denied.
  std::function<void(const std::string& url)> on_new_window;
};

struct DialogFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string title;
  std::string file_name;  // proposed name; empty = none
  std::vector<DialogFilter> filters;
};

struct FolderDialogOptions {
  std::string title;
};

// Outcome of a dialog: cancelled (nothing), a chosen path, or the dialog's failure text
// when its result is not a file-system path.
struct DialogOutcome {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> error;
};
using DialogCallback = std::function<void(DialogOutcome)>;

// ---- The record the shell is built from ------------------------------------------------

struct ShellConfig {
  std::string identifier;  // names the application data folder
  std::optional<std::string> product_name;
};

struct PackageIdentity {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One image of the application's icon, PNG-encoded, as the icon group holds it.
struct IconImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> png;
};

struct ShellContext {
  ShellConfig config;
  PackageIdentity package;
  // Every window's icon: the images of the icon group, smallest first; empty = none.
  std::vector<IconImage> default_window_icon;
  CommandAuthority authority;
  boost::json::object plugins;  // plug-in name -> its settings
};

// ---- Backends ------------------------------------------------------------------------

// The only hosts a local certificate is trusted for: the program's own listeners.
inline constexpr std::array<std::string_view, 2> kLocalCertificateHosts{"127.0.0.1", "localhost"};

// A call as the backend received it from a page, before any check. `reply` may be
// called from any thread, at most once.
struct PageCall {
  std::string command;
  InvokeArgs args;
  std::string window;
  std::string webview;
  PageOrigin origin;
  std::function<void(Answer)> reply;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Prepares the toolkit; the shell calls it once, on the main thread, before anything else.
  virtual std::expected<void, std::string> init() = 0;
  // Where page calls go (set by the shell before `init`); called on the event-loop thread.
  std::function<void(PageCall)> on_call;

  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  // The icon of every window created afterwards; images the toolkit cannot read are
  // skipped. Event-loop thread only.
  virtual void set_default_icon(const std::vector<IconImage>& images) = 0;
  // Trusts the self-signed certificate `pem` for the hosts of kLocalCertificateHosts
  // only, in every web view; fails when the certificate cannot be read. Event-loop
  // thread only.
  virtual std::expected<void, std::string> allow_local_certificate(const std::string& pem) = 0;
  // Runs the event loop until `quit` or until the last window has closed.
  virtual void run_loop() = 0;
  // Thread-safe.
  virtual void quit() = 0;
  // Runs `work` on the event-loop thread; thread-safe.
  virtual void post(std::function<void()> work) = 0;
  // Event-loop thread only.
  virtual void eval(const std::string& window, const std::string& script) = 0;
  // The address of the page a window shows now; nothing when there is no such window.
  // Event-loop thread only.
  virtual std::optional<std::string> url(const std::string& window) = 0;
  virtual void save_dialog(const SaveDialogOptions& options, DialogCallback done) = 0;
  virtual void folder_dialog(const FolderDialogOptions& options, DialogCallback done) = 0;
};

// ---- The shell -------------------------------------------------------------------------

enum class RunEvent { ready, exit_requested, exit };

class Shell;
using InvokeHandler = std::function<bool(Shell&, InvokeCall)>;
using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent)>;

struct ShellOptions {
  InvokeHandler invoke;
  SetupHook setup;
  int runtime_threads = 2;
};

class Shell {
 public:
  // Builds the shell: starts the run time, prepares the backend, runs the set-up hook.
  // A set-up error is the build's error.
  static std::expected<std::unique_ptr<Shell>, std::string> build(ShellContext context,
                                                                  std::unique_ptr<Backend> backend,
                                                                  ShellOptions options);
  ~Shell();

  // Hands the calling thread to the event loop; delivers `ready`, then `exit_requested`
  // when the last window closes, and `exit` after the loop has ended. Returns after
  // `exit` has been handled (unless the handler ends the process).
  void run(const RunEventHandler& on_event);

  // ---- what the application reaches through the shell
  const ShellContext& context() const { return context_; }
  Backend& backend() { return *backend_; }
  boost::asio::any_io_executor runtime() { return runtime_.get_executor(); }

  // Runs `task` on the run time, on a strand of its own (the operations it races against
  // each other must not complete on two threads at once), and blocks the calling thread
  // until it ends.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime_), std::move(task), boost::asio::use_future).get();
  }

  // Managed states, registered once per key and shared with every call that names them.
  template <typename T>
  void manage(const std::string& key, std::shared_ptr<T> state) {
    std::lock_guard lock(states_lock_);
    states_.insert_or_assign(key, ManagedState{std::type_index(typeid(T)), std::move(state)});
  }
  // Null when no state of that type is registered under the key.
  template <typename T>
  std::shared_ptr<T> state(const std::string& key) const {
    std::lock_guard lock(states_lock_);
    auto found = states_.find(key);
    if (found == states_.end() || found->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(found->second.value);
  }

  std::expected<void, std::string> create_window(const WindowOptions& options);
  // Pages may reach the program's own TLS listeners on 127.0.0.1 and localhost, which
  // present this self-signed certificate. Main thread, before the windows that need it.
  std::expected<void, std::string> allow_local_certificate(const std::string& pem) {
    return backend_->allow_local_certificate(pem);
  }
  // Evaluates script in a window's page; thread-safe (runs on the event loop).
  void eval(const std::string& window, std::string script);
  // Shows a dialog on the event loop; `done` runs on the event loop.
  void save_dialog(SaveDialogOptions options, DialogCallback done);
  void folder_dialog(FolderDialogOptions options, DialogCallback done);
  // Ends the event loop; thread-safe.
  void request_exit() { backend_->quit(); }

  // The user's application data folder for this program: the roaming data folder
  // joined with the configured identifier.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The folder that holds the executable; resource files are resolved against it.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

 private:
  Shell(ShellContext context, std::unique_ptr<Backend> backend, ShellOptions options);
  void deliver(PageCall call);

  struct ManagedState {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  ShellContext context_;
  std::unique_ptr<Backend> backend_;
  ShellOptions options_;
  boost::asio::io_context runtime_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> runtime_work_;
  std::vector<std::thread> runtime_threads_;
  mutable std::mutex states_lock_;
  std::map<std::string, ManagedState> states_;
};

// The text a page gets for a command that no handler takes on.
std::string command_not_found_text(std::string_view command);
// The text for a call that names a state the shell does not hold.
std::string missing_state_text(std::string_view command, std::string_view key);

}  // namespace zx::shell
