// The real window: GTK 3 windows holding WebKitGTK web views, the GTK main loop as the
// event loop, and the page-call transport (see gtk_ipc.hpp).
#pragma once

#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zx::shell {

namespace gtk_detail {
class PostQueue;
struct WindowRecord;
struct PendingCall;
}  // namespace gtk_detail

struct GtkBackendOptions {
  // GPU compositing in the web view; off where there is no GPU (a virtual X server).
  bool hardware_acceleration = true;
  // Where the web views keep cookies, storage and caches; none keeps nothing on disk.
  std::optional<std::filesystem::path> data_dir;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  std::expected<void, std::string> init() override;
  std::expected<void, std::string> create_window(const WindowOptions& options) override;
  void set_default_icon(const std::vector<IconImage>& images) override;
  std::expected<void, std::string> allow_local_certificate(const std::string& pem) override;
  void run_loop() override;
  void quit() override;
  void post(std::function<void()> work) override;
  void eval(const std::string& window, const std::string& script) override;
  std::optional<std::string> url(const std::string& window) override;
  void save_dialog(const SaveDialogOptions& options, DialogCallback done) override;
  void folder_dialog(const FolderDialogOptions& options, DialogCallback done) override;

  // ---- beyond the shell's needs; event-loop thread only
  // Shows `html` as if it had been loaded from `base_uri` (no network involved).
  void load_html(const std::string& window, const std::string& html, const std::string& base_uri);
  // Runs `body` as an async function in the window's main frame; its return value must
  // be a string (JSON.stringify inside the body), given back as is.
  using ScriptResult = std::expected<std::string, std::string>;
  void run_js(const std::string& window, const std::string& body, std::function<void(ScriptResult)> done);
  // Writes the visible part of the web view to a PNG file.
  void snapshot_png(const std::string& window, const std::filesystem::path& path,
                    std::function<void(std::expected<void, std::string>)> done);
  void close_window(const std::string& window);

  std::vector<std::string> window_labels() const;
  std::optional<std::string> title(const std::string& window) const;
  // Inner size in logical pixels.
  std::optional<std::pair<int, int>> inner_size(const std::string& window) const;
  // How many loads of the window's main frame have finished (successfully or not).
  int loads_finished(const std::string& window) const;
  // Page calls received and not answered yet.
  std::size_t pending_calls() const { return pending_.size(); }
  GtkWindow* gtk_window(const std::string& window) const;
  WebKitWebView* web_view(const std::string& window) const;
  // Shared by every window; null before `init`.
  WebKitWebContext* web_context() const { return context_; }

  // Iterates the event loop until `done` holds or `limit` has passed; false on the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  friend struct GtkBackendAccess;

  gtk_detail::WindowRecord* find(const std::string& window) const;
  void window_destroyed(gtk_detail::WindowRecord* record);
  void receive_call(gtk_detail::WindowRecord* record, void* message, void* reply);
  void answer_call(std::uint64_t id, Answer answer);

  GtkBackendOptions options_;
  std::shared_ptr<gtk_detail::PostQueue> queue_;
  std::atomic<bool> quit_requested_{false};
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<gtk_detail::WindowRecord>> windows_;
  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, std::unique_ptr<gtk_detail::PendingCall>> pending_;
};

}  // namespace zx::shell
