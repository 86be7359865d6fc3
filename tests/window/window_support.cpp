/*
 * Shared support for the window tests: one global World holding a GTK backend, a Shell built on it
 * with a fixed grant table and invoke handler, a log of handled commands, and a loopback HTTPS
 * server. ShellEnvironment creates the World once before any test and deletes it after all of
 * them; WindowTest opens and closes the main window around each test. The helpers load pages, run
 * scripts and wait by pumping the backend through run_until until a condition holds or a time
 * limit passes. main points the toolkit at scratch folders before gtest starts.
 */
#include "window_support.hpp"

#include "bridge/src/tls.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace zx::window_test {
namespace {

// Set by ShellEnvironment::SetUp and deleted in its TearDown; world() dereferences it without a
// check.
World* the_world = nullptr;

// Grants the four test commands to any URL under kAppOrigin, each grant pairing that pattern with
// the glob main; the side-window test relies on that glob leaving out other labels.
shell::ShellContext test_context() {
  shell::CommandGrantTable grants;
  for (const char* command : {"bridge_status", "echo", "hold", "missing"}) {
    auto pattern = shell::UrlPattern::compile(std::string(kAppOrigin) + "/*");
    // Without a compiled pattern no usable setup exists, so the process stops.
    if (!pattern) std::abort();
    grants.allowed[command].push_back(shell::CommandGrant{
        std::make_shared<const shell::UrlPattern>(*pattern), {shell::GlobPattern("main")}, {}});
  }
  shell::ShellContext context;
  context.config = {"io.zorvadex.window-test", "Zorvadex"};
  context.package = {"zorvadex-desktop", "0.1.8", "", "", "zorvadex-desktop"};
  context.authority = shell::CommandAuthority({}, std::move(grants));
  return context;
}

// bridge_status answers at once; echo answers from a run-time thread with what it got
// (raw bodies come back as the x-prefix header's bytes, then the body); hold keeps the
// call for the test to answer; any other name is not taken on.
bool handle(shell::Shell& shell, shell::InvokeCall call) {
  auto& log = world().log;
  {
    // Every call is logged before dispatch, declined ones included, which is how the tests see
    // missing reach the handler.
    std::lock_guard lock(log.lock);
    log.commands.push_back(call.command);
  }
  if (call.command == "bridge_status") {
    call.responder->json(boost::json::object{{"version", "0.1.8"}});
    return true;
  }
  if (call.command == "echo") {
    // The call is moved into the posted task, so the responder answers from the runtime after
    // handle has already returned true.
    boost::asio::post(shell.runtime(), [call = std::move(call)]() mutable {
      if (auto* raw = std::get_if<shell::RawBody>(&call.args)) {
        shell::Bytes out;
        if (auto prefix = raw->headers.find("x-prefix"); prefix != raw->headers.end())
          out.assign(prefix->second.begin(), prefix->second.end());
        out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
        call.responder->bytes(std::move(out));
      } else {
        // std::get expects an object here; the page tests show that non-object arguments are
        // refused before handle is called.
        call.responder->json(
            boost::json::object{{"args", std::get<boost::json::object>(call.args)}, {"window", call.window}});
      }
    });
    return true;
  }
  if (call.command == "hold") {
    std::lock_guard lock(log.lock);
    // Only the responder is kept; the test answers it later by taking it from log.held.
    log.held.push_back(call.responder);
    return true;
  }
  // false tells the shell the command was not taken on, which the page sees as "command … not
  // found".
  return false;
}

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    the_world = new World;
    // gtk_init_check returns false when no display is available, which fails the environment with
    // a message.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    // The World keeps only a raw pointer, because ownership of the backend passes into
    // Shell::build.
    auto backend = std::make_unique<shell::GtkBackend>(shell::GtkBackendOptions{.hardware_acceleration = false});
    the_world->backend = backend.get();
    auto built = shell::Shell::build(test_context(), std::move(backend), shell::ShellOptions{.invoke = handle});
    ASSERT_TRUE(built) << built.error();
    the_world->shell = std::move(*built);
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_pem(the_world->server.certificate_pem().c_str(), -1, &error);
    ASSERT_TRUE(certificate) << error->message;
    webkit_web_context_allow_tls_certificate_for_host(the_world->backend->web_context(), certificate, "127.0.0.1");
    g_object_unref(certificate);
  }
  void TearDown() override {
    delete the_world;
    the_world = nullptr;
  }
};

}  // namespace

World& world() { return *the_world; }

// ---- loopback server ------------------------------------------------------------------

namespace {

}  // namespace

// The shared_ptr to the bridge's TLS context is kept in tls_config_, so the SSL_CTX behind tls_
// stays alive for the server thread.
LoopbackServer::LoopbackServer() {
  // The bridge's own self-signed kind of certificate, for 127.0.0.1.
  auto config = zx::bridge::make_local_tls_config();
  if (!config) std::abort();
  certificate_pem_ = zx::bridge::certificate_pem(*config);
  tls_ = config->server_config->native_handle();
  tls_config_ = config->server_config;

  // Binding loopback with port 0 lets the kernel pick a port, which getsockname then reads back;
  // any failure aborts, since no window test can run without the server.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    std::abort();
  port_ = ntohs(address.sin_port);
  // The thread starts last, once listener_ and port_ are set, because run uses both.
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  // run checks stop_ between polls of at most 50 ms, so the join waits for at most one poll plus
  // any answer in progress.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// Locked because run's thread reads pages_ while tests add pages; a second call for a path
// replaces the page.
void LoopbackServer::serve(const std::string& path, std::string html) {
  std::lock_guard lock(pages_lock_);
  pages_[path] = std::move(html);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// A copy taken under the lock, listing every requested path so far with any query string removed.
std::vector<std::string> LoopbackServer::requested() const {
  std::lock_guard lock(pages_lock_);
  return requested_;
}

void LoopbackServer::run() {
  while (!stop_) {
    pollfd wait{listener_, POLLIN, 0};
    // Timeouts and poll errors both just loop back to check stop_.
    if (::poll(&wait, 1, 50) <= 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Every read and write on the connection gives up after two seconds.
    timeval limit{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Connections are answered one at a time on this thread, and each is closed afterwards.
    answer(connection);
    ::close(connection);
  }
}

// Completes the TLS handshake, reads until the end of the headers or 64 KiB, takes the request
// target between the first two spaces, and answers with the registered page or an empty 404.
void LoopbackServer::answer(int connection) {
  SSL* tls = SSL_new(tls_);
  SSL_set_fd(tls, connection);
  if (SSL_accept(tls) != 1) {
    SSL_free(tls);
    return;
  }
  std::string request;
  char buffer[4096];
  // Stops at the blank line ending the headers, so a request body is never read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int got = SSL_read(tls, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  auto first_space = request.find(' ');
  auto second_space = first_space == std::string::npos ? first_space : request.find(' ', first_space + 1);
  // Without two spaces no response is written; the TLS object is still freed below.
  if (second_space != std::string::npos) {
    std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    // For /frame?x=1, find gives 6 and the path becomes /frame; with no question mark, npos keeps
    // the whole string.
    path = path.substr(0, path.find('?'));
    std::string body;
    bool found = false;
    {
      std::lock_guard lock(pages_lock_);
      requested_.push_back(path);
      if (auto page = pages_.find(path); page != pages_.end()) {
        body = page->second;
        found = true;
      }
    }
    // Content-Length with Connection: close marks where the body ends, and no-store forbids the
    // client from caching the page.
    std::string response = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                           "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    SSL_write(tls, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(tls);
  }
  SSL_free(tls);
}

// ---- the window and its page ----------------------------------------------------------------

std::string init_script() {
  // Defines a frozen, non-writable __ZORVADEX_DESKTOP__ only on the app origin, and on every page
  // records in __INIT_RAN_AT__ the URL where the script ran.
  return std::string("if (location.origin === \"") + kAppOrigin +
         "\") { Object.defineProperty(window, '__ZORVADEX_DESKTOP__', { value: "
         "Object.freeze({\"version\":\"0.1.8\",\"platform\":\"windows\"}), writable: false }); }\n"
         "window.__INIT_RAN_AT__ = location.href;";
}

shell::WindowOptions main_window_options() {
  shell::WindowOptions options;
  options.label = "main";
  options.title = "Zorvadex 0.1.8";
  options.width = 1440;
  options.height = 900;
  options.min_width = 960;
  options.min_height = 600;
  options.init_script = init_script();
  return options;
}

// Returns run_until's result, which callers take as false when the limit passed first.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return world().backend->run_until(done, limit);
}

::testing::AssertionResult load_html(const std::string& window, const std::string& html, const std::string& base) {
  auto& backend = *world().backend;
  // The finished-load count is taken before the load starts, so the completion of an earlier load
  // cannot satisfy the wait.
  int before = backend.loads_finished(window);
  backend.load_html(window, html, base);
  if (!wait_for([&] { return backend.loads_finished(window) > before; }))
    return ::testing::AssertionFailure() << "the page under " << base << " did not finish loading";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult load_uri(const std::string& window, const std::string& uri) {
  auto& backend = *world().backend;
  int before = backend.loads_finished(window);
  webkit_web_view_load_uri(backend.web_view(window), uri.c_str());
  if (!wait_for([&] { return backend.loads_finished(window) > before; }))
    return ::testing::AssertionFailure() << uri << " did not finish loading";
  return ::testing::AssertionSuccess();
}

boost::json::value js(const std::string& window, const std::string& body) {
  // Shared with the callback, which may land after a failed wait.
  auto result = std::make_shared<std::optional<shell::GtkBackend::ScriptResult>>();
  world().backend->run_js(window, body, [result](shell::GtkBackend::ScriptResult r) { *result = std::move(r); });
  // On timeout the shared result stays alive for a late callback, and null is returned after the
  // failure is recorded.
  if (!wait_for([&] { return result->has_value(); })) {
    ADD_FAILURE() << "the script did not finish: " << body;
    return nullptr;
  }
  // A false result means the script failed, and error() gives its text.
  if (!**result) {
    ADD_FAILURE() << "the script failed: " << (*result)->error() << "\n" << body;
    return nullptr;
  }
  boost::system::error_code error;
  // Three dereferences: the shared_ptr, then the optional, then the result's text.
  auto value = boost::json::parse(***result, error);
  // A parse error is recorded, but the value is still returned.
  if (error) ADD_FAILURE() << "not JSON: " << ***result;
  return value;
}

// Builds a left-button press and then a release at (x, y) in the view's window, and delivers each
// one directly through gtk_main_do_event.
void click(const std::string& window, int x, int y) {
  GtkWidget* view = GTK_WIDGET(world().backend->web_view(window));
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event holds its own reference to the window, which gdk_event_free releases.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Counts visible windows of the toplevel type, skipping popups; only the list is freed, not the
// windows in it.
int visible_toplevels() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next)
    if (gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL)
      ++count;
  g_list_free(toplevels);
  return count;
}

void WindowTest::SetUp() {
  auto options = main_window_options();
  // The lambda copies new_windows_, so URLs the window reports land in the list that
  // new_window_requests() returns.
  options.on_new_window = [requests = new_windows_](const std::string& url) { requests->push_back(url); };
  auto created = world().shell->create_window(options);
  ASSERT_TRUE(created) << created.error();
}

void WindowTest::TearDown() {
  auto& backend = *world().backend;
  backend.close_window("main");
  // Closing main must leave no window at all, so each test has to close any others it opened.
  EXPECT_TRUE(backend.window_labels().empty());
}

std::vector<std::string> WindowTest::new_window_requests() { return *new_windows_; }

}  // namespace zx::window_test

int main(int argc, char** argv) {
  // Nothing of the user's desktop session is used or written: no accessibility bus, no
  // stored settings, and the toolkit's data, cache and configuration folders (recently
  // used files, shader caches) are scratch folders in the build tree.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // The memory backend keeps settings writes inside the process.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  const std::string scratch = std::string(ZX_WINDOW_ARTIFACTS) + "/session";
  // Each folder becomes scratch/<variable name>, for example …/session/XDG_CACHE_HOME.
  for (const char* folder : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    g_setenv(folder, (scratch + "/" + folder).c_str(), TRUE);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zx::window_test::ShellEnvironment);
  // The variables are already set when gtest runs the environment's SetUp, where the toolkit
  // starts.
  return RUN_ALL_TESTS();
}
