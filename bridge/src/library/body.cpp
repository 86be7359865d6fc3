/*
 * Sends a media response without blocking the calling thread. Header text goes straight to the
 * socket, and file ranges go out with sendfile, capped per turn and per call. On TLS connections,
 * text is sealed by SSL_write into a fixed-size buffer through a custom BIO write side; that
 * buffer comes from a shared shelf. file_cached and read_cached tell whether a range can be served
 * from the page cache right now, and when they cannot, the caller hands the work to the pool.
 */
#include "bridge/src/library/body.hpp"

#include "common/blocking.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace zx::bridge {

namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451  // one number on every architecture
#endif

// The range argument the kernel's cachestat takes: byte offset and length of the span asked about.
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};

// Filled by the kernel; only nr_cache, the range's pages held in the page cache, is read here.
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

// Cleared when the kernel lacks cachestat: every send then goes through the pool.
std::atomic<bool> cachestat_works{true};

// When the buffer takes nothing of a non-empty write, the retry flag plus -1 makes SSL_write
// report SSL_ERROR_WANT_WRITE, which seal turns into full. A sink already detached (null data)
// fails.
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

// Ready at once; the SealedBuffer is set as its data later, by attach.
int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO does not own the SealedBuffer, so only the pointer is dropped.
int sink_destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

// Built once on first use; null when OpenSSL cannot make it, which attach reports as false.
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

// A buffer goes back to its shelf when one is set, and is freed otherwise.
void BufferShelf::Return::operator()(char* data) const noexcept {
  if (shelf) shelf->give_back(data);
  else delete[] data;
}

// Reuses the last buffer given back, if any; a new one is allocated outside the lock.
BufferShelf::Buffer BufferShelf::take() {
  {
    const std::lock_guard lock(shelf_lock_);
    if (!shelf_.empty()) {
      char* data = shelf_.back();
      shelf_.pop_back();
      return Buffer(data, Return{this});
    }
  }
  return Buffer(new char[size_], Return{this});
}

// At most keep_ buffers are kept; any beyond that is freed, and null is ignored.
void BufferShelf::give_back(char* data) noexcept {
  if (!data) return;
  {
    const std::lock_guard lock(shelf_lock_);
    if (shelf_.size() < keep_) {
      shelf_.push_back(data);
      return;
    }
  }
  delete[] data;
}

namespace {

// Never destroyed: a buffer may come back while the process exits.
BufferShelf& sealed_shelf() {
  static auto* const shelf = new BufferShelf(SealedBuffer::kCapacity, 64);
  return *shelf;
}

}  // namespace

// Holds its own close-on-exec duplicate, so it stays valid after the caller closes `fd`; -1 when
// the duplicate fails.
PoolSocket::PoolSocket(int fd) noexcept : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

PoolSocket::~PoolSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// What was sent is removed from `text`, so a blocked call resumes where it stopped.
SendStep send_text(int fd, std::string_view& text, bool more) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SendStep::blocked : SendStep::failed;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return SendStep::done;
}

// Example: remaining 1 MiB, turn 512 KiB, call 256 KiB gives two sendfile calls, then more, with
// offset and remaining advanced by 512 KiB.
SendStep send_file(int fd, int file, std::uint64_t& offset, std::uint64_t& remaining, std::uint64_t turn,
                   std::uint64_t call) {
  std::uint64_t budget = turn;
  while (remaining > 0) {
    // Not `blocked`: a socket with room gives no signal that it has room.
    if (budget == 0) return SendStep::more;
    auto at = static_cast<off_t>(offset);
    const std::size_t want = static_cast<std::size_t>(std::min({remaining, budget, call, std::uint64_t{1} << 30}));
    const ssize_t n = ::sendfile(fd, file, &at, want);
    BlockingLane::progress();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SendStep::blocked : SendStep::failed;
    if (n == 0) return SendStep::failed;  // the file is shorter than it was
    offset += static_cast<std::uint64_t>(n);
    remaining -= static_cast<std::uint64_t>(n);
    budget -= std::min(budget, static_cast<std::uint64_t>(n));
  }
  return SendStep::done;
}

// Counts pages from the first byte's page to the last byte's: offset 4000, length 200, 4096-byte
// pages gives (4200+4095)/4096 - 0 = 2. Any error answers false, and ENOSYS turns the check off
// for the whole process.
bool file_cached(int file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (!cachestat_works.load(std::memory_order_relaxed)) return false;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CachestatRange range{offset, length};
  Cachestat stat{};
  if (::syscall(SYS_cachestat, file, &range, &stat, 0) != 0) {
    if (errno == ENOSYS) cachestat_works.store(false, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t pages = (offset + length + page - 1) / page - offset / page;
  return stat.nr_cache >= pages;
}

// RWF_NOWAIT never waits for the disk. A read cut short after some bytes returns what was held;
// with nothing read, -1 with EAGAIN tells the caller to read on the pool.
long read_cached(int file, char* data, std::size_t size, std::uint64_t offset) {
  std::size_t held = 0;
  while (held < size) {
    iovec part{data + held, size - held};
    const ssize_t n = ::preadv2(file, &part, 1, static_cast<off_t>(offset + held), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP) && held > 0) break;
    if (n < 0) {
      if (errno == EOPNOTSUPP) errno = EAGAIN;  // a file system that cannot say: ask the pool
      return -1;
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  return static_cast<long>(held);
}

SealedBuffer::SealedBuffer() : data_(sealed_shelf().take()) {}

// Detaching makes a later write through the BIO fail instead of touching this destroyed object.
SealedBuffer::~SealedBuffer() {
  if (bio_) BIO_set_data(bio_, nullptr);
}

// Only the write side is replaced, and release-buffers mode is cleared so the layer keeps its own
// write buffer between calls.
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

// Takes only what fits in what remains of kCapacity; 0 when full.
int SealedBuffer::put(const char* data, int size) noexcept {
  const std::size_t n = std::min(static_cast<std::size_t>(size), kCapacity - size_);
  std::memcpy(data_.get() + size_, data, n);
  size_ += n;
  return static_cast<int>(n);
}

// Clearing the error queue first lets SSL_get_error see only this call's error; on full, the
// unsealed rest stays in `text` for a later call.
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

// Writes the close-notify alert into the buffer.
SealStep SealedBuffer::seal_close() {
  ERR_clear_error();
  // 0 or 1: the alert is all in the buffer (whether the peer's has come does not matter).
  const int rc = SSL_shutdown(ssl_);
  if (rc >= 0) return SealStep::sealed;
  // The layer keeps what did not fit and writes it first on the next call.
  return SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE ? SealStep::full : SealStep::failed;
}

}  // namespace zx::bridge
