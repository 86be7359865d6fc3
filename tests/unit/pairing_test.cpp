/*
 * Tests the bridge's pairing file: the validity rule for a token and join URL, save_pairing
 * writing exact JSON through an owner-only temporary, load_pairing accepting only a well-formed
 * valid pairing from a small regular file, delete_pairing, and the masked token hint. Each test
 * gets a fresh folder from the PairingFile fixture. The helpers below build tokens of an exact
 * length. They also run loads that could block in a separate process under a time and memory
 * limit.
 */
#include "bridge/src/pairing.hpp"
#include "common/files.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zx::bridge;

namespace {

// Gives each test an empty folder of its own under the system temporary directory, so tests never
// see each other's pairing.json.
class PairingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random_hex suffix keeps concurrent runs of the suite from sharing a folder.
    dir_ = fs::temp_directory_path() / ("zx-pairing-" + zx::random_hex(6));
    fs::create_directories(dir_);
  }
  // remove_all also takes away the FIFOs, links and folders that tests plant at the file's name; a
  // link is removed, not its target.
  void TearDown() override { fs::remove_all(dir_); }

  // The name load_pairing, save_pairing and delete_pairing use inside a data folder, as the save
  // test confirms by reading data_dir / "pairing.json".
  fs::path file() const { return dir_ / "pairing.json"; }
  // Writes raw bytes, so a load can be fed content, such as broken JSON or UTF-8, that
  // save_pairing would never produce.
  void write(const std::string& bytes) const { ASSERT_TRUE(zx::replace_file(file(), bytes)); }

  fs::path dir_;
};

// A token that passes the rule, `n` bytes long.
std::string token(std::size_t n, std::string_view prefix = "zxbr_") {
  // Pads the prefix with letters chosen by position, 'a' + index % 26: token(7) is "zxbr_" plus
  // 'f' and 'g' for positions 5 and 6. The final substr also cuts the prefix itself when n is
  // shorter than it.
  std::string t(prefix);
  while (t.size() < n) t += static_cast<char>('a' + t.size() % 26);
  return t.substr(0, n);
}

// Loads the pairing in a child process, so that a load that waits or reads without end
// fails the test instead of holding it: the child gets 10 s and 1 GiB more data than it
// started with. "paired", "refused", or how the child failed.
std::string load_in_child(const fs::path& dir) {
  // Forking lets the child hit its limits, or be killed, without taking the test process along.
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child reports only through its exit code, 10 for a pairing and 11 for none, so any other
  // code or a signal means it failed in some other way. _exit skips the copied process's exit
  // handlers.
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("VmData:")) continue;
      // VmData is given in kB: 20000 kB becomes 20480000 bytes, and both the soft and hard data
      // limits become that plus 2^30. If the line is absent, no limit is set.
      const rlim_t used = std::stoull(line.substr(7)) * 1024;
      const rlimit cap{used + (rlim_t{1} << 30), used + (rlim_t{1} << 30)};
      ::setrlimit(RLIMIT_DATA, &cap);
    }
    ::_exit(load_pairing(dir).has_value() ? 10 : 11);
  }
  int status = 0;
  // 1000 polls 10 ms apart make the 10 s limit; WNOHANG keeps the parent from blocking on a child
  // that never ends.
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 10) return "paired";
      if (WIFEXITED(status) && WEXITSTATUS(status) == 11) return "refused";
      if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
      return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // The child was killed and reaped just above, so no zombie is left behind.
  return "still loading after 10 s";
}

// Uses EXPECT rather than ASSERT so it can return a value. On failure the returned stat is all
// zero, which makes the caller's mode and inode checks fail as well.
struct stat stat_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace

TEST_F(PairingFile, RuleCountsBytesAndComparesPrefixesExactly) {
  struct Case {
    std::string token, join_url;
    bool valid;
  };
  const Case cases[] = {
      {token(34), "wss://hub", false},
      {token(35), "wss://hub", true},
      {token(200), "wss://hub", true},
      {token(201), "wss://hub", false},
      {token(40, "ZXbr_"), "wss://hub", false},
      {token(40, "zxbr-"), "wss://hub", false},
      {token(40, "xzbr_"), "wss://hub", false},
      {token(40), "ws://", true},
      {token(40), "wss://", true},
      {token(40), "WSS://hub", false},
      {token(40), "Ws://hub", false},
      {token(40), "https://hub", false},
      {token(40), "", false},
      {token(40), "ws:/" + std::string(10, 'a'), false},
      {token(40), "ws://" + std::string(495, 'h'), true},
      {token(40), "ws://" + std::string(496, 'h'), false},
      // Lengths are bytes: 33 ASCII bytes and one two-byte character make 35.
      {token(33) + "\xc3\xa9", "wss://hub", true},
  };
  // The failure label prints the token's length and the URL, so a failing row can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(pairing_is_valid({c.token, c.join_url}), c.valid) << c.token.size() << " " << c.join_url;
}

TEST_F(PairingFile, SaveWritesTheExactBytesReadableByTheOwnerOnly) {
  const Pairing pairing{token(36) + "\"\t/\\\x01", "wss://hub.vn/ph\xc3\xb2ng?a=1&b=\xe2\x80\xa6"};
  // Neither folder level exists yet, so the save must create the data folder.
  const fs::path data_dir = dir_ / "nested" / "data";
  ASSERT_TRUE(save_pairing(data_dir, pairing));
  const fs::path target = data_dir / "pairing.json";
  EXPECT_EQ(zx::read_file(target).value(),
            "{\"token\":\"" + token(36) + "\\\"\\t/\\\\\\u0001\",\"join_url\":\"wss://hub.vn/ph\xc3\xb2ng?a=1&b=\xe2\x80\xa6\"}");
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0600.
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(data_dir / "pairing.json.tmp"));
  EXPECT_EQ(load_pairing(data_dir), pairing);
}

TEST_F(PairingFile, SaveGoesThroughAnOwnerOnlyTemporaryFile) {
  // A stale temporary file left open to everyone, and an old pairing readable by all.
  ASSERT_TRUE(zx::replace_file(file(), "old", {.mode = 0644}));
  std::ofstream(dir_ / "pairing.json.tmp") << "stale, and longer than the new content will be";
  fs::permissions(dir_ / "pairing.json.tmp", fs::perms(0666));
  // Recorded before the save, to tell whether the result is this very inode.
  const ino_t temp_inode = stat_of(dir_ / "pairing.json.tmp").st_ino;

  const Pairing pairing{token(40), "wss://hub/join"};
  ASSERT_TRUE(save_pairing(dir_, pairing));
  // The new file is the temporary's inode: the temporary itself had mode 0600.
  const struct stat st = stat_of(file());
  EXPECT_EQ(st.st_ino, temp_inode);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "pairing.json.tmp"));
  // The stale text was longer than the new one. A leftover tail would count as trailing content,
  // which load refuses, so an equal load shows the temporary was truncated.
  EXPECT_EQ(load_pairing(dir_), pairing);
}

// A data folder below a regular file makes the save fail. The error is searched for the whole
// token and for its prefix alone, and must still say something.
TEST_F(PairingFile, SaveFailureNamesTheCauseNotTheToken) {
  write("x");
  const std::string secret = token(40);
  auto saved = save_pairing(file() / "sub", {secret, "wss://hub"});  // data directory below a file
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find(secret), std::string::npos);
  EXPECT_EQ(saved.error().find("zxbr_"), std::string::npos);
  EXPECT_FALSE(saved.error().empty());
}

// Whitespace of space, tab, CR and LF may surround the object, but a BOM or form feed may not.
// Trailing text, a second document, a repeated token or join_url, a wrong kind, bad UTF-8, a rule
// failure or a key in another case are refused. Unknown keys may repeat and nest. A two-string
// array, token then URL, is accepted.
TEST_F(PairingFile, LoadAcceptsOnlyAUsablePairingAndLeavesTheFileAlone) {
  const std::string t = token(40);
  const std::string ok = "{\"token\":\"" + t + "\",\"join_url\":\"wss://hub\"}";
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool paired;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {" \t\r\n", false},
      {ok, true},
      {" \r\n\t" + ok + "\n\t ", true},
      {"\xef\xbb\xbf" + ok, false},
      {"\f" + ok, false},
      {ok + "x", false},
      {ok + ok, false},
      {"{\"token\":\"" + t + "\"}", false},
      {"{\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":\"" + t + "\",\"token\":\"" + t + "\",\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":\"" + t + "\",\"join_url\":\"wss://hub\",\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":42,\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":\"" + t + "\",\"join_url\":null}", false},
      {"{\"x\":[1,{\"y\":null}],\"join_url\":\"wss://hub\",\"token\":\"" + t + "\"}", true},
      {"{\"x\":1,\"x\":2,\"token\":\"" + t + "\",\"join_url\":\"wss://hub\"}", true},
      {"{\"token\":\"" + t + "\xff\",\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":\"" + token(34) + "\",\"join_url\":\"wss://hub\"}", false},
      {"{\"token\":\"" + t + "\",\"join_url\":\"http://hub\"}", false},
      {"{\"Token\":\"" + t + "\",\"join_url\":\"wss://hub\"}", false},
      {"[\"" + t + "\",\"wss://hub\"]", true},
      {"[\"" + t + "\"]", false},
      {"[\"" + t + "\",\"wss://hub\",\"x\"]", false},
      {"\"" + t + "\"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    // Removing an absent file just returns false, so each case starts with no file.
    fs::remove(file());
    if (c.content) write(*c.content);
    const auto loaded = load_pairing(dir_);
    const std::string label = c.content.value_or("<missing>");
    EXPECT_EQ(loaded.has_value(), c.paired) << label;
    if (loaded) {
      // Extra keys and the array form yield the same pairing as the plain object.
      EXPECT_EQ(*loaded, (Pairing{t, "wss://hub"})) << label;
    }
    if (c.content) {
      // Every case, accepted or refused, must leave the bytes on disk as written: a load never
      // rewrites or deletes the file.
      EXPECT_EQ(zx::read_file(file()).value(), *c.content) << label;
    }
  }
}

// What someone plants at the file's name is not a pairing, and reading it neither
// waits (a FIFO nobody writes) nor grows without end (a device that never ends), nor
// takes in a file far larger than any pairing.
TEST_F(PairingFile, LoadRefusesWhatIsNotASmallRegularFileWithoutWaiting) {
  // The FIFO and the endless device run in a child because a plain read of them could hang the
  // test; the folder and size cases finish either way, so they run here.
  const std::string ok = "{\"token\":\"" + token(40) + "\",\"join_url\":\"wss://hub\"}";
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading with no writer blocks, so only a load that avoids that open returns
  // "refused" within the child's 10 s.
  EXPECT_EQ(load_in_child(dir_), "refused") << "a FIFO";
  fs::remove(file());
  // /dev/zero never reaches end of file, so reading to the end would only stop at the child's 1
  // GiB or time limit.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(load_in_child(dir_), "refused") << "an endless device";
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(load_pairing(dir_).has_value()) << "a folder";
  fs::remove(file());
  // Spaces alone are allowed after the object, so refusing this file comes from its size: the
  // limit lies between 60 and 70 KiB.
  write(ok + std::string(70 * 1024, ' '));
  EXPECT_FALSE(load_pairing(dir_).has_value()) << "a pairing padded past 64 KiB";
  write(ok + std::string(60 * 1024, ' '));
  EXPECT_TRUE(load_pairing(dir_).has_value()) << "a pairing padded within 64 KiB";
  // A link to a regular file is followed as before.
  const fs::path elsewhere = dir_ / "kept.json";
  // The link now points to a valid regular file, showing the earlier /dev/zero refusal is about
  // the target, not the link.
  fs::rename(file(), elsewhere);
  fs::create_symlink(elsewhere, file());
  EXPECT_TRUE(load_pairing(dir_).has_value()) << "a link to the pairing";
}

// Deleting counts as success when the file is already gone or the data folder does not exist.
TEST_F(PairingFile, DeleteRemovesTheFileAndToleratesItsAbsence) {
  write("{}");
  EXPECT_TRUE(delete_pairing(dir_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(delete_pairing(dir_));
  EXPECT_TRUE(delete_pairing(dir_ / "no-such-dir"));

  // Any other failure comes back with its text, and the thing stays.
  fs::create_directories(file() / "inside");
  // A non-empty folder at the file's name cannot be removed as a file. The error text, with its OS
  // number, is compared exactly.
  auto failed = delete_pairing(dir_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(PairingFile, HintShowsTheFixedPrefixAndTheLastFourCharacters) {
  struct Case {
    std::string token, hint;
  };
  // The tail is counted in characters, not bytes. In the third row the last four are a token
  // letter, 'x', a two-byte and a three-byte character, seven bytes in all. Of five two-byte
  // characters only the last four stay, shorter tokens are kept whole, and every row starts with
  // "zxbr_" whatever the token's own prefix.
  const Case cases[] = {
      {token(40), "zxbr_\xe2\x80\xa6" + token(40).substr(36)},
      {"other_prefix_1234", "zxbr_\xe2\x80\xa6" "1234"},
      {token(35) + "x\xc3\xa9\xe2\x82\xac", "zxbr_\xe2\x80\xa6" + token(35).substr(34) + "x\xc3\xa9\xe2\x82\xac"},
      {"abc\xf0\x9f\x98\x80", "zxbr_\xe2\x80\xa6" "abc\xf0\x9f\x98\x80"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "zxbr_\xe2\x80\xa6\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"ab", "zxbr_\xe2\x80\xa6" "ab"},
      {"", "zxbr_\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_pairing_token(c.token), c.hint) << c.token;
  // A valid token gives nine characters: the prefix, the ellipsis and four more.
  EXPECT_EQ(mask_pairing_token(token(200)).size(), 5u + 3u + 4u);
}
