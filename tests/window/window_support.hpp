// What the window tests share: one shell with the GTK backend for the whole run (GTK
// starts once per process), a small invoke handler, a loopback HTTP server for pages of
// another origin, and bounded waits on the event loop.
#pragma once

#include "shell/gtk_backend.hpp"
#include "shell/shell.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace zx::window_test {

using namespace std::chrono_literals;

inline constexpr const char* kAppOrigin = "https://app.zorvadex.io";
inline constexpr auto kWait = 20s;  // any one wait on the page or the window

// Serves fixed pages over HTTPS on 127.0.0.1, one request per connection, with a
// certificate of its own that the web context is told to accept. (HTTPS because the
// dashboard's pages are https: WebKit blocks plain-http frames inside them.)
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  const std::string& certificate_pem() const { return certificate_pem_; }
  void serve(const std::string& path, std::string html);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Paths requested so far, in order.
  std::vector<std::string> requested() const;

 private:
  void run();
  void answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::string certificate_pem_;
  std::shared_ptr<void> tls_config_;  // owns tls_
  ssl_ctx_st* tls_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex pages_lock_;  // guards pages_ and requested_
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

// What the test's invoke handler saw and holds.
struct HandlerLog {
  std::mutex lock;  // guards the members below
  std::vector<std::string> commands;
  std::vector<std::shared_ptr<shell::Responder>> held;
};

struct World {
  std::unique_ptr<shell::Shell> shell;
  shell::GtkBackend* backend = nullptr;
  LoopbackServer server;
  HandlerLog log;
};

// Valid between the environment's set-up and tear-down.
World& world();

// The window the tests drive: "main", as the application's.
shell::WindowOptions main_window_options();
// The init script the tests give the window: the application's kind, plus a marker of
// every run.
std::string init_script();

// ---- bounded steps on the event loop; each fails the test instead of hanging
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait);
// Loads `html` under `base` and waits for the load to finish.
::testing::AssertionResult load_html(const std::string& window, const std::string& html, const std::string& base);
::testing::AssertionResult load_uri(const std::string& window, const std::string& uri);
// Runs an async function body that returns JSON.stringify(...); gives back the parsed value.
boost::json::value js(const std::string& window, const std::string& body);
// Clicks the web view at (x, y) as the user would, with the primary button.
void click(const std::string& window, int x, int y);
// Visible top-level windows of the process (dialogs included).
int visible_toplevels();

// Each test gets a fresh "main" window, closed again afterwards.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  boost::json::value js(const std::string& body) { return window_test::js("main", body); }
  std::vector<std::string> new_window_requests();

  std::shared_ptr<std::vector<std::string>> new_windows_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace zx::window_test
