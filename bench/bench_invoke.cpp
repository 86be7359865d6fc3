// The page's command call against a plain fetch(): the dashboard page, in the real
// window, calls `bridge_status` through the whole path (page function, isolated-world
// relay, permission check, invoke handler, answer back into the page), and fetches a
// small answer from an HTTP server on loopback. Both are timed inside the page with
// performance.now(), one call at a time, after a warm-up.
//
// Run with bench/run.sh invoke (under a virtual X server and a private network).
#include "app/src/context.hpp"
#include "app/src/invoke.hpp"
#include "app/src/setup.hpp"
#include "bench/stats.hpp"
#include "bridge/src/tls.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"
#include "shell/gtk_backend.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// A keep-alive HTTPS server on 127.0.0.1 that answers every request with "ok". HTTPS
// because the dashboard's pages are https and WebKit blocks plain http from them; the
// certificate is the bridge's own self-signed kind, which the web view is told to accept.
class PingServer {
 public:
  explicit PingServer(zx::bridge::LocalTlsConfig tls)
      : tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PingServer() { thread_.detach(); }  // the process ends with the benchmark
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string certificate_pem() const { return zx::bridge::certificate_pem(tls_); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::thread([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); }).detach();
    }
  }
  void serve(tcp::socket socket) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
        "Cache-Control: no-store\r\nContent-Length: 2\r\n\r\nok";
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_.server_config);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    asio::streambuf buffer;
    while (!ec) {
      auto n = asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec) return;
      buffer.consume(n);
      asio::write(stream, asio::buffer(answer), ec);
    }
  }

  zx::bridge::LocalTlsConfig tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

constexpr int kWarmup = 50;
constexpr int kBatches = 60;
constexpr int kBatchSize = 50;

}  // namespace

int main() {
  zx::platform::ignore_broken_pipes();  // before any thread
  auto home = std::filesystem::temp_directory_path() / ("zx-bench-invoke-" + zx::random_hex(6));
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  auto tls = zx::bridge::make_local_tls_config();
  if (!tls) {
    std::fprintf(stderr, "certificate: %s\n", tls.error().c_str());
    return 1;
  }
  PingServer ping(std::move(*tls));

  zx::shell::ShellOptions options;
  options.invoke = zx::app::handle_ipc_invoke;
  options.setup = [](zx::shell::Shell& shell) {
    // The window starts blank; the benchmark then puts its page under the dashboard's origin.
    zx::app::AppLaunch launch{std::string(zx::app::kDashboardOrigin), "about:blank", std::nullopt};
    return zx::app::setup_desktop_app(std::move(launch), shell, [](zx::bridge::BridgeConfig& config) {
      config.manage_adb_server = false;
    });
  };
  auto built = zx::shell::Shell::build(zx::app::generate_shell_context(),
                                       std::make_unique<zx::shell::GtkBackend>(
                                           zx::shell::GtkBackendOptions{.hardware_acceleration = false}),
                                       std::move(options));
  if (!built) {
    std::fprintf(stderr, "start failed: %s\n", built.error().c_str());
    return 1;
  }
  auto& shell = **built;
  auto& gtk = dynamic_cast<zx::shell::GtkBackend&>(shell.backend());
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(ping.certificate_pem().c_str(), -1, nullptr);
  webkit_web_context_allow_tls_certificate_for_host(gtk.web_context(), certificate, "127.0.0.1");
  g_object_unref(certificate);

  gtk.load_html("main", "<!doctype html><title>bench</title>", std::string(zx::app::kDashboardOrigin) + "/bench");
  auto wait_script = [&](const std::string& body, std::chrono::seconds limit) {
    std::optional<zx::shell::GtkBackend::ScriptResult> result;
    gtk.run_js("main", body, [&](zx::shell::GtkBackend::ScriptResult r) { result = std::move(r); });
    if (!gtk.run_until([&] { return result.has_value(); }, limit)) return zx::shell::GtkBackend::ScriptResult(std::unexpected(std::string("timed out")));
    return std::move(*result);
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto origin = wait_script("return JSON.stringify(location.origin + (typeof __ZORVADEX_INVOKE__));", std::chrono::seconds(10));
    if (origin && *origin == "\"https://app.zorvadex.iofunction\"") break;
    gtk.run_until([] { return false; }, std::chrono::milliseconds(50));
  }

  // The page's clock is coarse (1 ms), so each sample is a batch of calls made one after
  // the other, divided by its size; invoke and fetch batches alternate.
  const std::string body = R"JS(
    const url = "https://127.0.0.1:)JS" + std::to_string(ping.port()) + R"JS(/ping";
    const warm = )JS" + std::to_string(kWarmup) + R"JS(, batches = )JS" + std::to_string(kBatches) +
                           R"JS(, size = )JS" + std::to_string(kBatchSize) + R"JS(;
    const invoke = [], fetches = [];
    for (let i = 0; i < warm; i++) { await __ZORVADEX_INVOKE__("bridge_status"); await (await fetch(url)).text(); }
    for (let b = 0; b < batches; b++) {
      let t = performance.now();
      for (let i = 0; i < size; i++) await __ZORVADEX_INVOKE__("bridge_status");
      invoke.push((performance.now() - t) / size);
      t = performance.now();
      for (let i = 0; i < size; i++) await (await fetch(url)).text();
      fetches.push((performance.now() - t) / size);
    }
    return JSON.stringify({invoke, fetches});
  )JS";
  auto result = wait_script(body, std::chrono::seconds(300));
  if (!result) {
    std::fprintf(stderr, "benchmark page failed: %s\n", result.error().c_str());
    return 1;
  }
  auto parsed = json::parse(*result).as_object();
  auto to_ms = [](const json::array& values) {
    std::vector<double> out;
    for (const auto& v : values) out.push_back(v.to_number<double>());
    return out;
  };
  auto invoke = zx::bench::summarise(to_ms(parsed["invoke"].as_array()));
  auto fetch = zx::bench::summarise(to_ms(parsed["fetches"].as_array()));
  std::printf("one call at a time, %d batches of %d; per-call time of a batch:\n", kBatches, kBatchSize);
  std::printf("%-28s %8s %8s %8s %10s\n", "", "p50 ms", "p99 ms", "mean ms", "calls/s");
  std::printf("%-28s %8.3f %8.3f %8.3f %10.0f\n", "bridge_status (invoke)", invoke.p50, invoke.p99, invoke.mean,
              invoke.per_second);
  std::printf("%-28s %8.3f %8.3f %8.3f %10.0f\n", "fetch() of loopback HTTPS", fetch.p50, fetch.p99, fetch.mean,
              fetch.per_second);
  std::printf("ratio=%.2f\n", fetch.p50 / invoke.p50);
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  std::_Exit(0);  // the bridge's tasks are not shut down: the measurement is over
}
