// The real bridge service with its stream server, for end-to-end tests and benchmarks:
//   stream_serve [--bench] [--bench-log PATH] [--tls] [--origin ORIGIN]... [--jar PATH]
//                [--data DIR] [--read-ms N] [--refresh-ms N] [--threads N]
// The adb server is ZX_ADB_SERVER (host:port, default 127.0.0.1:5037) and is never
// started or stopped here. Without --jar a small stand-in jar is written to the data
// folder (fake phones take any jar); without --data a temporary folder is made and
// removed at the end. Prints one JSON line {"relay_port", "tls", "cert"} (cert: the PEM
// file of the bridge's certificate with --tls, else null) and runs until stdin closes,
// then shuts the bridge down.
#include "bridge/src/service.hpp"
#include "bridge/src/tls.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

asio::ip::tcp::endpoint adb_server_from_env() {
  const char* text = std::getenv("ZX_ADB_SERVER");
  std::string value = text && *text ? text : "127.0.0.1:5037";
  const auto colon = value.rfind(':');
  return {asio::ip::make_address(value.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(value.substr(colon + 1)))};
}

int usage() {
  std::cerr << "usage: stream_serve [--bench] [--bench-log PATH] [--tls] [--origin ORIGIN]... [--jar PATH]\n"
               "                    [--data DIR] [--read-ms N] [--refresh-ms N] [--threads N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zx::platform::ignore_broken_pipes();  // before any thread
  zx::bridge::BridgeConfig config;
  config.name = "stream_serve";
  config.version = "0.0.0";
  config.manage_adb_server = false;
  config.refresh_period = std::chrono::milliseconds(500);
  std::optional<fs::path> data_dir;
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--bench") config.bench = true;
    else if (arg == "--tls") config.tls = true;
    else if (arg == "--bench-log" && has_value) config.bench_log = fs::path(argv[++i]);
    else if (arg == "--origin" && has_value) config.allowed_origins.emplace_back(argv[++i]);
    else if (arg == "--jar" && has_value) config.scrcpy_jar = fs::path(argv[++i]);
    else if (arg == "--data" && has_value) data_dir = fs::path(argv[++i]);
    else if (arg == "--read-ms" && has_value)
      config.timings.stream_request_read = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (arg == "--refresh-ms" && has_value)
      config.refresh_period = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (arg == "--threads" && has_value) threads = std::max(1, std::stoi(argv[++i]));
    else return usage();
  }

  const bool own_data = !data_dir;
  if (own_data) {
    std::string pattern = (fs::temp_directory_path() / "stream_serve.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::cerr << "stream_serve: cannot make a temporary folder\n";
      return 1;
    }
    data_dir = fs::path(pattern);
  }
  fs::create_directories(*data_dir);
  config.data_dir = *data_dir;
  if (!config.scrcpy_jar) {
    const auto jar = *data_dir / "scrcpy-server.jar";
    if (!zx::replace_file(jar, std::string(4096, 'j'))) {
      std::cerr << "stream_serve: cannot write " << jar << "\n";
      return 1;
    }
    config.scrcpy_jar = jar;
  }
  config.adb_server = adb_server_from_env();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  auto stop = [&] {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    if (own_data) {
      std::error_code ignored;
      fs::remove_all(*data_dir, ignored);
    }
  };

  auto started = asio::co_spawn(io, zx::bridge::start_bridge_service(config), asio::use_future).get();
  if (!started) {
    std::cerr << "stream_serve: " << started.error() << "\n";
    stop();
    return 1;
  }
  auto handle = *started;
  json::value cert = nullptr;
  if (handle->service->tls) {
    const auto pem = *data_dir / "cert.pem";
    if (!zx::replace_file(pem, zx::bridge::certificate_pem(*handle->service->tls))) {
      std::cerr << "stream_serve: cannot write " << pem << "\n";
      stop();
      return 1;
    }
    cert = pem.string();
  }
  json::object line;
  line["relay_port"] = json::value_from(handle->service->relay_port);
  line["tls"] = handle->service->tls.has_value();
  line["cert"] = std::move(cert);
  std::cout << json::serialize(line) << std::endl;

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  asio::co_spawn(io, zx::bridge::shutdown_bridge_service(handle), asio::use_future).get();
  handle.reset();
  // The shut-down cancels the viewer sessions and encoders without waiting for them.
  // Let them unwind until the run time has no work left, so that their frames are
  // freed rather than reported as leaks at exit, but give up after a while.
  work.reset();
  for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
  return 0;
}
