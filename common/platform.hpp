// The few operating-system services the program needs beyond Asio, behind one small
// interface. On Windows these are CreateProcess with CREATE_NO_WINDOW, GetModuleFileName
// and FormatMessage; here they are posix_spawn, /proc/self/exe and strerror.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zx::platform {

// File name of the adb executable on this platform.
#ifdef _WIN32
inline constexpr const char* kAdbExecutable = "adb.exe";
#else
inline constexpr const char* kAdbExecutable = "adb";
#endif

// The operating system's text for an error number.
std::string error_text(int error_number);

// The form users and the hub see for system failures: the text, then " (os error N)".
std::string system_error_text(int error_number);

// A socket or file error as users see system failures; Asio's own conditions (end of
// stream) are not operating-system errors and keep their plain text.
std::string error_code_text(const boost::system::error_code& ec);

// For a socket that sends in bulk: writes stop taking bytes once 64 KiB of what it holds
// are unsent, and it reports room again once fewer are (TCP_NOTSENT_LOWAT). What a
// socket holds beyond the reader's window is sent later, by the processing of the
// reader's acknowledgements; when the reader is on this machine (adb, the window's web
// view) that runs on the reader's own thread, which then spends its time sending our
// bytes to itself. With little left unsent, they leave from our own write. False where
// the system has no such limit (Windows): the socket is then as it was.
bool limit_unsent(int socket_fd);

// Raises the soft limit on open descriptors to the hard one, at the program's start: each
// media request that waits holds two (its connection and its file), and the media
// queues' bounds exceed the usual soft limit of 1024. False when it could not be raised.
bool raise_descriptor_limit();

// Makes a write to a socket or pipe whose reader has gone fail with EPIPE rather than
// end the process with SIGPIPE: sendfile and splice take no MSG_NOSIGNAL, and a server
// that shuts a connection while a pool thread may still send on it must not die of it.
// At the start of main, before any thread. Processes started by start_process get the
// default back.
void ignore_broken_pipes();

// Folder that holds the running executable, if it can be found.
std::optional<std::filesystem::path> executable_folder();

// The user's roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config (the Roaming known folder on Windows).
std::expected<std::filesystem::path, std::string> roaming_data_folder();

// A started child process. Its standard streams are the program's own and it gets no
// other descriptor of ours; it inherits the current folder, and it never gets a
// console window of its own.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was not waited for to its end is reaped in the background once it
  // exits, so it never lingers as a zombie; it is not stopped.
  ~ChildProcess();

  [[nodiscard]] int pid() const { return pid_; }

 private:
  friend boost::asio::awaitable<std::expected<std::optional<int>, std::string>> wait_exit(
      ChildProcess&, std::chrono::steady_clock::duration);
  int pid_ = -1;
};

// Starts `program` with the argument vector `args` (not including the program itself).
// A program without a slash is looked up in PATH. Fails with the operating system's text.
std::expected<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);

// Waits for the child to exit, at most `limit`. Gives its exit status (128 + signal for
// a signalled child), nothing when the limit passed first (the child is left running),
// or the operating system's text when waiting failed.
boost::asio::awaitable<std::expected<std::optional<int>, std::string>> wait_exit(
    ChildProcess& child, std::chrono::steady_clock::duration limit);

}  // namespace zx::platform
