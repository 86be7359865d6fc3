// The agent APK download server (tests/fixtures/apk_server.py) for GoogleTest tests: a
// child process serving HTTPS and HTTP on 127.0.0.1 with a test authority that the
// test process trusts through SSL_CERT_FILE while the server lives.
#pragma once

#include "common/platform.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zx::test {

class ApkServer {
 public:
  ApkServer();
  ~ApkServer();
  ApkServer(const ApkServer&) = delete;
  ApkServer& operator=(const ApkServer&) = delete;

  // "https://127.0.0.1:PORT" + path, or the plain HTTP one.
  [[nodiscard]] std::string https(const std::string& path) const;
  [[nodiscard]] std::string http(const std::string& path) const;
  // Requests seen so far for `path` (without the query).
  [[nodiscard]] int hits(const std::string& path) const;

 private:
  std::filesystem::path dir_;
  platform::ChildProcess child_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::optional<std::string> saved_cert_file_;
};

}  // namespace zx::test
