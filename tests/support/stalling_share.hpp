// A FUSE view of a folder whose calls can be made to wait, like a network share whose
// server stops answering: tests/fixtures/stall_fs.py (or stall_all_fs.py), driven through
// its stdin, its answers in a log file. Closing it lets every waiting call go on and
// unmounts. Needs /dev/fuse.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zx::test {

class StallingShare {
 public:
  // `script`: the fixture's file name; `options`: further command-line options, as the
  // shell reads them. Each call waits at most 60 s and the file system lives at most 240 s.
  StallingShare(const std::string& script, const std::filesystem::path& source, const std::filesystem::path& mount,
                const std::filesystem::path& log, const std::string& options = {})
      : log_(log) {
    const std::string path = std::string(ZX_SOURCE_DIR) + "/tests/fixtures/" + script;
    const std::string command = "exec /usr/bin/python3 '" + path + "' '" + source.string() + "' '" + mount.string() +
                                "' --most-stall 60 --life 240 " + options + " >'" + log.string() + "' 2>'" +
                                log.string() + ".err'";
    pipe_ = ::popen(command.c_str(), "w");
    ready_ = pipe_ && answered("ready", std::chrono::seconds(15));
  }
  ~StallingShare() {
    if (pipe_) ::pclose(pipe_);
  }
  StallingShare(const StallingShare&) = delete;
  StallingShare& operator=(const StallingShare&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // The end of what the file system wrote to its standard error.
  [[nodiscard]] std::string why() const {
    std::ifstream in(log_.string() + ".err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (err.empty()) return "(no error output)";
    return err.substr(err.size() > 500 ? err.size() - 500 : 0);
  }
  // Sends a control line ("stall", "release") and waits for it to be taken.
  bool say(const std::string& word) {
    if (!pipe_) return false;
    std::fputs((word + "\n").c_str(), pipe_);
    std::fflush(pipe_);
    return answered(word, std::chrono::seconds(10));
  }

 private:
  // The next line of the log, once it is there.
  bool answered(const std::string& word, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() > seen_) return lines[seen_++] == word;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path log_;
  FILE* pipe_ = nullptr;
  bool ready_ = false;
  std::size_t seen_ = 0;
};

}  // namespace zx::test
