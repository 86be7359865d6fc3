/*
 * Implements the in-process test backend: all state lives in plain containers guarded by one
 * mutex, and the event loop is a queue drained by whichever thread calls run_loop. call and
 * open_window do not act at once but post closures, so page calls made from a test thread reach
 * on_call, or a window's on_new_window handler, on the loop thread in posting order. Dialog hooks
 * and their callbacks run on the caller's thread with the mutex released. The accessors return
 * copies, so a test may read them while the loop runs.
 */
#include "shell/test_backend.hpp"

namespace zx::shell {

std::expected<void, std::string> TestBackend::create_window(const WindowOptions& options) {
  std::lock_guard lock(lock_);
  // Labels stay unique: a second window with a taken label is refused and nothing is stored, which
  // lets navigate and url match by label alone.
  for (const auto& window : windows_)
    if (window.label == options.label) return std::unexpected("a window labelled " + options.label + " already exists");
  windows_.push_back(options);
  return {};
}

void TestBackend::set_default_icon(const std::vector<IconImage>& images) {
  std::lock_guard lock(lock_);
  default_icon_ = images;
}

std::expected<void, std::string> TestBackend::allow_local_certificate(const std::string& pem) {
  // Only the PEM header is checked; each accepted certificate is stored with its own copy of
  // kLocalCertificateHosts.
  if (!pem.starts_with("-----BEGIN CERTIFICATE-----")) return std::unexpected(std::string("not a PEM certificate"));
  std::lock_guard lock(lock_);
  local_certificates_.emplace_back(pem, std::vector<std::string>(kLocalCertificateHosts.begin(), kLocalCertificateHosts.end()));
  return {};
}

void TestBackend::run_loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(lock_);
      // Setting quit_ does not drop queued work: the loop returns only once quit_ is set and the
      // queue is empty.
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;  // quit with nothing left to run
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Work runs after the lock is released, so it may post more work or call any locked method
    // without deadlocking on the non-recursive mutex.
    work();
  }
}

void TestBackend::quit() {
  std::lock_guard lock(lock_);
  quit_ = true;
  wake_.notify_all();
}

void TestBackend::post(std::function<void()> work) {
  std::lock_guard lock(lock_);
  queue_.push_back(std::move(work));
  wake_.notify_all();
}

void TestBackend::eval(const std::string& window, const std::string& script) {
  std::lock_guard lock(lock_);
  evaluated_.emplace_back(window, script);
}

std::optional<std::string> TestBackend::url(const std::string& window) {
  std::lock_guard lock(lock_);
  for (const auto& w : windows_)
    if (w.label == window) return w.url;
  return std::nullopt;
}

void TestBackend::navigate(const std::string& window, const std::string& url) {
  std::lock_guard lock(lock_);
  for (auto& w : windows_)
    if (w.label == window) w.url = url;
}

void TestBackend::save_dialog(const SaveDialogOptions& options, DialogCallback done) {
  {
    std::lock_guard lock(lock_);
    save_dialogs_.push_back(options);
  }
  // The hook and done run with the mutex released, so either may call back into the backend; with
  // no hook, or a hook giving nothing, done is dropped uncalled.
  auto outcome = on_save_dialog ? on_save_dialog(options) : std::nullopt;
  if (outcome) done(std::move(*outcome));
}

void TestBackend::folder_dialog(const FolderDialogOptions& options, DialogCallback done) {
  // Unlike save dialogs, folder dialogs are not recorded.
  auto outcome = on_folder_dialog ? on_folder_dialog(options) : std::nullopt;
  if (outcome) done(std::move(*outcome));
}

std::future<Answer> TestBackend::call(std::string command, InvokeArgs args, PageOrigin origin, std::string window) {
  // The posted closure and the reply function inside PageCall share the promise, so it lives as
  // long as either does; if every copy is destroyed unanswered, the future reports a broken
  // promise.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  post([this, promise, command = std::move(command), args = std::move(args), origin = std::move(origin),
        window = std::move(window)]() mutable {
    PageCall call{std::move(command), std::move(args), window, window, std::move(origin),
                  [promise](Answer a) { promise->set_value(std::move(a)); }};
    on_call(std::move(call));
  });
  return answer;
}

void TestBackend::open_window(const std::string& window, const std::string& url) {
  post([this, window, url] {
    // The handler is copied under the lock and called outside it, so it may create windows; for an
    // unknown label it stays empty and nothing happens.
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(lock_);
      for (const auto& w : windows_)
        if (w.label == window) handler = w.on_new_window;
    }
    if (handler) handler(url);
  });
}

void TestBackend::close_windows() {
  std::lock_guard lock(lock_);
  windows_.clear();
  // Besides forgetting the windows, this makes run_loop return once the queue is drained.
  quit_ = true;
  wake_.notify_all();
}

std::vector<WindowOptions> TestBackend::windows() const {
  std::lock_guard lock(lock_);
  return windows_;
}

std::vector<std::pair<std::string, std::string>> TestBackend::evaluated() const {
  std::lock_guard lock(lock_);
  return evaluated_;
}

std::vector<SaveDialogOptions> TestBackend::save_dialogs() const {
  std::lock_guard lock(lock_);
  return save_dialogs_;
}

std::vector<std::pair<std::string, std::vector<std::string>>> TestBackend::local_certificates() const {
  std::lock_guard lock(lock_);
  return local_certificates_;
}

std::vector<IconImage> TestBackend::default_icon() const {
  std::lock_guard lock(lock_);
  return default_icon_;
}

}  // namespace zx::shell
