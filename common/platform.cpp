#include "common/platform.hpp"

#include "common/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;

namespace zx::platform {

std::string error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string system_error_text(int error_number) {
  return error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string error_code_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return system_error_text(ec.value());
  return ec.message();
}

bool limit_unsent(int socket_fd) {
  constexpr int kUnsent = 64 * 1024;
  return ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsent, sizeof kUnsent) == 0;
}

bool raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void ignore_broken_pipes() { (void)::signal(SIGPIPE, SIG_IGN); }

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> roaming_data_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return std::filesystem::path(config);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return std::unexpected(std::string("unable to resolve the application data folder: HOME is not set"));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  // Still running: reap it whenever it ends, without keeping anyone waiting.
  std::thread([pid = pid_] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child gets the standard streams and nothing else: every other descriptor that
  // is not close-on-exec (Asio opens and accepts sockets without it) would otherwise
  // stay open in it, and a long-lived child (the browser behind xdg-open) would hold
  // our connections half-open and our listeners taken after we close them.
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(error_text(rc));
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // An ignored SIGPIPE would carry over to the child (see ignore_broken_pipes).
  posix_spawnattr_t attributes;
  if (rc == 0) rc = ::posix_spawnattr_init(&attributes);
  const bool with_attributes = rc == 0;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, storage[0].c_str(), &actions, &attributes, argv.data(), environ);
  if (with_attributes) ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(error_text(rc));
  return ChildProcess(pid);
}

namespace {

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child's pid when it has exited and is now reaped, 0 while it runs, -1 on an error.
pid_t reap_now(pid_t pid, int& status) {
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r;
}

// Waits until the pid file descriptor becomes readable, which it does when the child exits.
asio::awaitable<bool> exit_signalled(int pidfd) {
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, pidfd);
  auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
  descriptor.release();
  co_return !ec;
}

}  // namespace

asio::awaitable<std::expected<std::optional<int>, std::string>> wait_exit(ChildProcess& child,
                                                                          std::chrono::steady_clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int status;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
  if (pidfd >= 0) {
    auto signalled = co_await run_guarded(exit_signalled(pidfd), nullptr, deadline);
    ::close(pidfd);
    if (!signalled) co_return std::optional<int>{};
    // Readable means exited, but a wait that ended by abort or error says nothing: reap
    // without blocking either way, since a hung child would hold a run-time thread.
    const pid_t r = reap_now(child.pid_, status);
    if (r < 0) co_return std::unexpected(error_text(errno));
    if (r == 0) co_return std::optional<int>{};
    child.pid_ = -1;
    co_return exit_status(status);
  } else {
    // No pidfd support: look every 20 ms instead.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const pid_t r = reap_now(child.pid_, status);
      if (r > 0) {
        child.pid_ = -1;
        co_return exit_status(status);
      }
      if (r < 0) co_return std::unexpected(error_text(errno));
      if (Clock::now() >= deadline) co_return std::optional<int>{};
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace zx::platform
