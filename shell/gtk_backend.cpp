/*
 * Runs the shell's windows on GTK and WebKitGTK: each window is a heap WindowRecord, kept in
 * `windows_` by label, that owns a web view and a user content manager and is the user data of
 * every signal handler bound to them. A page call arrives through the script-message-with-reply
 * signal and is parked in `pending_` under a fresh id. It then goes to `on_call` with a reply
 * function that routes the answer through the PostQueue back to the event loop, where
 * `answer_call` settles it. `init` must succeed before windows or certificates, since both need
 * `context_`. Asynchronous scripts, snapshots and dialogs each put their callback in a heap job,
 * which the completion handler frees.
 */
#include "shell/gtk_backend.hpp"

#include "shell/gtk_ipc.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace zx::shell {
namespace gtk_detail {

// Work handed to the event loop from any thread. One idle source drains it; closing
// drops what is left, so nothing runs against a backend that is gone.
class PostQueue : public std::enable_shared_from_this<PostQueue> {
 public:
  // May be called from any thread. Returns false once `close` has run, and the work is then
  // dropped. The queue must be owned by a shared_ptr, because `drain` calls `shared_from_this`.
  bool push(std::function<void()> work) {
    std::lock_guard lock(work_lock_);
    if (closed_) return false;
    work_.push_back(std::move(work));
    // Only one idle source exists at a time, so many pushes between drains share it. The raw
    // `this` handed to GLib is valid only while the source is live, and `close` removes it.
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &PostQueue::drain, this, nullptr);
    return true;
  }

  // Event-loop thread.
  void close() {
    // Declared before the lock, so it is destroyed after the mutex is released: the dropped
    // closures' destructors run unlocked and may push without blocking on `work_lock_`.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(work_lock_);
    closed_ = true;
    // A removed source never fires, so `drain` is not entered again after close.
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    dropped.swap(work_);
  }

 private:
  // The shared_ptr taken here keeps the queue alive while items run, even if an item destroys the
  // backend that owns it.
  static gboolean drain(gpointer data) {
    auto self = static_cast<PostQueue*>(data)->shared_from_this();
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(self->work_lock_);
      // Reset before any item runs, so work pushed by an item schedules a new source instead of
      // waiting in a queue nobody drains.
      self->source_ = 0;
      work.swap(self->work_);
    }
    // Items swapped out but not yet run when the queue closes are destroyed with `work` on return,
    // never run.
    for (auto& item : work) {
      {
        std::lock_guard lock(self->work_lock_);
        if (self->closed_) break;  // an item closed the backend
      }
      item();
    }
    // One-shot source; `push` adds a fresh one when new work arrives.
    return G_SOURCE_REMOVE;
  }

  std::mutex work_lock_;  // guards the three below
  std::deque<std::function<void()>> work_;
  guint source_ = 0;
  bool closed_ = false;
};

// One per open window, owned through a unique_ptr in `windows_`. Its address is the user data of
// every signal handler below, so it must not move or be freed while those handlers stay connected.
struct WindowRecord {
  GtkBackend* backend = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Released in `window_destroyed`, or at once when the message handler cannot be registered.
  WebKitUserContentManager* content = nullptr;  // our reference
  // Counts WEBKIT_LOAD_FINISHED events; read by `loads_finished`.
  int loads_finished = 0;
};

// A page call waiting for its answer. Dropping it without an answer leaves the page's
// promise unsettled, which only happens when the page's window has gone.
struct PendingCall {
  // The label of the calling window; `window_destroyed` uses it to drop that window's calls.
  std::string window;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;  // where answer values are made
  // Takes its own references to the reply and the context and releases them in the destructor.
  // Copying is deleted so each reference is released exactly once.
  PendingCall(std::string window, WebKitScriptMessageReply* reply, JSCContext* context)
      : window(std::move(window)),
        reply(webkit_script_message_reply_ref(reply)),
        context(JSC_CONTEXT(g_object_ref(context))) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace gtk_detail

using gtk_detail::PendingCall;
using gtk_detail::PostQueue;
using gtk_detail::WindowRecord;

// Bridge from the plain signal callbacks in this file to the backend's `receive_call` and
// `window_destroyed`.
struct GtkBackendAccess {
  static void call(WindowRecord* record, JSCValue* message, WebKitScriptMessageReply* reply) {
    record->backend->receive_call(record, message, reply);
  }
  static void destroyed(WindowRecord* record) { record->backend->window_destroyed(record); }
};

namespace {

// Takes ownership of a GLib-allocated string, copies it and frees it; null yields an empty string.
std::string take_string(char* text) {
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

// Hands the requested URI, or an empty string when the action or request is missing, to the
// window's `on_new_window` handler, if one is set. A copy of the handler is called, so the
// function object survives a handler that closes the window.
void ask_new_window(WindowRecord* record, WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto handler = record->options.on_new_window;  // the handler may close the window
  if (handler) handler(uri ? uri : "");
}

// Handles WebKit's "create" signal for new web views.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  ask_new_window(static_cast<WindowRecord*>(data), action);
  return nullptr;  // no new web view: the request is denied and the page stays
}

// Other decision types return FALSE, which leaves navigation and response policy to WebKit's
// defaults.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // Ignored here, WebKit never gets as far as "create" for this request.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // The decision is settled before the handler runs, because the handler may destroy the window
  // and its view.
  webkit_policy_decision_ignore(decision);
  ask_new_window(static_cast<WindowRecord*>(data), action);
  return TRUE;
}

// Pages get no dialog command, so their script dialogs never reach the user.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Confirm dialogs are answered "cancel". Alerts and prompts fall through to the default case and
  // are handled without any change, so nothing is shown.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // a page cannot hold its window
      break;
    default:
      break;
  }
  // TRUE marks the dialog handled, so WebKit shows none of its own.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only finished loads are counted; started, redirected and committed events are ignored.
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<WindowRecord*>(data)->loads_finished;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The end of the web process is only logged. The window and its record stay, and nothing reloads
  // the page.
  auto* record = static_cast<WindowRecord*>(data);
  std::fprintf(stderr, "[zorvadex] web process of window %s ended (%s)\n", record->options.label.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

// Returns TRUE so the message counts as handled; the answer goes out later through the reply that
// `receive_call` keeps a reference to.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  GtkBackendAccess::call(static_cast<WindowRecord*>(data), message, reply);
  return TRUE;
}

// Runs when the top-level window is destroyed, whether by the user, `close_window` or the
// backend's destructor.
void on_window_destroy(GtkWidget*, gpointer data) { GtkBackendAccess::destroyed(static_cast<WindowRecord*>(data)); }

// With a null world the script runs in the page's own world; otherwise it runs in that named
// isolated world. Either way it is injected at document start, before the page's scripts.
void add_script(WebKitUserContentManager* content, const char* source, WebKitUserContentInjectedFrames frames,
                const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference, so ours is dropped.
  webkit_user_script_unref(script);
}

// ---- asynchronous jobs: each owns its callback until WebKit or GTK reports back

struct ScriptJob {
  std::function<void(GtkBackend::ScriptResult)> done;
};

// The unique_ptr owns the job from here, so it is freed on every return path. Only a string result
// counts as success: a function returning 42, for example, gives the error "the script returned no
// string".
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    job->done(std::unexpected(std::move(text)));
    return;
  }
  GtkBackend::ScriptResult out = jsc_value_is_string(value)
                                     ? GtkBackend::ScriptResult(take_string(jsc_value_to_string(value)))
                                     : std::unexpected(std::string("the script returned no string"));
  g_object_unref(value);
  job->done(std::move(out));
}

struct SnapshotJob {
  std::filesystem::path path;
  std::function<void(std::expected<void, std::string>)> done;
};

// The visible region is written to `job->path` as PNG. WebKit errors and cairo write errors both
// reach `done` as text, and the surface is freed before either outcome is reported.
void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string text = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
    job->done(std::unexpected(std::move(text)));
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    job->done(std::unexpected(std::string(cairo_status_to_string(status))));
    return;
  }
  job->done({});
}

struct DialogJob {
  DialogCallback done;
};

// A response other than accept, or an accept with no file, yields an empty outcome: no path and no
// error.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  DialogOutcome outcome;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        outcome.path = std::filesystem::path(path);
        g_free(path);
      } else {
        // A chosen file with no local path, such as a remote location, becomes an error carrying
        // its URI.
        outcome.error = "not a local file path: " + take_string(g_file_get_uri(file));
      }
      g_object_unref(file);
    }
  }
  // Moved out first, because disconnecting the handler runs the closure's destroy notify, which
  // deletes the job; after the next line `job` and `data` must not be touched.
  DialogCallback done = std::move(job->done);
  // One outcome per dialog, whatever else it emits.
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_dialog_response), data);
  // The dialog is still emitting; let go of it once the emission is over.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer object) -> gboolean {
        // Releases the reference that `gtk_file_chooser_native_new` returned, once the response
        // emission has finished.
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      dialog, nullptr);
  // Called last, after the dialog's clean-up is scheduled, so the callback may open another
  // dialog.
  if (done) done(std::move(outcome));
}

// The signal closure owns the DialogJob and deletes it through its destroy notify, either when the
// response handler disconnects or when the dialog is finalized.
void show_dialog(GtkFileChooserNative* dialog, DialogCallback done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new DialogJob{std::move(done)},
      [](gpointer data, GClosure*) { delete static_cast<DialogJob*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// ---- the backend ---------------------------------------------------------------------

GtkBackend::GtkBackend(GtkBackendOptions options)
    : options_(options), queue_(std::make_shared<PostQueue>()) {}

// The queue is closed first, so queued work and answers never run against a half-destroyed
// backend. Widgets are collected before any is destroyed, because each destroy runs
// `window_destroyed`, which erases from `windows_` during the loop.
GtkBackend::~GtkBackend() {
  queue_->close();
  std::vector<GtkWidget*> open;
  for (const auto& [label, record] : windows_) open.push_back(record->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
  windows_.clear();
  // Any calls still waiting release their references here without being answered.
  pending_.clear();
  if (context_) g_object_unref(context_);
}

// Fails when GTK cannot open a display, naming `DISPLAY` (empty when unset). The web context is
// created only once, so a later `init` keeps the existing context and its data store.
std::expected<void, std::string> GtkBackend::init() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected("cannot open display: " + std::string(display ? display : ""));
  }
  if (!context_) {
    if (options_.data_dir) {
      // The pages' cookies, storage and caches persist, as a browser profile would, so the
      // user stays signed in to the dashboard between runs.
      auto data = *options_.data_dir / "data";
      auto cache = *options_.data_dir / "cache";
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    } else {
      // Nothing of the pages (cookies, caches, storage) is kept on disk.
      context_ = webkit_web_context_new_ephemeral();
    }
  }
  return {};
}

// Requires a successful `init` and a label not already in use. A non-empty URL must pass
// `g_uri_is_valid`; an empty one leaves the view blank until `load_html` or script fills it. Every
// refusal returns before any widget exists.
std::expected<void, std::string> GtkBackend::create_window(const WindowOptions& options) {
  if (!context_) return std::unexpected(std::string("the window toolkit is not ready"));
  if (windows_.contains(options.label))
    return std::unexpected("a window labelled " + options.label + " already exists");
  if (!options.url.empty()) {
    GError* error = nullptr;
    if (!g_uri_is_valid(options.url.c_str(), G_URI_FLAGS_NONE, &error)) {
      std::string text = error ? error->message : "invalid URL";
      if (error) g_error_free(error);
      return std::unexpected(std::move(text));
    }
  }

  auto record = std::make_unique<WindowRecord>();
  record->backend = this;
  record->options = options;  // browser_args included: WebKitGTK takes no engine arguments

  // On a failed registration the content manager is released here and the record is freed by its
  // unique_ptr on return.
  record->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(record->content, gtk_ipc::kHandlerName,
                                                                              gtk_ipc::kWorldName)) {
    g_object_unref(record->content);
    return std::unexpected(std::string("the page-call channel could not be registered"));
  }
  // The page script and the relay script go into every frame, the relay in the isolated world
  // named `gtk_ipc::kWorldName`. The window's own init script reaches only the top frame.
  add_script(record->content, gtk_ipc::kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  add_script(record->content, gtk_ipc::kRelayScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, gtk_ipc::kWorldName);
  if (!options.init_script.empty())
    add_script(record->content, options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  // The detailed signal name limits the handler to messages sent to `gtk_ipc::kHandlerName`.
  std::string message_signal = std::string("script-message-with-reply-received::") + gtk_ipc::kHandlerName;
  g_signal_connect(record->content, message_signal.c_str(), G_CALLBACK(on_script_message), record.get());

  WebKitSettings* settings = webkit_settings_new();
  // Every window.open reaches the new-window handler, which denies it; the popup blocker
  // would otherwise swallow those made without a user gesture.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (!options_.hardware_acceleration)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Every view shares `context_`, so all windows share one set of cookies, storage and caches.
  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              record->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(record->view, "create", G_CALLBACK(on_create), record.get());
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
  g_signal_connect(record->view, "script-dialog", G_CALLBACK(on_script_dialog), record.get());
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_process_terminated), record.get());

  record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(record->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  // Minimum-size hints are set only when either minimum is positive; the other then stays 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  // Connected to the window, not the view, so `window_destroyed` runs once for each window.
  g_signal_connect(record->window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  gtk_widget_show_all(record->window);
  if (!options.url.empty()) webkit_web_view_load_uri(record->view, options.url.c_str());

  // The record enters the map last. Its heap address, already given to the handlers, stays the
  // same after the move.
  windows_.emplace(options.label, std::move(record));
  return {};
}

// Each image is decoded as PNG. An image that fails to decode is skipped; the loop stops only when
// no PNG loader can be created.
void GtkBackend::set_default_icon(const std::vector<IconImage>& images) {
  GList* pixbufs = nullptr;
  for (const auto& image : images) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;  // no PNG reader at all
    bool read = gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr);
    // Referenced because the loader owns the pixbuf and is released a few lines below.
    if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
    else
      gdk_pixbuf_loader_close(loader, nullptr);  // harmless when already closed
    g_object_unref(loader);
  }
  // The window manager picks the size it shows from the list.
  gtk_window_set_default_icon_list(pixbufs);
  // GTK takes its own references to the icons, so the list and ours are freed.
  g_list_free_full(pixbufs, g_object_unref);
}

// Requires a successful `init`. The PEM text is parsed as one certificate, and an unreadable one
// returns GLib's error text.
std::expected<void, std::string> GtkBackend::allow_local_certificate(const std::string& pem) {
  if (!context_) return std::unexpected(std::string("the window toolkit is not ready"));
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  if (!certificate) {
    std::string text = error ? error->message : "unreadable certificate";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  // Exactly these hosts: a page reaching any other host with this certificate still
  // fails, and other self-signed certificates stay refused on these hosts.
  for (std::string_view host : kLocalCertificateHosts)
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate, std::string(host).c_str());
  g_object_unref(certificate);
  return {};
}

// Disconnecting every handler whose data is this record comes first, so no signal reaches the
// record after it is freed below.
void GtkBackend::window_destroyed(WindowRecord* record) {
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(record->content, record);
  g_object_unref(record->content);
  // The window's calls are dropped; later answers for their ids find nothing in `answer_call`.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second->window == record->options.label; });
  auto found = windows_.find(record->options.label);
  // Erasing frees the record through its unique_ptr; nothing may use `record` after this line.
  if (found != windows_.end() && found->second.get() == record) windows_.erase(found);
  if (windows_.empty()) g_main_context_wakeup(nullptr);  // run_loop ends with the last window
}

// An unknown label is ignored. Destroying the widget runs `window_destroyed`, which frees the
// record.
void GtkBackend::close_window(const std::string& window) {
  if (auto* record = find(window)) gtk_widget_destroy(record->window);
}

// Blocks in the GLib main loop. It returns once a quit is requested or no window is left, and
// clears the flag so a later `run_loop` runs again. A `quit` made before the call makes it return
// at once.
void GtkBackend::run_loop() {
  while (!quit_requested_.load() && !windows_.empty()) g_main_context_iteration(nullptr, TRUE);
  quit_requested_ = false;
}

// The flag is atomic, so another thread may call this; the wakeup makes a blocked iteration return
// and see it.
void GtkBackend::quit() {
  quit_requested_ = true;
  g_main_context_wakeup(nullptr);
}

// After the queue has closed, the work is dropped without notice.
void GtkBackend::post(std::function<void()> work) { queue_->push(std::move(work)); }

// Pumps the main loop until `done` returns true or `limit` passes, and returns whether `done` was
// met. `done` is checked before the first iteration, so a condition that is already true returns
// at once. With a 100 ms limit and a condition that never holds, the 20 ms timer wakes the loop
// about five times, then the call returns false.
bool GtkBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the loop now and then, so the deadline is seen even when nothing happens.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

// ---- page calls ------------------------------------------------------------------------

void GtkBackend::receive_call(WindowRecord* record, void* message_data, void* reply_data) {
  auto* message = static_cast<JSCValue*>(message_data);
  // Ids start at 1 and only grow.
  std::uint64_t id = ++next_call_;
  // The call is parked before the message is read, so every path, errors included, settles it
  // through `answer_call`.
  pending_.emplace(id, std::make_unique<PendingCall>(record->options.label,
                                                     static_cast<WebKitScriptMessageReply*>(reply_data),
                                                     jsc_value_get_context(message)));
  auto received = gtk_ipc::read_message(message);
  if (!received) {
    answer_call(id, AnswerError{std::move(received.error())});
    return;
  }
  // With no handler installed, each command is answered as not found.
  if (!on_call) {
    answer_call(id, AnswerError{command_not_found_text(received->command)});
    return;
  }
  // The answer may come from any thread, and after the window is gone: it goes through
  // the queue to the event loop and finds its call there, or nothing.
  std::weak_ptr<PostQueue> queue = queue_;
  // The weak_ptr means that once the queue is gone the answer is dropped. After `close`, `push`
  // refuses it, so `answer_call` never runs.
  auto reply = [queue, this, id](Answer answer) {
    if (auto live = queue.lock())
      live->push([this, id, answer = std::move(answer)]() mutable { answer_call(id, std::move(answer)); });
  };
  const std::string& label = record->options.label;
  // Window and web view are both the window's label. The origin is never local, and its URL is the
  // one the message carried.
  on_call(PageCall{std::move(received->command), std::move(received->args), label, label,
                   PageOrigin{false, std::move(received->url)}, std::move(reply)});
}

// Takes the call out before replying, so only the first answer for an id reaches the page and any
// later ones are ignored.
void GtkBackend::answer_call(std::uint64_t id, Answer answer) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;  // its window has closed
  auto call = std::move(found->second);
  pending_.erase(found);
  // The answer value is built in the calling page's own JavaScript context.
  JSCValue* value = gtk_ipc::answer_value(call->context, answer);
  webkit_script_message_reply_return_value(call->reply, value);
  g_object_unref(value);
}

// ---- windows -----------------------------------------------------------------------------

WindowRecord* GtkBackend::find(const std::string& window) const {
  // A missing label gives a null pointer, which every caller below checks.
  auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : found->second.get();
}

void GtkBackend::eval(const std::string& window, const std::string& script) {
  // Nothing comes back from the script, result or error alike; an unknown window is ignored.
  if (auto* record = find(window))
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Empty both for an unknown window and for a view that has loaded nothing yet.
std::optional<std::string> GtkBackend::url(const std::string& window) {
  auto* record = find(window);
  if (!record) return std::nullopt;
  const gchar* uri = webkit_web_view_get_uri(record->view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

void GtkBackend::load_html(const std::string& window, const std::string& html, const std::string& base_uri) {
  // `base_uri` is the URI the page's relative links and origin resolve against.
  if (auto* record = find(window)) webkit_web_view_load_html(record->view, html.c_str(), base_uri.c_str());
}

// For an unknown window `done` runs at once, inside this call. Otherwise it runs later from
// `on_script_done`, and `body` is run as the body of an asynchronous function.
void GtkBackend::run_js(const std::string& window, const std::string& body, std::function<void(ScriptResult)> done) {
  auto* record = find(window);
  if (!record) {
    done(std::unexpected("no window labelled " + window));
    return;
  }
  webkit_web_view_call_async_javascript_function(record->view, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, on_script_done,
                                                 new ScriptJob{std::move(done)});
}

// Same pattern as `run_js`: an immediate error for an unknown window, else the result later
// through `on_snapshot_done`.
void GtkBackend::snapshot_png(const std::string& window, const std::filesystem::path& path,
                              std::function<void(std::expected<void, std::string>)> done) {
  auto* record = find(window);
  if (!record) {
    done(std::unexpected("no window labelled " + window));
    return;
  }
  webkit_web_view_get_snapshot(record->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot_done, new SnapshotJob{path, std::move(done)});
}

// Sorted by label, as the map orders them.
std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, record] : windows_) labels.push_back(label);
  return labels;
}

std::optional<std::string> GtkBackend::title(const std::string& window) const {
  auto* record = find(window);
  if (!record) return std::nullopt;
  const char* text = gtk_window_get_title(GTK_WINDOW(record->window));
  return std::string(text ? text : "");
}

std::optional<std::pair<int, int>> GtkBackend::inner_size(const std::string& window) const {
  auto* record = find(window);
  if (!record) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(record->window), &width, &height);
  return std::pair{width, height};
}

// An unknown window reports 0, the same as a window with no finished load.
int GtkBackend::loads_finished(const std::string& window) const {
  auto* record = find(window);
  return record ? record->loads_finished : 0;
}

// The pointer is valid only until that window is destroyed.
GtkWindow* GtkBackend::gtk_window(const std::string& window) const {
  auto* record = find(window);
  return record ? GTK_WINDOW(record->window) : nullptr;
}

// Like `gtk_window`: null for an unknown label, and valid only while the window lives.
WebKitWebView* GtkBackend::web_view(const std::string& window) const {
  auto* record = find(window);
  return record ? record->view : nullptr;
}

// ---- dialogs -------------------------------------------------------------------------------

namespace {

// Prefers the window labelled "main", then the first label in sorted order, else no parent.
GtkWindow* dialog_parent(const std::map<std::string, std::unique_ptr<WindowRecord>>& windows) {
  if (auto found = windows.find("main"); found != windows.end()) return GTK_WINDOW(found->second->window);
  return windows.empty() ? nullptr : GTK_WINDOW(windows.begin()->second->window);
}

}  // namespace

// GTK asks before overwriting an existing file. Each filter extension becomes a glob: "png" turns
// into "*.png".
void GtkBackend::save_dialog(const SaveDialogOptions& options, DialogCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), dialog_parent(windows_),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  show_dialog(dialog, std::move(done));
}

// Like `save_dialog`, but for choosing a folder, with no file name or filters.
void GtkBackend::folder_dialog(const FolderDialogOptions& options, DialogCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), dialog_parent(windows_),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  show_dialog(dialog, std::move(done));
}

}  // namespace zx::shell
