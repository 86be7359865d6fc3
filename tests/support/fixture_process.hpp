// A Python fixture of tests/fixtures/ run as a child process that listens on
// 127.0.0.1 and writes its port to a file; stopped when the object goes away.
#pragma once

#include "common/platform.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zx::test {

class FixtureProcess {
 public:
  // Runs tests/fixtures/<script> with `args` and then the port file's path; waits at
  // most 10 s for the port. Throws when the fixture does not come up.
  FixtureProcess(const std::string& script, std::vector<std::string> args, const std::filesystem::path& work);
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }

 private:
  platform::ChildProcess child_;
  unsigned short port_ = 0;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zx::test
