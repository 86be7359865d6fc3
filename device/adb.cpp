/*
 * Talks to the local adb server over TCP. Each public network operation first refuses input it can
 * judge offline. It then fixes a deadline from the client's timeout and runs a body coroutine
 * under run_guarded, so cancellation or the deadline becomes a Cancelled or TimedOut error. Each
 * body owns one AdbConnection and drives it in a fixed order: connect, send a length-framed
 * request, read the OKAY/FAIL status, then read either one hex-length-prefixed payload (host
 * requests, device list) or everything up to end of stream (shell). The connection's single read
 * buffer is shared by status, payload and stream reads, so bytes read ahead are never lost. Pure
 * helpers frame requests, parse hex lengths, parse device-list lines and single-quote shell text.
 */
#include "device/adb.hpp"

#include "common/guard.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/socket.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::device {

namespace {

// Awaited operations then hand back their error code in a tuple instead of throwing, so every
// failure can be turned into an AdbError value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Longest FAIL message we are willing to read.
constexpr std::size_t kFailMessageBound = 4096;
// Size of the connection's read buffer; one non-blocking read pulls at most this many bytes, and a
// shell's output arrives through it chunk by chunk.
constexpr std::size_t kShellChunk = 8192;

// Detail stays empty here; only Io and Rejected errors carry text.
AdbError error_of(AdbError::Kind kind) { return AdbError{kind, {}}; }

AdbError io_error(const boost::system::error_code& ec) { return AdbError{AdbError::Kind::Io, ec.message()}; }

Deadline deadline_after(Clock::duration limit) {
  const auto now = Clock::now();
  // Saturates instead of letting now + limit overflow the time point. For example, a limit of
  // duration::max() yields Deadline::max().
  if (limit > Deadline::max() - now) return Deadline::max();
  return now + limit;
}

// Runs `body` under the caller's token and the deadline fixed at the operation's start.
// The body owns its socket, so whichever way the race ends the connection is closed.
template <typename T>
asio::awaitable<AdbResult<T>> guarded(asio::awaitable<AdbResult<T>> body, const CancelToken& cancel,
                                      Deadline deadline) {
  auto result = co_await run_guarded(std::move(body), &cancel, deadline);
  if (!result) {
    // Any guard ending other than cancellation is reported as a timeout.
    co_return std::unexpected(error_of(result.error() == GuardEnd::cancelled ? AdbError::Kind::Cancelled
                                                                             : AdbError::Kind::TimedOut));
  }
  co_return std::move(*result);
}

// One exchange with the local adb server on a socket of its own. The server is on
// loopback and answers small requests at once, so every step first tries the socket
// without waiting: an asynchronous operation costs a trip through the scheduler (often a
// wake-up of another thread) even when the socket was ready, and a shell command is only
// a handful of steps. Only a socket that is not ready is waited for, and that wait is
// what the guard's cancellation ends. Replies are read through a small buffer, so a
// status and the bytes behind it come in one read.
class AdbConnection {
 public:
  // The socket starts closed; connect opens it with the endpoint's protocol.
  explicit AdbConnection(const asio::any_io_executor& ex) : socket_(ex) {}

  asio::awaitable<AdbResult<void>> connect(const tcp::endpoint& server) {
    boost::system::error_code ec;
    socket_.open(server.protocol(), ec);
    // Non-blocking mode must be set before connecting, so that the raw ::connect below returns at
    // once instead of blocking the thread.
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) co_return std::unexpected(io_error(ec));
    // The raw call lets a loopback connection that completes immediately skip the scheduler
    // entirely. EINPROGRESS means the connection is still pending.
    if (::connect(socket_.native_handle(), server.data(), static_cast<socklen_t>(server.size())) != 0) {
      const int error = errno;
      // EINTR is treated like EINPROGRESS: the connection goes on in the background and is waited
      // for below.
      if (error != EINPROGRESS && error != EINTR)
        co_return std::unexpected(io_error({error, asio::error::get_system_category()}));
      // Writability signals that the pending connection has finished, but not whether it
      // succeeded.
      if (auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple); wait_error)
        co_return std::unexpected(io_error(wait_error));
      int result = 0;
      socklen_t length = sizeof result;
      // SO_ERROR carries the connection's outcome. If getsockopt itself fails, its own errno is
      // reported instead.
      if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
      if (result != 0) co_return std::unexpected(io_error({result, asio::error::get_system_category()}));
    }
    // Requests are small and answered at once; never let them wait for an acknowledgement.
    boost::system::error_code ignored;
    // A failure to set the option is ignored, because it affects only latency and not correctness.
    socket_.set_option(tcp::no_delay(true), ignored);
    co_return AdbResult<void>{};
  }

  // The length header and the request leave in one write (two would meet Nagle's
  // algorithm and the server's delayed acknowledgement: about 40 ms a request).
  asio::awaitable<AdbResult<void>> send_request(std::string_view request) {
    // Refuses an empty request, one over 65535 bytes, or one holding a zero byte. For example,
    // "host:devices-l" (14 bytes) gets the header "000E".
    const auto header = frame_adb_request(request);
    if (!header) co_return std::unexpected(error_of(AdbError::Kind::InvalidRequest));
    std::string framed = *header;
    framed += request;
    std::string_view rest = framed;
    while (!rest.empty()) {
      boost::system::error_code ec;
      // write_some reports how many bytes went out even on a partial write. On an error that count
      // is zero, so the loop resends only the unsent tail.
      rest.remove_prefix(socket_.write_some(asio::buffer(rest), ec));
      // A full send buffer is waited out, then the write is retried. An interrupted write is
      // retried at once without waiting.
      if (ec == asio::error::would_block) {
        if (auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple); wait_error)
          co_return std::unexpected(io_error(wait_error));
      } else if (ec && ec != asio::error::interrupted) {
        co_return std::unexpected(io_error(ec));
      }
    }
    co_return AdbResult<void>{};
  }

  // Reads a four-byte status. OKAY means success. FAIL is followed by a hex-length message that
  // becomes a Rejected error, decoded lossily. Any other word is InvalidResponse. If reading the
  // FAIL message itself fails, that error is returned instead of Rejected.
  asio::awaitable<AdbResult<void>> read_status() {
    std::array<char, 4> word;
    if (auto ec = co_await read_exactly(word.data(), word.size()); ec) co_return std::unexpected(io_error(ec));
    const std::string_view status(word.data(), word.size());
    if (status == "OKAY") co_return AdbResult<void>{};
    if (status == "FAIL") {
      auto message = co_await read_payload(kFailMessageBound);
      if (!message) co_return std::unexpected(message.error());
      co_return std::unexpected(AdbError{AdbError::Kind::Rejected, utf8_lossy(*message)});
    }
    co_return std::unexpected(error_of(AdbError::Kind::InvalidResponse));
  }

  asio::awaitable<AdbResult<std::string>> read_payload(std::size_t bound) {
    std::array<char, 4> digits;
    if (auto ec = co_await read_exactly(digits.data(), digits.size()); ec) co_return std::unexpected(io_error(ec));
    // Four hex digits, so the length is at most 65535. For example, "001A" announces 26 bytes.
    const auto length = parse_hex4(std::string_view(digits.data(), digits.size()));
    if (!length) co_return std::unexpected(error_of(AdbError::Kind::InvalidResponse));
    // The bound is checked before the string is allocated, so an oversized announced length costs
    // no memory. A length of zero yields an empty string without touching the socket.
    if (*length > bound) co_return std::unexpected(error_of(AdbError::Kind::OutputTooLarge));
    std::string payload(*length, '\0');
    if (auto ec = co_await read_exactly(payload.data(), payload.size()); ec) co_return std::unexpected(io_error(ec));
    co_return payload;
  }

  // Everything up to the end of the stream, at most `bound` bytes.
  asio::awaitable<AdbResult<std::string>> read_to_end(std::size_t bound) {
    std::string output;
    for (;;) {
      // Bytes already in the buffer (for example, read together with the status) are taken first,
      // so none of the stream is skipped.
      if (begin_ < end_) {
        const std::size_t n = end_ - begin_;
        // The first test keeps the subtraction from wrapping. Exactly `bound` bytes are accepted.
        // With bound 10, 8 bytes held and 3 more buffered, 3 > 2 gives OutputTooLarge.
        if (output.size() > bound || n > bound - output.size())
          co_return std::unexpected(error_of(AdbError::Kind::OutputTooLarge));
        output.append(buffer_.data() + begin_, n);
        // The buffer is emptied before fill, which overwrites it from the start.
        begin_ = end_ = 0;
      }
      auto ec = co_await fill();
      // End of stream is the normal end of shell output, not an error.
      if (ec == asio::error::eof) co_return output;
      if (ec) co_return std::unexpected(io_error(ec));
    }
  }

 private:
  // Reads what the socket holds into the empty buffer, waiting only when it holds nothing.
  asio::awaitable<boost::system::error_code> fill() {
    // fill overwrites the buffer from offset zero, so callers must have consumed every buffered
    // byte first; both callers do.
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buffer_), ec);
      if (!ec) {
        begin_ = 0;
        end_ = n;
        co_return ec;
      }
      if (ec == asio::error::would_block) {
        // Waiting for readability is the one point where the guard's cancellation can end a
        // stalled read.
        if (auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple); wait_error)
          co_return wait_error;
      } else if (ec != asio::error::interrupted) {
        // End of stream comes back as an error code here. read_to_end treats it as completion,
        // while read_exactly passes it on as a failure.
        co_return ec;
      }
    }
  }

  // Copies exactly n bytes, refilling the buffer only when it is empty. Bytes beyond n stay
  // buffered for the next read.
  asio::awaitable<boost::system::error_code> read_exactly(char* out, std::size_t n) {
    while (n > 0) {
      if (begin_ == end_) {
        if (auto ec = co_await fill(); ec) co_return ec;
      }
      const std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
    co_return boost::system::error_code{};
  }

  tcp::socket socket_;
  std::array<char, kShellChunk> buffer_;
  // Unread bytes lie in buffer_[begin_, end_); begin_ never passes end_, and end_ never exceeds
  // kShellChunk.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Connect, send `request`, read its status and its length-prefixed reply.
asio::awaitable<AdbResult<std::string>> host_exchange(AdbConnection& connection, const AdbClient& client,
                                                      std::string_view request) {
  // Each step runs only if the previous one succeeded. The first failing step's error is returned
  // as is.
  if (auto r = co_await connection.connect(client.server); !r) co_return std::unexpected(r.error());
  if (auto r = co_await connection.send_request(request); !r) co_return std::unexpected(r.error());
  if (auto r = co_await connection.read_status(); !r) co_return std::unexpected(r.error());
  // The host reply's length-prefixed payload is capped by the client's max_output.
  co_return co_await connection.read_payload(client.max_output);
}

// The client is taken by value, so the coroutine frame holds its own copy for as long as the
// guarded body runs.
asio::awaitable<AdbResult<std::vector<AdbDeviceEntry>>> list_devices_body(AdbClient client) {
  AdbConnection connection(co_await asio::this_coro::executor);
  auto payload = co_await host_exchange(connection, client, "host:devices-l");
  if (!payload) co_return std::unexpected(payload.error());
  co_return parse_device_list(*payload);
}

asio::awaitable<AdbResult<std::string>> host_request_body(AdbClient client, std::string request) {
  AdbConnection connection(co_await asio::this_coro::executor);
  auto payload = co_await host_exchange(connection, client, request);
  if (!payload) co_return std::unexpected(payload.error());
  // Host replies must be valid UTF-8, or the whole reply is InvalidResponse. Shell output, by
  // contrast, is returned raw.
  if (!is_valid_utf8(*payload)) co_return std::unexpected(error_of(AdbError::Kind::InvalidResponse));
  co_return std::move(*payload);
}

asio::awaitable<AdbResult<std::string>> shell_body(AdbClient client, std::string serial, std::string command) {
  AdbConnection connection(co_await asio::this_coro::executor);
  if (auto r = co_await connection.connect(client.server); !r) co_return std::unexpected(r.error());
  // The transport request binds this connection to the device. Its OKAY must arrive before the
  // shell service may be requested on the same socket.
  if (auto r = co_await connection.send_request("host:transport:" + serial); !r) co_return std::unexpected(r.error());
  if (auto r = co_await connection.read_status(); !r) co_return std::unexpected(r.error());
  if (auto r = co_await connection.send_request("shell:" + command); !r) co_return std::unexpected(r.error());
  if (auto r = co_await connection.read_status(); !r) co_return std::unexpected(r.error());
  // Shell output has no length prefix. It runs until the device side closes the stream, capped at
  // max_output.
  co_return co_await connection.read_to_end(client.max_output);
}

}  // namespace

std::string format_adb_error(const AdbError& error) {
  switch (error.kind) {
    case AdbError::Kind::Io: return "ADB socket error: " + error.detail;
    case AdbError::Kind::InvalidResponse: return "invalid ADB protocol response";
    case AdbError::Kind::Rejected: return "ADB request rejected: " + error.detail;
    case AdbError::Kind::OutputTooLarge: return "ADB output exceeded configured bound";
    case AdbError::Kind::TimedOut: return "ADB request timed out";
    case AdbError::Kind::Cancelled: return "ADB request cancelled";
    case AdbError::Kind::InvalidRequest: return "invalid ADB service request";
  }
  // Reached only for a kind value outside the listed enumerators.
  return {};
}

std::optional<std::string> frame_adb_request(std::string_view request) {
  if (request.empty() || request.size() > 0xFFFF || request.find('\0') != std::string_view::npos) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string header(4, '0');
  std::size_t n = request.size();
  // Fills hex digits from the right, four bits at a time. For 300 (0x12C), the steps give C, 2, 1,
  // 0, so the header is "012C".
  for (int i = 3; i >= 0; --i, n >>= 4) header[static_cast<std::size_t>(i)] = kDigits[n & 0xF];
  return header;
}

// Exactly four characters, in either case. For example, "01aF" gives 1·256 + 10·16 + 15 = 431.
std::optional<std::size_t> parse_hex4(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Four digits cannot overflow; the largest result is 0xFFFF.
    value = value * 16 + d;
  }
  return value;
}

asio::awaitable<AdbResult<std::vector<AdbDeviceEntry>>> list_adb_devices(const AdbClient& client,
                                                                        const CancelToken& cancel) {
  // The deadline is fixed before the body exists, so it covers everything from connecting to the
  // last byte.
  const auto deadline = deadline_after(client.timeout);
  co_return co_await guarded(list_devices_body(client), cancel, deadline);
}

asio::awaitable<AdbResult<std::string>> adb_host_request(const AdbClient& client, std::string request,
                                                         const CancelToken& cancel) {
  // Everything that can be judged without the network is refused before connecting.
  if (!request.starts_with("host:") || !frame_adb_request(request))
    co_return std::unexpected(error_of(AdbError::Kind::InvalidRequest));
  const auto deadline = deadline_after(client.timeout);
  // The request is moved into the body, whose frame then owns it while the guarded body runs.
  co_return co_await guarded(host_request_body(client, std::move(request)), cancel, deadline);
}

asio::awaitable<AdbResult<std::string>> run_adb_shell(const AdbClient& client, std::string serial,
                                                      std::string command, const CancelToken& cancel) {
  // The serial is spliced into "host:transport:", so NUL, LF and CR are refused. The explicit
  // length 3 is needed because a plain literal would end at its leading NUL. The command is
  // checked only for NUL.
  if (serial.empty() || serial.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos ||
      command.find('\0') != std::string::npos) {
    co_return std::unexpected(error_of(AdbError::Kind::InvalidRequest));
  }
  const auto deadline = deadline_after(client.timeout);
  co_return co_await guarded(shell_body(client, std::move(serial), std::move(command)), cancel, deadline);
}

AdbResult<std::vector<AdbDeviceEntry>> parse_device_list(std::string_view payload) {
  // The whole payload must be valid UTF-8 before any line is parsed.
  if (!is_valid_utf8(payload)) return std::unexpected(error_of(AdbError::Kind::InvalidResponse));
  std::vector<AdbDeviceEntry> entries;
  for (auto line : split_lines(payload)) {
    if (trim_ws(line).empty()) continue;
    auto entry = parse_device_line(line);
    // One malformed non-blank line fails the whole list rather than being skipped.
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The first token is the serial and the second the state. Fewer than two tokens is
// InvalidResponse.
AdbResult<AdbDeviceEntry> parse_device_line(std::string_view line) {
  const auto tokens = split_ws(line);
  if (tokens.size() < 2) return std::unexpected(error_of(AdbError::Kind::InvalidResponse));
  AdbDeviceEntry entry{std::string(tokens[0]), std::string(tokens[1]), {}};
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    // Tokens without a colon are dropped silently. For a repeated key, the last value wins.
    if (auto property = split_device_property(tokens[i])) {
      entry.properties.insert_or_assign(std::move(property->first), std::move(property->second));
    }
  }
  return entry;
}

// Splits at the first colon only: "transport_id:3" gives ("transport_id", "3"), and "a:b:c" gives
// ("a", "b:c").
std::optional<std::pair<std::string, std::string>> split_device_property(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(token.substr(0, colon)), std::string(token.substr(colon + 1))};
}

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen).
// So it's becomes 'it'\''s', and empty text becomes ''.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace zx::device
