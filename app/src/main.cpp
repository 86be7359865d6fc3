// Zorvadex Desktop: reads the launch values, builds the shell's context on a thread with
// a large stack, builds the shell (whose set-up hook starts the bridge and opens the
// window) and hands the main thread to the event loop.
#include "app/src/context.hpp"
#include "app/src/exit.hpp"
#include "app/src/invoke.hpp"
#include "app/src/launch.hpp"
#include "app/src/setup.hpp"
#include "common/platform.hpp"
#include "common/threads.hpp"
#include "shell/gtk_backend.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<zx::shell::ShellContext> context;
  std::string failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = zx::app::generate_shell_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}

// Builds the context on its own thread; exits with 101 when that fails.
zx::shell::ShellContext context_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "building the generated context failed: %s\n", job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

// SIGTERM and SIGINT close the application the way closing its window does: the
// handler only writes a byte; a watcher thread asks the shell to end its loop. The
// handler is in place from the first line of main, since the window shows (and the
// bridge runs) while the shell is still being built: a signal then waits in the pipe
// until the shell exists, and the start ends in a clean exit instead of the signal's
// default, which would skip the bridge's shut-down.
int exit_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(exit_pipe[1], &byte, 1);
}

void catch_exit_signals() {
  if (::pipe2(exit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void watch_exit_signals(zx::shell::Shell& shell) {
  if (exit_pipe[0] < 0) return;
  std::thread([&shell] {
    char byte;
    while (::read(exit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    shell.request_exit();
  }).detach();
}

}  // namespace

int main() {
  catch_exit_signals();
  // The bridge shuts connections that its pool threads may still send on.
  zx::platform::ignore_broken_pipes();
  // Before any thread or descriptor: the media queues hold more than 1024 at their bounds.
  (void)zx::platform::raise_descriptor_limit();
  auto launch = zx::app::read_app_launch();
  auto context = context_on_large_stack();

  zx::shell::ShellOptions options;
  options.invoke = zx::app::handle_ipc_invoke;
  options.runtime_threads = zx::runtime_thread_count();
  options.setup = [launch = std::move(launch)](zx::shell::Shell& shell) mutable {
    return zx::app::setup_desktop_app(std::move(launch), shell);
  };
  // The web view's profile lives beside the bridge's files.
  zx::shell::GtkBackendOptions window_options;
  if (auto roaming = zx::platform::roaming_data_folder())
    window_options.data_dir = *roaming / context.config.identifier / "webview";
  auto shell = zx::shell::Shell::build(std::move(context), std::make_unique<zx::shell::GtkBackend>(window_options),
                                       std::move(options));
  if (!shell) {
    std::fprintf(stderr, "không khởi động được Zorvadex Desktop: %s\n", shell.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  watch_exit_signals(**shell);
  (*shell)->run(zx::app::handle_app_exit);
  return 0;
}
