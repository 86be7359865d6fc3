#include "bridge/src/library/body.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zx::bridge {

namespace {

// One pool hop sends at most this much, so a fast reader of a big file does not keep a
// pool thread from the other connections' opens for long.
constexpr std::uint64_t kFileSendPerCall = 4 * 1024 * 1024;

int sink_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* sink = static_cast<SealedBuffer*>(BIO_get_data(bio));
  if (!sink || size < 0) return -1;
  const int put = sink->put(data, size);
  if (put == 0 && size > 0) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return put;
}

long sink_ctrl(BIO*, int cmd, long, void*) {
  // Nothing is held back inside the write side itself.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int sink_destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* sink_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "media sealed buffer");
    if (made) {
      BIO_meth_set_write(made, sink_write);
      BIO_meth_set_ctrl(made, sink_ctrl);
      BIO_meth_set_create(made, sink_create);
      BIO_meth_set_destroy(made, sink_destroy);
    }
    return made;
  }();
  return method;
}

}  // namespace

PoolSocket::PoolSocket(int fd) noexcept : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

PoolSocket::~PoolSocket() {
  if (fd_ >= 0) ::close(fd_);
}

SendStep send_text(int fd, std::string_view& text, bool more) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SendStep::blocked : SendStep::failed;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return SendStep::done;
}

SendStep send_file(int fd, int file, std::uint64_t& offset, std::uint64_t& remaining) {
  std::uint64_t budget = kFileSendPerCall;
  while (remaining > 0) {
    if (budget == 0) return SendStep::blocked;  // the caller waits for room, then comes back
    auto at = static_cast<off_t>(offset);
    const std::size_t want = static_cast<std::size_t>(std::min({remaining, budget, std::uint64_t{1} << 30}));
    const ssize_t n = ::sendfile(fd, file, &at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SendStep::blocked : SendStep::failed;
    if (n == 0) return SendStep::failed;  // the file is shorter than it was
    offset += static_cast<std::uint64_t>(n);
    remaining -= static_cast<std::uint64_t>(n);
    budget -= std::min(budget, static_cast<std::uint64_t>(n));
  }
  return SendStep::done;
}

SealedBuffer::SealedBuffer() : data_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}

SealedBuffer::~SealedBuffer() {
  if (bio_) BIO_set_data(bio_, nullptr);
}

bool SealedBuffer::attach(SSL* ssl) {
  BIO_METHOD* method = sink_method();
  if (!method) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, this);
  bio_ = bio;
  ssl_ = ssl;
  // Only the write side changes; the layer drops its reference to the old one.
  SSL_set_bio(ssl, SSL_get_rbio(ssl), bio);
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return true;
}

int SealedBuffer::put(const char* data, int size) noexcept {
  const std::size_t n = std::min(static_cast<std::size_t>(size), kCapacity - size_);
  std::memcpy(data_.get() + size_, data, n);
  size_ += n;
  return static_cast<int>(n);
}

SealStep SealedBuffer::seal(std::string_view& text) {
  SSL* ssl = ssl_;
  while (!text.empty()) {
    const int want = static_cast<int>(std::min(text.size(), SealedBuffer::kBatch));
    ERR_clear_error();
    const int n = SSL_write(ssl, text.data(), want);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    return SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE ? SealStep::full : SealStep::failed;
  }
  return SealStep::sealed;
}

void SealedBuffer::seal_close() {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
}

}  // namespace zx::bridge
