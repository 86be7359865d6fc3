/*
 * Runs the Python fixture server in a fresh temp directory, waits until it writes ports.json with
 * its HTTPS and HTTP ports, then points SSL_CERT_FILE at the ca.pem in that directory so HTTPS
 * clients accept it. The destructor restores the variable, signals the child and deletes the
 * directory. The URL helpers and hits only read the ports and the hits.json file the server keeps.
 */
#include "tests/support/apk_server.hpp"

#include "common/files.hpp"
#include "common/random.hpp"

#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ApkServer::ApkServer() : dir_(fs::temp_directory_path() / ("zx-apk-server-" + random_hex(6))) {
  fs::create_directories(dir_);
  auto child = platform::start_process(
      "/usr/bin/python3", {std::string(ZX_SOURCE_DIR) + "/tests/fixtures/apk_server.py", dir_.string()});
  if (!child) throw std::runtime_error("apk server: " + child.error());
  child_ = std::move(*child);
  // Making the test authority takes a moment; 20 s is far more than it needs.
  for (int i = 0; i < 2000; ++i) {
    if (auto text = read_file(dir_ / "ports.json")) {
      const auto ports = boost::json::parse(*text).as_object();
      https_port_ = static_cast<int>(ports.at("https").as_int64());
      http_port_ = static_cast<int>(ports.at("http").as_int64());
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (https_port_ == 0) throw std::runtime_error("apk server did not start");
  // Keeps the earlier value so the destructor can put it back, or unset it if there was none.
  if (const char* old = std::getenv("SSL_CERT_FILE")) saved_cert_file_ = old;
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
}

ApkServer::~ApkServer() {
  if (saved_cert_file_) ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  ::kill(child_.pid(), SIGTERM);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

std::string ApkServer::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string ApkServer::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

int ApkServer::hits(const std::string& path) const {
  // No hits.json yet means zero hits for every path.
  auto text = read_file(dir_ / "hits.json");
  if (!text) return 0;
  const auto counts = boost::json::parse(*text).as_object();
  const auto* count = counts.if_contains(path);
  return count ? static_cast<int>(count->as_int64()) : 0;
}

}  // namespace zx::test
