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
#include "common/random.hpp"
#include "shell/gtk_backend.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with "ok".
class PingServer {
 public:
  PingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PingServer() {
    io_.stop();
    acceptor_.close();
    thread_.detach();  // the process ends with the benchmark
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) return;
      socket->set_option(tcp::no_delay(true));
      std::thread([socket] { serve(*socket); }).detach();
    }
  }
  static void serve(tcp::socket& socket) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
        "Cache-Control: no-store\r\nContent-Length: 2\r\n\r\nok";
    asio::streambuf buffer;
    for (;;) {
      boost::system::error_code ec;
      auto n = asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) return;
      buffer.consume(n);
      asio::write(socket, asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Stats {
  double p50, p99, mean;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99), sum / ms.size()};
}

constexpr int kWarmup = 50;
constexpr int kCalls = 1000;

}  // namespace

int main() {
  auto home = std::filesystem::temp_directory_path() / ("zx-bench-invoke-" + zx::random_hex(6));
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  PingServer ping;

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

  const std::string body = R"JS(
    const url = "http://127.0.0.1:)JS" + std::to_string(ping.port()) + R"JS(/ping";
    const warm = )JS" + std::to_string(kWarmup) + R"JS(, n = )JS" + std::to_string(kCalls) + R"JS(;
    const invoke = [], fetches = [];
    for (let i = 0; i < warm; i++) { await __ZORVADEX_INVOKE__("bridge_status"); await (await fetch(url)).text(); }
    for (let i = 0; i < n; i++) {
      let t = performance.now();
      await __ZORVADEX_INVOKE__("bridge_status");
      invoke.push(performance.now() - t);
      t = performance.now();
      await (await fetch(url)).text();
      fetches.push(performance.now() - t);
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
  auto invoke = stats_of(to_ms(parsed["invoke"].as_array()));
  auto fetch = stats_of(to_ms(parsed["fetches"].as_array()));
  std::printf("%-28s %8s %8s %8s %10s\n", "", "p50 ms", "p99 ms", "mean ms", "calls/s");
  std::printf("%-28s %8.3f %8.3f %8.3f %10.0f\n", "bridge_status (invoke)", invoke.p50, invoke.p99, invoke.mean,
              1000.0 / invoke.mean);
  std::printf("%-28s %8.3f %8.3f %8.3f %10.0f\n", "fetch() of loopback HTTP", fetch.p50, fetch.p99, fetch.mean,
              1000.0 / fetch.mean);
  std::printf("ratio=%.2f\n", fetch.p50 / invoke.p50);
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  std::_Exit(0);  // the bridge's tasks are not shut down: the measurement is over
}
