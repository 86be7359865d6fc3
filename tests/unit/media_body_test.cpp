// How the media server's bodies leave on a plain connection: sendfile on a non-blocking
// loopback socket that fills up and drains, a file that shrinks under the send, and
// reads that take only what the page cache holds.
#include "bridge/src/library/body.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using zx::bridge::SendStep;

// The system call's number, the same on every architecture; older headers lack its name.
constexpr long kCachestat = 451;

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected loopback pair: [0] sends (non-blocking, small buffer), [1] receives, each
// read waiting at most 10 s.
struct Pair {
  Fd sender{-1};
  Fd receiver{-1};
};

Pair loopback_pair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.fd, 1), 0);
  EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Pair pair;
  pair.receiver.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 16 * 1024;
  ::setsockopt(pair.receiver.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval limit{10, 0};
  ::setsockopt(pair.receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::connect(pair.receiver.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.sender.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::setsockopt(pair.sender.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  return pair;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A file with `content`, open for reading; the path is removed with the test's folder.
struct TempFile {
  std::filesystem::path path;
  Fd fd{-1};
  explicit TempFile(std::string_view content) {
    path = std::filesystem::temp_directory_path() /
           ("zx-media-body-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::write(out.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TempFile() { std::filesystem::remove(path); }
};

// Reads what has arrived, waiting for the first byte; empty at the end, none when the
// read failed or nothing came within the socket's limit.
std::optional<std::string> drain(int fd, std::size_t most) {
  std::string out(most, '\0');
  const ssize_t n = ::recv(fd, out.data(), most, 0);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(MediaBody, SendFileWaitsWhenTheSocketIsFullThenGoesOnToTheEnd) {
  const std::string content = random_bytes(4 * 1024 * 1024 + 3);
  TempFile file(content);
  Pair pair = loopback_pair();
  const std::uint64_t first = 1000;
  std::uint64_t offset = first;
  std::uint64_t remaining = content.size() - first - 10;
  std::string got;
  bool blocked_once = false;
  for (int turn = 0; turn < 100000 && remaining > 0; ++turn) {
    const SendStep step = zx::bridge::send_file(pair.sender.fd, file.fd.fd, offset, remaining);
    ASSERT_NE(step, SendStep::failed);
    if (step == SendStep::blocked) blocked_once = true;
    if (step == SendStep::done) break;
    const auto more = drain(pair.receiver.fd, 256 * 1024);
    ASSERT_TRUE(more) << "nothing arrived of what was sent";
    got += *more;
  }
  EXPECT_TRUE(blocked_once);  // the socket filled up on the way
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(offset, content.size() - 10);
  ::shutdown(pair.sender.fd, SHUT_WR);
  for (int turn = 0; turn < 100000; ++turn) {
    const auto more = drain(pair.receiver.fd, 256 * 1024);
    ASSERT_TRUE(more) << "the end never came";
    if (more->empty()) break;
    got += *more;
  }
  EXPECT_EQ(got, content.substr(first, content.size() - first - 10));
}

TEST(MediaBody, SendFileEndsWhereAShrunkFileEnds) {
  const std::string content = random_bytes(64 * 1024);
  TempFile file(content);
  Pair pair = loopback_pair();
  ASSERT_EQ(::truncate(file.path.c_str(), 5000), 0);
  std::uint64_t offset = 0;
  std::uint64_t remaining = content.size();
  EXPECT_EQ(zx::bridge::send_file(pair.sender.fd, file.fd.fd, offset, remaining), SendStep::failed);
  EXPECT_EQ(offset, 5000u);
  ::shutdown(pair.sender.fd, SHUT_WR);
  std::string got;
  for (int turn = 0; turn < 1000; ++turn) {
    const auto more = drain(pair.receiver.fd, 65536);
    ASSERT_TRUE(more) << "the end never came";
    if (more->empty()) break;
    got += *more;
  }
  EXPECT_EQ(got, content.substr(0, 5000));
}

TEST(MediaBody, SendTextSendsWhatFitsAndSaysWhenToWait) {
  Pair pair = loopback_pair();
  const std::string text = random_bytes(8 * 1024 * 1024);
  std::string_view rest = text;
  EXPECT_EQ(zx::bridge::send_text(pair.sender.fd, rest, false), SendStep::blocked);
  EXPECT_LT(rest.size(), text.size());
  EXPECT_GT(rest.size(), 0u);
}

TEST(MediaBody, CachedReadsTakeWhatIsThereAndStopAtTheEnd) {
  const std::string content = random_bytes(100 * 1024 + 7);
  TempFile file(content);
  std::string buffer(200 * 1024, '\0');
  // Some kernels and file systems cannot read without waiting, or do not keep a file
  // just written in the page cache: there the pool does every read, and this has
  // nothing to check.
  iovec probe{buffer.data(), 1};
  if (::preadv2(file.fd.fd, &probe, 1, 0, RWF_NOWAIT) != 1)
    GTEST_SKIP() << "a read without waiting does not answer here: " << std::strerror(errno);
  // Just written, so in the page cache: all of it comes back, then the end.
  const long n = zx::bridge::read_cached(file.fd.fd, buffer.data(), buffer.size(), 0);
  ASSERT_EQ(n, static_cast<long>(content.size()));
  EXPECT_EQ(buffer.substr(0, content.size()), content);
  EXPECT_EQ(zx::bridge::read_cached(file.fd.fd, buffer.data(), buffer.size(), content.size()), 0);

  // Whether the kernel can say what the cache holds (cachestat, Linux 6.5), asked here
  // without the code under test.
  struct {
    std::uint64_t offset, length;
  } range{0, 0};
  std::uint64_t counts[5] = {};
  if (::syscall(kCachestat, file.fd.fd, &range, counts, 0) != 0)
    GTEST_SKIP() << "the kernel does not say what its page cache holds: " << std::strerror(errno);
  EXPECT_TRUE(zx::bridge::file_cached(file.fd.fd, 0, content.size()));
}
