/*
 * Opens a connection to the adb server that the caller keeps for a device service's own protocol.
 * open_device_stream checks the serial, then runs open_body under run_guarded with the caller's
 * token and a deadline of now plus `limit`. open_body connects, disables Nagle's algorithm and
 * calls send_stream_request twice: first to bind the connection to the device, then to open the
 * service. Each call must read its own OKAY before the next request goes out. Status and
 * FAIL-length reads ask for exactly four bytes, so no byte the service sends after its OKAY is
 * consumed before the socket is handed over.
 */
#include "device/adb_stream.hpp"

#include "common/guard.hpp"
#include "device/adb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::device {

namespace {

// Awaited operations return their error codes in tuples instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Longest FAIL message accepted; a longer announced length is a Protocol error.
constexpr std::size_t kFailMessageBound = 4096;

using MediaResult = std::expected<void, AdbMediaError>;
// Optional only because the guard needs a default-constructible value.
using OpenResult = std::expected<std::optional<tcp::socket>, AdbMediaError>;

AdbMediaError error_of(AdbMediaError::Kind kind) { return AdbMediaError{kind, {}}; }

AdbMediaError io_error(const boost::system::error_code& ec) {
  return AdbMediaError{AdbMediaError::Kind::Io, ec.message()};
}

// The serial is spliced into "host:transport:", so only letters, digits and . _ : - [ ] are let
// through.
bool is_serial_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-' || c == '[' || c == ']';
}

// Parameters are taken by value, so the coroutine frame owns them while the guard runs it.
asio::awaitable<OpenResult> open_body(tcp::endpoint server, std::string serial, std::string service) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(server, kTuple); ec) co_return std::unexpected(io_error(ec));
  boost::system::error_code ec;
  // Here a failure to set no-delay aborts the opening, unlike in device/adb.cpp, where it is
  // ignored.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  // The transport request must be accepted before the service request can be sent on the same
  // connection.
  if (auto r = co_await send_stream_request(socket, "host:transport:" + serial); !r) co_return std::unexpected(r.error());
  if (auto r = co_await send_stream_request(socket, service); !r) co_return std::unexpected(r.error());
  co_return std::optional<tcp::socket>(std::move(socket));
}

}  // namespace

std::string format_adb_media_error(const AdbMediaError& error) {
  switch (error.kind) {
    case AdbMediaError::Kind::Io: return "ADB media socket failed: " + error.detail;
    case AdbMediaError::Kind::Rejected: return "ADB media request rejected";
    case AdbMediaError::Kind::Protocol: return "Invalid ADB media protocol";
    case AdbMediaError::Kind::TimedOut: return "ADB media operation timed out";
    case AdbMediaError::Kind::Cancelled: return "ADB media operation cancelled";
    case AdbMediaError::Kind::InvalidArgument: return "Invalid ADB media argument";
  }
  return {};
}

// Accepts 1 to 256 bytes, with every character in the set tested by is_serial_char.
bool is_stream_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 256) return false;
  for (char c : serial) {
    if (!is_serial_char(c)) return false;
  }
  return true;
}

asio::awaitable<std::expected<tcp::socket, AdbMediaError>> open_device_stream(tcp::endpoint server, std::string serial,
                                                                              std::string service,
                                                                              const CancelToken& cancel,
                                                                              Clock::duration limit) {
  if (!is_stream_serial(serial)) co_return std::unexpected(error_of(AdbMediaError::Kind::InvalidArgument));
  const auto deadline = Clock::now() + limit;
  // The body owns the socket until it returns it, so a cancelled or timed-out opening leaves
  // nothing for the caller to close.
  auto result = co_await run_guarded(open_body(server, std::move(serial), std::move(service)), &cancel, deadline);
  if (!result) {
    // Anything other than cancellation is reported as a timeout.
    co_return std::unexpected(error_of(result.error() == GuardEnd::cancelled ? AdbMediaError::Kind::Cancelled
                                                                             : AdbMediaError::Kind::TimedOut));
  }
  // The guard finished, but the body itself failed; its own error is passed on.
  if (!*result) co_return std::unexpected(result->error());
  // A successful body always holds a socket, so value() finds one.
  co_return std::move(**result).value();
}

asio::awaitable<MediaResult> send_stream_request(tcp::socket& socket, std::string_view request) {
  const auto header = frame_adb_request(request);
  if (!header) co_return std::unexpected(error_of(AdbMediaError::Kind::InvalidArgument));
  // Header and request go out as two buffers gathered into one write.
  const std::array<asio::const_buffer, 2> framed{asio::buffer(*header), asio::buffer(request)};
  if (auto [ec, n] = co_await asio::async_write(socket, framed, kTuple); ec) co_return std::unexpected(io_error(ec));

  std::array<char, 4> word;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(word), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  const std::string_view status(word.data(), word.size());
  if (status == "OKAY") co_return MediaResult{};
  // Any status other than OKAY or FAIL is a Protocol error.
  if (status != "FAIL") co_return std::unexpected(error_of(AdbMediaError::Kind::Protocol));

  std::array<char, 4> digits;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(digits), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  const auto length = parse_hex4(std::string_view(digits.data(), digits.size()));
  // The same message bound applies whether the digits failed to parse or the length was too large.
  if (!length || *length > kFailMessageBound) co_return std::unexpected(error_of(AdbMediaError::Kind::Protocol));
  std::string message(*length, '\0');
  // A zero-length message needs no read.
  if (*length > 0) {
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(message), kTuple); ec)
      co_return std::unexpected(io_error(ec));
  }
  // The message was read only to drain it; Rejected carries no detail.
  co_return std::unexpected(error_of(AdbMediaError::Kind::Rejected));
}

}  // namespace zx::device
