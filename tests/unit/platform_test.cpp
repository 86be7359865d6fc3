#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

fs::path temp_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("zx-") + name + "-" + zx::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

// What `script`, run by a shell the program starts with `out` as its $1, wrote to `out`;
// the reason when it did not start, end well or write.
std::expected<std::string, std::string> child_wrote(const char* script, const fs::path& out) {
  auto child = zx::platform::start_process("/bin/sh", {"-c", script, "sh", out.string()});
  if (!child) return std::unexpected(child.error());
  auto status = zx::test::run(zx::platform::wait_exit(*child, 10s));
  if (!status || *status != 0) return std::unexpected(std::string("the shell did not end with status 0"));
  auto text = zx::read_file(out);
  if (!text) return std::unexpected(std::string("nothing written"));
  return std::move(*text);
}

}  // namespace

TEST(Files, ReplaceWritesWholeFileWithModeAndLeavesNoTemporary) {
  const auto dir = temp_dir("files");
  const auto target = dir / "pairing.json";
  ASSERT_TRUE(zx::replace_file(target, "old"));
  ASSERT_TRUE(zx::replace_file(target, "{\"new\":1}", {.temp_suffix = ".tmp", .mode = 0600}));
  EXPECT_EQ(zx::read_file(target).value(), "{\"new\":1}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "pairing.json.tmp"));

  // A failed replacement keeps the old file and removes its temporary.
  const auto missing = dir / "no-such-dir" / "x.json";
  EXPECT_FALSE(zx::replace_file(missing, "x"));
  fs::remove_all(dir);
}

TEST(Files, ReplaceNeverWritesThroughALinkPlantedAtTheTemporaryName) {
  const auto dir = temp_dir("files-link");
  const auto target = dir / "pairing.json";
  const auto victim = dir / "victim.txt";
  ASSERT_TRUE(zx::replace_file(victim, "precious"));
  fs::create_symlink(victim, dir / "pairing.json.tmp");
  ASSERT_TRUE(zx::replace_file(target, "{\"token\":\"zxbr_secret\"}", {.mode = 0600}));
  EXPECT_EQ(zx::read_file(victim).value(), "precious");
  EXPECT_EQ(zx::read_file(target).value(), "{\"token\":\"zxbr_secret\"}");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "pairing.json.tmp")));

  // A unique temporary name is never removed: a file already there makes the write fail.
  ASSERT_TRUE(zx::replace_file(dir / "other.part", "not ours"));
  EXPECT_FALSE(zx::replace_file(dir / "other", "x", {.temp_suffix = ".part", .remove_stale_temp = false}));
  EXPECT_EQ(zx::read_file(dir / "other.part").value(), "not ours");
  fs::remove_all(dir);
}

TEST(Random, HexHasTheRequestedLengthAndDiffers) {
  const auto a = zx::random_hex(16), b = zx::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Platform, StartsWithArgumentVectorAndWaitsForExit) {
  const auto dir = temp_dir("spawn");
  // An argument with spaces and quotes must reach the program as one argument, untouched.
  const std::string arg = "it's a \"test\"; rm -rf /";
  auto child = zx::platform::start_process("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh", arg,
                                                        (dir / "out").string()});
  ASSERT_TRUE(child);
  auto status = zx::test::run(zx::platform::wait_exit(*child, 10s));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(zx::read_file(dir / "out").value(), arg);
  fs::remove_all(dir);
}

// A child gets the standard streams only: none of the program's sockets (Asio's are not
// close-on-exec), which a long-lived child would otherwise keep open after we close them.
TEST(Platform, ChildGetsNoneOfTheProgramsSockets) {
  const auto dir = temp_dir("spawn-fds");
  asio::io_context io;
  using asio::ip::tcp;
  tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  ASSERT_TRUE(client.is_open() && accepted.is_open());

  const auto listing = dir / "fds";
  const auto text = child_wrote("ls -l /proc/self/fd > \"$1\"", listing);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(" 1 -> " + listing.string()), std::string::npos) << *text;
  EXPECT_EQ(text->find("socket:"), std::string::npos) << *text;
  fs::remove_all(dir);
}

// The program ignores SIGPIPE (a write to a closed socket is an EPIPE, not its end); a
// process it starts gets the default back, as if started from a shell.
TEST(Platform, BrokenPipesAreIgnoredHereButNotInChildren) {
  const auto dir = temp_dir("spawn-sigpipe");
  zx::platform::ignore_broken_pipes();
  // SigIgn is a mask in hexadecimal, bit N - 1 for signal N.
  const auto pipe_ignored = [](const std::string& status) {
    const auto at = status.find("SigIgn:");
    if (at == std::string::npos) return std::optional<bool>();
    const auto mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return std::optional<bool>((mask >> (SIGPIPE - 1)) & 1);
  };
  EXPECT_EQ(pipe_ignored(*zx::read_file("/proc/self/status")), true);
  const auto text = child_wrote("cat /proc/$$/status > \"$1\"", dir / "status");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(pipe_ignored(*text), false) << *text;
  fs::remove_all(dir);
}

TEST(Platform, MissingProgramFailsWithTheSystemText) {
  auto child = zx::platform::start_process("/nonexistent/adb", {"start-server"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), zx::platform::error_text(ENOENT));
}

TEST(Platform, WaitThatGivesUpLeavesTheChildRunningAndReapsItLater) {
  auto child = zx::platform::start_process("/bin/sleep", {"0.3"});
  ASSERT_TRUE(child);
  const int pid = child->pid();
  auto status = zx::test::run(zx::platform::wait_exit(*child, 20ms));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the limit passed first";
  EXPECT_EQ(::kill(pid, 0), 0) << "the child is left running";
  { auto dropped = std::move(*child); }
  // Once it exits, the background reaper collects it: no zombie remains.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = ::kill(pid, 0) != 0;
  }
  EXPECT_TRUE(gone);
}

// A wait aborted from outside (the bridge's start given up) ends at once with "not
// exited": it never falls back to a blocking wait for a child that may hang for ever.
TEST(Platform, AbortedWaitNeverBlocksOnARunningChild) {
  auto child = zx::platform::start_process("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  const int pid = child->pid();
  asio::io_context io;
  std::optional<std::expected<std::optional<int>, std::string>> status;
  auto wait = [](zx::platform::ChildProcess& child, auto& status) -> asio::awaitable<void> {
    status = co_await zx::platform::wait_exit(child, 60s);
  };
  auto waiter = zx::spawn_task(io.get_executor(), wait(*child, status));
  asio::steady_timer abort_after(io, 50ms);
  abort_after.async_wait([&](auto) { waiter.abort(); });
  io.run_for(10s);
  ASSERT_TRUE(waiter.done()) << "the aborted wait is still blocked";
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(*status);
  EXPECT_FALSE(status->value().has_value()) << "the child has not exited";
  EXPECT_EQ(::kill(pid, 0), 0) << "the child is left running";
  ::kill(pid, SIGKILL);
}

TEST(Platform, ExecutableFolderIsTheTestBinarysFolder) {
  auto folder = zx::platform::executable_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::exists(*folder / "unit_tests"));
}
