// Helpers shared by the benchmarks: the adb command-line tool run to its end, and one
// task run on a context of its own.
#pragma once

#include "common/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace zx::bench {

// Runs the adb command-line tool to its end with its output thrown away; returns its status.
inline int run_adb_cli(const std::string& adb, const std::vector<std::string>& args) {
  std::vector<std::string> storage{adb};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, adb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + adb);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename T>
T run_once(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = zx::spawn(io.get_executor(), std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zx::bench
