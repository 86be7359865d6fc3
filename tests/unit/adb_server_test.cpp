#include "bridge/src/adb_server.hpp"

#include "common/platform.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using zx::bridge::AdbServerTiming;

namespace {

const AdbServerTiming kFast{500ms, 1s, 10, 50ms};

// An endpoint on 127.0.0.1 whose port nothing listens on.
tcp::endpoint free_endpoint() {
  // The acceptor takes a port from the system and closes when the function returns, so nothing
  // listens on the returned port afterwards.
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AdbServer : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zx-adb-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in adb: records its arguments in {name}.args, then runs `body`.
  fs::path script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // $0 is the script's own path, so the arguments land beside it in {name}.args, where ran() and
    // the tests read them back.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n" << body << "\n";
    // owner_all sets the execute bit; without it the candidate fails as not executable, as
    // adb-plain does below.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Starts a one-connection listener on the port it was given, then exits with `code`.
  fs::path listening_script(const std::string& name, int code) {
    // The listener runs in the background and binds to $2, the port in `-P <port> start-server`,
    // so the script exits with `code` while the port stays open for up to 10 s.
    return script(name,
                  "/usr/bin/python3 -c '\n"
                  "import socket, sys\n"
                  "s = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
                  "s.listen()\n"
                  "s.settimeout(10)\n"
                  "try:\n"
                  "    s.accept()\n"
                  "except OSError:\n"
                  "    pass\n"
                  "' \"$2\" &\n"
                  "exit " +
                      std::to_string(code));
  }
  bool ran(const fs::path& script) const { return fs::exists(script.string() + ".args"); }

  fs::path dir_;
};

// A configured path goes in front of the defaults exactly as given, even a relative one containing
// "..".
TEST_F(AdbServer, CandidateOrder) {
  const auto folder = zx::platform::executable_folder();
  ASSERT_TRUE(folder.has_value());
  const std::vector<fs::path> defaults{*folder / "platform-tools" / "adb", *folder / "resources" / "platform-tools" / "adb",
                                       "adb"};
  EXPECT_EQ(zx::bridge::list_adb_candidates(std::nullopt), defaults);

  for (const fs::path& configured : {fs::path("/opt/sdk/platform-tools/adb"), fs::path("tools/../adb")}) {
    auto want = defaults;
    want.insert(want.begin(), configured);
    EXPECT_EQ(zx::bridge::list_adb_candidates(configured), want);
  }
}

// With the port already accepting, ensure succeeds without running the candidate, and the probe
// reports true.
TEST_F(AdbServer, AlreadyListening) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto marker = script("adb", "exit 0");
  EXPECT_TRUE(zx::test::run(zx::bridge::ensure_adb_server(listener.local_endpoint(), marker, kFast)).has_value());
  EXPECT_FALSE(ran(marker));
  EXPECT_TRUE(zx::test::run(zx::bridge::probe_adb_port(listener.local_endpoint())));
}

TEST_F(AdbServer, ProbeOfClosedPort) { EXPECT_FALSE(zx::test::run(zx::bridge::probe_adb_port(free_endpoint()))); }

// The missing candidate is skipped, and the starter exits 1 but leaves its listener up, so the
// port check passes and the call succeeds. The candidate after the one that brought the server up
// never runs.
TEST_F(AdbServer, FailingStartIsIgnoredWhenTheServerComesUp) {
  const auto server = free_endpoint();
  const auto missing = dir_ / "missing" / "adb";
  const auto starter = listening_script("adb-exit-1", 1);
  const auto unused = script("adb-unused", "exit 0");
  EXPECT_TRUE(zx::test::run(zx::bridge::ensure_adb_server_with(server, {missing, starter, unused}, kFast)).has_value());
  EXPECT_EQ(read_file(starter.string() + ".args"), "-P " + std::to_string(server.port()) + " start-server\n");
  EXPECT_FALSE(ran(unused));
}

TEST_F(AdbServer, FailureTexts) {
  const auto server = free_endpoint();
  const std::string port = std::to_string(server.port());
  const auto missing = dir_ / "missing" / "adb";
  const auto silent = script("adb-silent", "exit 0");
  const auto not_executable = dir_ / "adb-plain";
  // Written without a permissions call, so the file has no execute bit.
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";

  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::string want;
  };
  // With several candidates, the reported text is that of the last one tried: in the last case the
  // silent script runs but the port stays closed, and then the missing path gives its own error.
  const Case cases[] = {
      {"no candidate", {}, "không tìm thấy adb"},
      {"missing", {missing}, missing.string() + ": No such file or directory"},
      {"not executable", {not_executable}, not_executable.string() + ": Permission denied"},
      {"never listens", {silent}, silent.string() + " chạy nhưng adb server chưa nghe cổng " + port},
      {"last one counts", {silent, missing}, missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zx::test::run(zx::bridge::ensure_adb_server_with(server, c.candidates, kFast)), std::unexpected(c.want));
  }
}

TEST_F(AdbServer, HungStartServerIsLeftRunning) {
  const auto server = free_endpoint();
  // exec replaces the shell with sleep, so the recorded pid is the sleeping process that the test
  // kills at the end.
  const auto hung = script("adb-hung", "echo $$ > \"$0.pid\"\nexec sleep 30");
  const auto next = script("adb-next", "exit 0");

  EXPECT_EQ(zx::test::run(zx::bridge::ensure_adb_server_with(server, {hung}, kFast)),
            std::unexpected(hung.string() + " start-server quá 20 giây"));
  const pid_t first = std::stoi(read_file(hung.string() + ".pid"));
  // On the second call the hung candidate times out again and writes a new pid, then the next
  // candidate runs, and its text is the one reported.
  EXPECT_EQ(zx::test::run(zx::bridge::ensure_adb_server_with(server, {hung, next}, kFast)),
            std::unexpected(next.string() + " chạy nhưng adb server chưa nghe cổng " + std::to_string(server.port())));
  const pid_t second = std::stoi(read_file(hung.string() + ".pid"));
  EXPECT_TRUE(ran(next));

  // Neither hung start-server was stopped; the test ends them itself.
  for (const pid_t pid : {first, second}) {
    // Signal 0 only checks that the process still exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGTERM);
  }
}

// Saves PATH and puts `folder` in front of it for the life of the guard.
class PathGuard {
 public:
  // When PATH is unset, /usr/bin:/bin follows the folder, and the destructor unsets PATH again
  // instead of keeping that value.
  explicit PathGuard(const fs::path& folder) {
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", (folder.string() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~PathGuard() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// When every candidate fails, the text is the bare name's, found through PATH.
TEST_F(AdbServer, BareNameIsTriedLast) {
  const auto server = free_endpoint();
  const auto bare = script("adb", "exit 0");
  PathGuard path(dir_);
  EXPECT_EQ(zx::test::run(zx::bridge::ensure_adb_server(server, dir_ / "missing" / "adb", kFast)),
            std::unexpected("adb chạy nhưng adb server chưa nghe cổng " + std::to_string(server.port())));
  EXPECT_TRUE(ran(bare));
}

}  // namespace
