// How a file body leaves the media server: on a plain connection with sendfile straight
// from the checked descriptor, on a TLS connection as records sealed into one bounded
// buffer that goes out in a single send per batch.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace zx::bridge {

// Fixed-size buffers handed from one connection to the next: a fresh big buffer per
// connection comes back from the allocator as untouched pages, and the page faults
// that fill them cost more than the copy into them. At most `keep` wait on the shelf.
class BufferShelf {
 public:
  struct Return {
    BufferShelf* shelf = nullptr;
    void operator()(char* data) const noexcept;
  };
  using Buffer = std::unique_ptr<char[], Return>;

  BufferShelf(std::size_t size, std::size_t keep) noexcept : size_(size), keep_(keep) {}
  BufferShelf(const BufferShelf&) = delete;
  BufferShelf& operator=(const BufferShelf&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  Buffer take();

 private:
  void give_back(char* data) noexcept;

  const std::size_t size_;
  const std::size_t keep_;
  std::mutex shelf_lock_;  // guards `shelf_`
  std::vector<char*> shelf_;
};

// A socket descriptor of its own (a duplicate) for work on the blocking pool: a
// connection dropped at its deadline closes its socket, and the number must not be
// reused under a sendfile still running.
class PoolSocket {
 public:
  // Duplicates `fd`; `valid()` is false when that fails.
  explicit PoolSocket(int fd) noexcept;
  PoolSocket(const PoolSocket&) = delete;
  PoolSocket& operator=(const PoolSocket&) = delete;
  ~PoolSocket();
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// One sendfile turn sends at most this much, so a fast reader of a big file does not
// hold the thread from other connections for long.
inline constexpr std::uint64_t kFileSendPerCall = 4 * 1024 * 1024;

enum class SendStep {
  done,     // everything given was sent
  blocked,  // the socket's buffer is full: wait until it is writable, then go on
  more,     // the turn's share is sent and the socket still has room: let others run, then go on
  failed,   // a write error, or the file ended sooner (it shrank): the body ends here
};

// Sends what it can of `text` on the non-blocking `fd` without waiting; `more` holds the
// bytes back for what follows (the body), so a head and its first body bytes leave
// together. Advances `text` past what was sent.
SendStep send_text(int fd, std::string_view& text, bool more);

// sendfile from `file` at `offset` until `remaining` is 0, `turn` bytes are sent, the
// socket is full, or it fails, in calls of at most `call` bytes; advances both.
SendStep send_file(int fd, int file, std::uint64_t& offset, std::uint64_t& remaining,
                   std::uint64_t turn = kFileSendPerCall, std::uint64_t call = kFileSendPerCall);

// Whether all of [offset, offset + length) of `file` is in the page cache now, so that
// sending it will not wait for the disk. False when the kernel cannot say.
bool file_cached(int file, std::uint64_t offset, std::uint64_t length);

// Reads what the page cache holds at `offset` (up to `size` bytes) without waiting for
// the disk: the count, 0 at the end of the file, -1 with errno EAGAIN when the first
// byte is not cached, -1 on an error.
long read_cached(int file, char* data, std::size_t size, std::uint64_t offset);

// The TLS layer's writes go into this buffer instead of the socket (the read side
// stays as it was), so a batch of records leaves in one send and no copy is made on
// the way. Fixed size: a write that does not fit waits for `take()`.
enum class SealStep {
  sealed,  // all of the text is in the buffer
  full,    // send the buffer, clear it, and call again with the rest
  failed,  // the TLS layer refused: end the body
};

class SealedBuffer {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024 + 1024;  // the records of 64 KiB of text
  static constexpr std::size_t kBatch = 64 * 1024;            // text sealed per batch

  SealedBuffer();
  // Only before the TLS layer it is attached to goes (the layer keeps the write side).
  ~SealedBuffer();
  SealedBuffer(const SealedBuffer&) = delete;
  SealedBuffer& operator=(const SealedBuffer&) = delete;

  // Puts the buffer under `ssl` as its write side, and turns off the releasing of the
  // layer's own buffers after each record (a free and a malloc per record). False when
  // the write side cannot be made.
  bool attach(SSL* ssl);

  // Seals `text` (at most kBatch bytes per record batch) into the buffer; advances `text`.
  SealStep seal(std::string_view& text);
  // The close_notify alert, into the buffer: `full` when only part of it fitted (or
  // none), and then, once the buffer is sent and cleared, one more call seals the rest.
  // Called again after `sealed` it would wait for the peer's own close: don't.
  SealStep seal_close();

  // The sealed bytes waiting to be sent; `clear()` once they are.
  [[nodiscard]] std::span<const char> bytes() const noexcept { return {data_.get(), size_}; }
  void clear() noexcept { size_ = 0; }

  // Internal: the write side's callbacks.
  int put(const char* data, int size) noexcept;

 private:
  BufferShelf::Buffer data_;
  std::size_t size_ = 0;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;  // owned by the TLS layer
};

}  // namespace zx::bridge
