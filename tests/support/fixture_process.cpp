/*
 * Starts a Python fixture with the port file's path as its last argument, polls that file until it
 * holds a port, and kills the child in the destructor. TempFolder gives tests a randomly named
 * scratch folder that is removed recursively.
 */
#include "tests/support/fixture_process.hpp"

#include "common/random.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zx::test {

FixtureProcess::FixtureProcess(const std::string& script, std::vector<std::string> args,
                               const std::filesystem::path& work) {
  // The random suffix keeps fixtures started in the same work folder from reading each other's
  // port file.
  const auto port_file = work / ("port-" + random_hex(4));
  args.insert(args.begin(), (std::filesystem::path(ZX_SOURCE_DIR) / "tests" / "fixtures" / script).string());
  args.push_back(port_file.string());
  auto child = platform::start_process("/usr/bin/python3", args);
  if (!child) throw std::runtime_error("cannot start " + script + ": " + child.error());
  child_ = std::move(*child);
  // 200 tries 50 ms apart give the 10 s limit; an empty or half-written file fails the read and is
  // tried again.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(port_file);
    unsigned port = 0;
    if (in >> port) {
      port_ = static_cast<unsigned short>(port);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child_.pid(), SIGKILL);
  // The child is killed just above because a throwing constructor runs no destructor.
  throw std::runtime_error(script + " did not come up within 10 s");
}

FixtureProcess::~FixtureProcess() {
  if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
}

TempFolder::TempFolder() : path_(std::filesystem::temp_directory_path() / ("zx-test-" + random_hex(8))) {
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zx::test
