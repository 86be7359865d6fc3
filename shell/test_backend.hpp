// An in-process backend for tests: no toolkit, no pixels. Its event loop is a queue run
// by the thread that calls `run_loop`; tests play the page (calls from a given URL and
// window), the user (dialog outcomes, closing the window) and read what the shell was
// asked to do (windows, evaluated scripts).
#pragma once

#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <future>

namespace zx::shell {

class TestBackend : public Backend {
 public:
  std::expected<void, std::string> init() override { return {}; }
  std::expected<void, std::string> create_window(const WindowOptions& options) override;
  void set_default_icon(const std::vector<IconImage>& images) override;
  std::expected<void, std::string> allow_local_certificate(const std::string& pem) override;
  void run_loop() override;
  void quit() override;
  void post(std::function<void()> work) override;
  void eval(const std::string& window, const std::string& script) override;
  // The address the window was opened with, or the one a test navigated it to.
  std::optional<std::string> url(const std::string& window) override;
  void navigate(const std::string& window, const std::string& url);
  void save_dialog(const SaveDialogOptions& options, DialogCallback done) override;
  void folder_dialog(const FolderDialogOptions& options, DialogCallback done) override;

  // ---- the page's side
  // Makes a call as a page at `origin` in window `window` would; the future holds the
  // answer the page receives. The event loop must be running.
  std::future<Answer> call(std::string command, InvokeArgs args, PageOrigin origin, std::string window = "main");
  // Asks for a new window as the page's window.open would.
  void open_window(const std::string& window, const std::string& url);

  // ---- the user's side
  // How dialogs end: the function sees the options and gives the outcome; nothing
  // (the default) drops the callback, as a dialog closed without reporting would.
  std::function<std::optional<DialogOutcome>(const SaveDialogOptions&)> on_save_dialog;
  std::function<std::optional<DialogOutcome>(const FolderDialogOptions&)> on_folder_dialog;
  // Closes every window, as the user closing the last one would.
  void close_windows();

  // ---- what the shell did
  std::vector<WindowOptions> windows() const;
  std::vector<std::pair<std::string, std::string>> evaluated() const;
  std::vector<SaveDialogOptions> save_dialogs() const;
  // Each trusted certificate's PEM with the hosts it was trusted for, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> local_certificates() const;
  std::vector<IconImage> default_icon() const;

 private:
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::vector<WindowOptions> windows_;
  std::vector<std::pair<std::string, std::string>> evaluated_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::vector<std::pair<std::string, std::vector<std::string>>> local_certificates_;
  std::vector<IconImage> default_icon_;
};

}  // namespace zx::shell
