// How the media server's bodies leave on a plain connection: sendfile on a non-blocking
// loopback socket that fills up and drains, a file that shrinks under the send, and
// reads that take only what the page cache holds. On a TLS connection: the body's
// records and the close_notify after them, wherever the sealed buffer's edge falls.
#include "bridge/src/library/body.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/library/server.hpp"
#include "bridge/src/tls.hpp"
#include "common/files.hpp"
#include "common/task.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

struct TlsVersionCase {
  const char* name;
  int version;
  const char* cipher;        // the one offered, so the records' size is known
  std::size_t overhead;      // bytes a record adds to the text it carries
  std::size_t alert;         // the close_notify record's size
};

constexpr std::size_t kRecordText = 16 * 1024;  // text per full record

// The sealed bytes for `text` bytes of one piece: sealed a batch at a time, each batch
// cut into records of at most 16 KiB.
std::size_t sealed_size(std::size_t text, std::size_t overhead) {
  std::size_t total = 0;
  for (std::size_t left = text; left > 0;) {
    const std::size_t batch = std::min(left, zx::bridge::SealedBuffer::kBatch);
    total += batch + (batch + kRecordText - 1) / kRecordText * overhead;
    left -= batch;
  }
  return total;
}

struct TlsAnswer {
  std::string bytes;  // head and body
  std::string end;    // "close_notify", or how the reading ended otherwise
};

// A client that insists on close_notify: it reads until the TLS layer reports the
// peer's clean close, and names any other end (an EOF without the alert included).
// Every read and write is limited by the socket's time-outs.
TlsAnswer tls_get(unsigned short port, const TlsVersionCase& version, const std::string& request) {
  TlsAnswer answer;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), version.version);
  SSL_CTX_set_max_proto_version(ctx.get(), version.version);
  SSL_CTX_clear_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (version.version == TLS1_3_VERSION) SSL_CTX_set_ciphersuites(ctx.get(), version.cipher);
  else SSL_CTX_set_cipher_list(ctx.get(), version.cipher);
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    answer.end = "connect failed";
    return answer;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket.fd);
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1 ||
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    answer.end = "handshake or request failed";
    return answer;
  }
  std::string buffer(64 * 1024, '\0');
  for (int turn = 0; turn < 100000; ++turn) {
    ERR_clear_error();
    const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      answer.bytes.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      answer.end = "close_notify";
    } else {
      char text[256] = "no queued error";
      if (const unsigned long queued = ERR_get_error()) ERR_error_string_n(queued, text, sizeof text);
      answer.end = "SSL_get_error " + std::to_string(error) + ": " + text;
    }
    return answer;
  }
  answer.end = "too many reads";
  return answer;
}

}  // namespace

// A body whose last records leave the sealed buffer too little room for the
// close_notify (part of it, or none) still ends with the whole alert. The texts are
// chosen so the sealed bytes end just before, at and just after the edge of the
// buffer's second fill, for either TLS version.
TEST(MediaTlsBody, CloseNotifyFollowsEveryBodyWhereverTheBufferEnds) {
  constexpr std::size_t kFileSize = 200'000;
  const std::string content = random_bytes(kFileSize);
  zx::test::TempFolder dir;
  std::filesystem::create_directories(dir.path() / "share");
  std::filesystem::create_directories(dir.path() / "data");
  ASSERT_TRUE(zx::replace_file(dir.path() / "share" / "clip.mp4", content));
  auto library = zx::bridge::open_media_library(dir.path() / "data");
  auto share = zx::bridge::add_media_folder(*library, dir.path() / "share");
  ASSERT_TRUE(share) << share.error();
  auto tls = zx::bridge::make_local_tls_config();
  ASSERT_TRUE(tls) << tls.error();

  zx::test::Runtime runtime(2);
  boost::asio::ip::tcp::acceptor listener(runtime.io(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const unsigned short port = listener.local_endpoint().port();
  zx::CancelToken cancel;
  zx::bridge::MediaServerConfig config{.library = library,
                                       .origins = std::make_shared<const std::vector<std::string>>(),
                                       .tls = tls->server_config};
  zx::spawn(runtime.io().get_executor(),
            zx::bridge::run_media_server(runtime.io().get_executor(), std::move(listener), config, cancel),
            boost::asio::detached);

  const std::string path = "/m/" + library->token + "/" + share->key + "/clip.mp4";
  auto request = [&](std::size_t length) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" + std::to_string(length - 1) + "\r\n\r\n";
  };
  const TlsVersionCase versions[] = {
      {"TLS 1.3", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 5 + 1 + 16, 5 + 1 + 2 + 16},
      {"TLS 1.2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", 5 + 8 + 16, 5 + 8 + 2 + 16},
  };
  // The head's size is the same for every length with six digits: learn it once.
  const TlsAnswer probe = tls_get(port, versions[0], request(123'456));
  ASSERT_EQ(probe.end, "close_notify");
  const std::size_t head = probe.bytes.find("\r\n\r\n") + 4;
  ASSERT_EQ(probe.bytes.size(), head + 123'456);

  const std::size_t edge = 2 * zx::bridge::SealedBuffer::kCapacity;
  for (const auto& version : versions) {
    // Sealed bytes, from where the alert just fits to where the records pass the edge.
    const std::ptrdiff_t alert = static_cast<std::ptrdiff_t>(version.alert);
    for (const std::ptrdiff_t from_edge : {-alert - 1, -alert, -alert + 1, -alert / 2, std::ptrdiff_t{-1},
                                           std::ptrdiff_t{0}, std::ptrdiff_t{1}}) {
      const std::size_t target = edge + from_edge;
      // The text (head and body) that seals to exactly `target` bytes.
      std::size_t text = target;
      while (text > 0 && sealed_size(text, version.overhead) > target) --text;
      ASSERT_EQ(sealed_size(text, version.overhead), target) << version.name << " " << from_edge;
      const std::size_t length = text - head;
      SCOPED_TRACE(std::string(version.name) + ", body of " + std::to_string(length) + " bytes, sealed " +
                   std::to_string(from_edge) + " from the edge");
      const TlsAnswer answer = tls_get(port, version, request(length));
      EXPECT_EQ(answer.end, "close_notify");
      ASSERT_EQ(answer.bytes.size(), head + length);
      EXPECT_EQ(answer.bytes.compare(head, length, content, 0, length), 0);
    }
  }
  cancel.cancel();
  runtime.stop(std::chrono::seconds(2));
}
