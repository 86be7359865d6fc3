// The media file server on its own, for the end-to-end tests and the media benchmark:
//   media_serve DATA_DIR [--tls] [--origin ORIGIN]... [--threads N] [--head-ms N]
//               [--not-answering-ms N] FOLDER...
// shares each FOLDER, serves on 127.0.0.1, prints one JSON line {"url", "keys", "cert"}
// (cert: the PEM file of the TLS certificate, or null) and runs until stdin closes.
#include "bridge/src/library/library.hpp"
#include "bridge/src/library/server.hpp"
#include "bridge/src/tls.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

int main(int argc, char** argv) {
  zx::platform::ignore_broken_pipes();  // before any thread
  if (argc < 2) {
    std::cerr << "usage: media_serve DATA_DIR [--tls] [--origin ORIGIN]... [--threads N] FOLDER...\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  bool tls_on = false;
  int threads = 4;
  zx::bridge::MediaServerLimits limits;
  std::vector<std::string> origins;
  std::vector<std::string> folders;
  std::optional<std::chrono::milliseconds> not_answering;
  // Arguments after DATA_DIR are read in order; an option whose value is missing, or any other
  // word, is taken as a folder, so a trailing "--threads" is shared as a folder of that name.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls") tls_on = true;
    else if (arg == "--origin" && i + 1 < argc) origins.emplace_back(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc) threads = std::stoi(argv[++i]);
    else if (arg == "--head-ms" && i + 1 < argc) limits.head_read = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (arg == "--not-answering-ms" && i + 1 < argc) not_answering = std::chrono::milliseconds(std::stoi(argv[++i]));
    else folders.push_back(arg);
  }

  auto library = zx::bridge::open_media_library(data_dir);
  // Applied only when the option was given; otherwise the lanes keep their own setting.
  if (not_answering) library->lanes->set_not_answering(*not_answering);
  json::array keys;
  // Folders are added in order, so keys follows the command line; the first folder that fails ends
  // the program with status 1 before anything listens.
  for (const auto& folder : folders) {
    auto share = zx::bridge::add_media_folder(*library, folder);
    if (!share) {
      std::cerr << "media_serve: " << folder << ": " << share.error() << "\n";
      return 1;
    }
    keys.emplace_back(share->key);
  }
  // Stays JSON null unless TLS is on.
  json::value cert = nullptr;
  std::shared_ptr<asio::ssl::context> tls;
  if (tls_on) {
    auto made = zx::bridge::make_local_tls_config();
    if (!made) {
      std::cerr << "media_serve: " << made.error() << "\n";
      return 1;
    }
    const auto pem = data_dir / "cert.pem";
    // A failed write ends the program with status 1 and no message.
    if (!zx::replace_file(pem, zx::bridge::certificate_pem(*made))) return 1;
    cert = pem.string();
    tls = made->server_config;
  }

  asio::io_context io;
  // Keeps io.run() in the pool threads from returning while no handler is queued, until io.stop().
  auto work = asio::make_work_guard(io);
  // Port 0 lets the system pick a free port, read back on the next line for the printed URL.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  zx::CancelToken cancel;
  zx::bridge::MediaServerConfig config{
      .library = library,
      .origins = std::make_shared<const std::vector<std::string>>(origins),
      .tls = tls,
      .limits = limits};
  zx::spawn(io.get_executor(),
            zx::bridge::run_media_server(io.get_executor(), std::move(listener), std::move(config), cancel),
            asio::detached);
  std::vector<std::thread> pool;
  // With --threads 0 or less no thread runs the context, so the server never serves.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  json::object line;
  line["url"] = std::string(tls_on ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/m/" + library->token;
  line["keys"] = std::move(keys);
  line["cert"] = std::move(cert);
  // std::endl flushes, so a parent reading the pipe gets the line at once.
  std::cout << json::serialize(line) << std::endl;

  char byte;
  // Blocks until stdin reaches end of file or a read fails; any bytes read are discarded.
  while (::read(0, &byte, 1) > 0) {
  }
  // The server is cancelled first, then the context is stopped so run returns in every pool thread
  // before they are joined.
  cancel.cancel();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
