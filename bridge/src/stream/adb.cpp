/*
 * Talks to a local adb server over TCP for the streaming code: opening a device service, reading a
 * file's type and size, pushing a file and running a shell command. Each operation first connects,
 * selects the phone with host:transport:<serial>, then asks for a service; each request is framed
 * by device::frame_adb_request and answered with OKAY or FAIL plus a message whose length is 4 hex
 * digits. The sync service then uses 4-byte ids with little-endian 32-bit lengths. Every step runs
 * under a time limit that turns into a Timeout error. A push writes a temporary file, renames it
 * with mv over the shell, then checks the result with STAT.
 */
#include "bridge/src/stream/adb.hpp"

#include "common/guard.hpp"
#include "common/text.hpp"
#include "device/adb.hpp"
#include "device/adb_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::stream {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Longest FAIL message accepted; a longer declared length is treated as a protocol error rather
// than read.
constexpr std::size_t kFailBound = 4096;
constexpr std::size_t kFailShown = 200;  // characters of a FAIL kept in open replies
constexpr auto kStatLimit = std::chrono::seconds(10);
constexpr auto kPushLimit = std::chrono::seconds(60);
constexpr auto kShellLimit = std::chrono::seconds(10);
constexpr std::size_t kShellOutputBound = 65536;
// Each shell read asks for up to this many bytes, so output can pass kShellOutputBound by at most
// one piece.
constexpr std::size_t kReadPiece = 4096;
// Largest DATA payload per sync frame; a 150000-byte push goes out as 65536, 65536 and 18928.
constexpr std::size_t kDataChunk = 65536;

StreamAdbError error_of(StreamAdbError::Kind kind) { return {kind, {}}; }
StreamAdbError io_error(const boost::system::error_code& ec) { return {StreamAdbError::Kind::Io, ec.message()}; }

// Appends v little-endian: 0x00010203 becomes the bytes 03 02 01 00.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Runs `body` within `limit`; running out of time is Timeout. The body owns its
// connections, so they close whichever way it ends.
template <typename T>
asio::awaitable<StreamAdbResult<T>> within(asio::awaitable<StreamAdbResult<T>> body, Clock::duration limit) {
  // An empty optional from run_with_timeout means the limit ran out before the body finished.
  auto result = co_await run_with_timeout(std::move(body), limit);
  if (!result) co_return std::unexpected(error_of(StreamAdbError::Kind::Timeout));
  co_return std::move(*result);
}

asio::awaitable<StreamAdbResult<std::string>> read_exact(tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  // A zero-length read returns at once without touching the socket, e.g. an empty FAIL message.
  if (n == 0) co_return out;
  if (auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  co_return out;
}

// Reads a FAIL's length word and message; a length that is not hexadecimal or
// exceeds `kFailBound` is Protocol.
asio::awaitable<StreamAdbResult<std::string>> read_fail_message(tcp::socket& socket, bool hex_length) {
  auto word = co_await read_exact(socket, 4);
  if (!word) co_return std::unexpected(word.error());
  std::optional<std::size_t> length;
  // Requests answered on the host connection give the length as 4 hex digits; sync replies give it
  // as a little-endian 32-bit word.
  if (hex_length) {
    length = device::parse_hex4(*word);
  } else {
    length = le32(reinterpret_cast<const unsigned char*>(word->data()));
  }
  if (!length || *length > kFailBound) co_return std::unexpected(error_of(StreamAdbError::Kind::Protocol));
  auto message = co_await read_exact(socket, *length);
  if (!message) co_return std::unexpected(message.error());
  // Bytes that are not valid UTF-8 are replaced rather than rejected, so any message can be
  // reported.
  co_return utf8_lossy(*message);
}

using OpenResult = StreamAdbResult<std::optional<tcp::socket>>;

asio::awaitable<OpenResult> open_body(tcp::endpoint server, std::string serial, std::string service) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // The socket lives in this frame; on any error or timeout it is destroyed here, closing the
  // connection.
  if (auto [ec] = co_await socket.async_connect(server, kTuple); ec) co_return std::unexpected(io_error(ec));
  boost::system::error_code ec;
  // Small requests and replies are sent at once instead of waiting to be merged.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  // The transport must be selected before the service request on the same connection, or the
  // service would not go to this phone.
  if (auto r = co_await send_adb_request(socket, "host:transport:" + serial); !r) co_return std::unexpected(r.error());
  if (auto r = co_await send_adb_request(socket, service); !r) co_return std::unexpected(r.error());
  co_return std::optional<tcp::socket>(std::move(socket));
}

asio::awaitable<StreamAdbResult<DeviceFileStat>> stat_body(tcp::socket socket, std::string path) {
  const auto request = sync_request("STAT", path);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  // The reply is "STAT" followed by three little-endian words; mode and size are used, the last
  // word is not.
  auto reply = co_await read_exact(socket, 16);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->starts_with("STAT")) co_return std::unexpected(error_of(StreamAdbError::Kind::Protocol));
  const auto* p = reinterpret_cast<const unsigned char*>(reply->data());
  const std::uint32_t mode = le32(p + 4);
  // Regular means the file-type bits of the mode (mask 0xF000) equal the regular-file type 0x8000.
  co_return DeviceFileStat{(mode & 0xF000) == 0x8000, le32(p + 8)};
}

asio::awaitable<StreamAdbResult<void>> push_body(tcp::socket socket, std::string temp, Bytes bytes) {
  const auto head = sync_push_head(temp);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  const std::span<const std::uint8_t> all(*bytes);
  for (std::size_t at = 0; at < all.size(); at += kDataChunk) {
    // The last chunk takes what remains: min(65536, size - at).
    const auto chunk = all.subspan(at, std::min(kDataChunk, all.size() - at));
    std::string header = "DATA";
    put_le32(header, static_cast<std::uint32_t>(chunk.size()));
    // Header and payload go out in one gathered write per chunk.
    const std::array<asio::const_buffer, 2> framed{asio::buffer(header), asio::buffer(chunk.data(), chunk.size())};
    if (auto [ec, n] = co_await asio::async_write(socket, framed, kTuple); ec) co_return std::unexpected(io_error(ec));
  }
  // Seconds since the epoch, sent as the pushed file's time; sync_push_done clamps and truncates
  // it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto done = sync_push_done(now);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(done), kTuple); ec)
    co_return std::unexpected(io_error(ec));
  auto word = co_await read_exact(socket, 4);
  if (!word) co_return std::unexpected(word.error());
  if (*word == "OKAY") {
    // OKAY is followed by a 4-byte word that carries nothing here; it is read so the reply is
    // consumed whole.
    if (auto rest = co_await read_exact(socket, 4); !rest) co_return std::unexpected(rest.error());
    co_return StreamAdbResult<void>{};
  }
  if (*word != "FAIL") co_return std::unexpected(error_of(StreamAdbError::Kind::Protocol));
  // Sync FAIL lengths are little-endian words, not hex digits.
  auto message = co_await read_fail_message(socket, false);
  if (!message) co_return std::unexpected(message.error());
  co_return std::unexpected(StreamAdbError{StreamAdbError::Kind::Rejected, std::move(*message)});
}

asio::awaitable<StreamAdbResult<std::string>> shell_body(tcp::socket socket) {
  std::string output;
  std::array<char, kReadPiece> piece;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kTuple);
    if (n > 0) {
      // Once the output held passes kShellOutputBound, reading stops and what was gathered is
      // returned, without an error.
      if (output.size() > kShellOutputBound) break;
      output.append(piece.data(), n);
    }
    // End of stream is the normal end of a shell command's output.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return utf8_lossy(output);
}

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

}  // namespace

std::string format_stream_adb_error(const StreamAdbError& error) {
  switch (error.kind) {
    case StreamAdbError::Kind::Io: return "ADB: " + error.detail;
    case StreamAdbError::Kind::Rejected: return "ADB từ chối: " + error.detail;
    case StreamAdbError::Kind::Protocol: return "ADB trả lời sai giao thức";
    case StreamAdbError::Kind::Timeout: return "ADB quá thời gian";
    case StreamAdbError::Kind::InvalidArgument: return "Tham số ADB không hợp lệ";
  }
  // Reached only for a kind outside the enumerators; yields an empty text.
  return {};
}

bool is_push_path(std::string_view path) {
  // At least the 16-character "/data/local/tmp/" prefix and under 200 characters. With ".."
  // excluded and only letters, digits and - . / _ allowed, no spaces or shell metacharacters reach
  // the mv command push_device_file builds from the path.
  if (path.size() < 16 || path.size() > 199 || !path.starts_with("/data/local/tmp/")) return false;
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path)
    if (!is_path_char(c)) return false;
  return true;
}

std::string sync_request(std::string_view id, std::string_view body) {
  std::string out(id);
  // The body's length is written as a little-endian 32-bit word right after the 4-character id.
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string sync_push_head(std::string_view temp_path) {
  // The SEND body is the path, a comma and kPushMode in decimal.
  return sync_request("SEND", std::string(temp_path) + "," + std::to_string(kPushMode));
}

std::string sync_push_done(std::int64_t unix_seconds) {
  std::string out = "DONE";
  // Negative times become 0; larger values keep only their low 32 bits.
  put_le32(out, unix_seconds < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_seconds)));
  return out;
}

// The process id in the suffix keeps pushes from separate processes to the same path on separate
// temporary files.
std::string push_temp_path(std::string_view path, long pid) {
  return std::string(path) + ".part" + std::to_string(pid);
}

asio::awaitable<StreamAdbResult<void>> send_adb_request(tcp::socket& socket, std::string_view request) {
  const auto header = device::frame_adb_request(request);
  // frame_adb_request refuses some requests; those are InvalidArgument, and nothing is written.
  if (!header) co_return std::unexpected(error_of(StreamAdbError::Kind::InvalidArgument));
  // One gathered write: header and request as two would cost a delayed acknowledgement.
  const std::array<asio::const_buffer, 2> framed{asio::buffer(*header), asio::buffer(request)};
  if (auto [ec, n] = co_await asio::async_write(socket, framed, kTuple); ec) co_return std::unexpected(io_error(ec));
  auto word = co_await read_exact(socket, 4);
  if (!word) co_return std::unexpected(word.error());
  if (*word == "OKAY") co_return StreamAdbResult<void>{};
  if (*word != "FAIL") co_return std::unexpected(error_of(StreamAdbError::Kind::Protocol));
  auto message = co_await read_fail_message(socket, true);
  if (!message) co_return std::unexpected(message.error());
  // The FAIL text is cut to kFailShown characters on a UTF-8 boundary before it is returned.
  co_return std::unexpected(
      StreamAdbError{StreamAdbError::Kind::Rejected, std::string(utf8_prefix(*message, kFailShown))});
}

asio::awaitable<StreamAdbResult<tcp::socket>> open_adb_service(tcp::endpoint server, std::string serial,
                                                               std::string service, Clock::duration limit) {
  // The serial is checked before any connection is made; one refused by is_stream_serial is
  // InvalidArgument.
  if (!device::is_stream_serial(serial)) co_return std::unexpected(error_of(StreamAdbError::Kind::InvalidArgument));
  auto opened = co_await within(open_body(server, std::move(serial), std::move(service)), limit);
  if (!opened) co_return std::unexpected(opened.error());
  // Unwraps the result and then the optional open_body always fills on success.
  co_return std::move(**opened);
}

asio::awaitable<StreamAdbResult<DeviceFileStat>> stat_device_file(tcp::endpoint server, std::string serial,
                                                                 std::string path) {
  // Only paths is_push_path accepts may be read; others fail before any connection.
  if (!is_push_path(path)) co_return std::unexpected(error_of(StreamAdbError::Kind::InvalidArgument));
  std::string service = "sync:";
  auto socket = co_await open_adb_service(server, std::move(serial), std::move(service));
  if (!socket) co_return std::unexpected(socket.error());
  co_return co_await within(stat_body(std::move(*socket), std::move(path)), kStatLimit);
}

asio::awaitable<StreamAdbResult<void>> push_device_file(tcp::endpoint server, std::string serial, std::string path,
                                                        Bytes bytes) {
  // Bytes must be present, non-empty and at most kMaxPushBytes.
  if (!is_push_path(path) || !bytes || bytes->empty() || bytes->size() > kMaxPushBytes)
    co_return std::unexpected(error_of(StreamAdbError::Kind::InvalidArgument));
  const auto temp = push_temp_path(path, static_cast<long>(::getpid()));
  {
    std::string service = "sync:";
    // The sync connection is confined to this block, so it is closed before the rename's shell
    // connection is opened.
    auto socket = co_await open_adb_service(server, serial, std::move(service));
    if (!socket) co_return std::unexpected(socket.error());
    auto pushed = co_await within(push_body(std::move(*socket), temp, bytes), kPushLimit);
    if (!pushed) co_return std::unexpected(pushed.error());
  }
  // Safe to build by concatenation only because is_push_path limited `path`, and `temp` adds just
  // ".part" and digits.
  const std::string move = "mv -f " + temp + " " + path;
  auto moved = co_await run_shell_command(server, serial, move);
  if (!moved) co_return std::unexpected(moved.error());
  // mv says nothing through adb's exit status, so the file itself is the proof.
  auto stat = co_await stat_device_file(server, serial, path);
  if (!stat) co_return std::unexpected(stat.error());
  // The stat size is a 32-bit field, so the pushed size is compared truncated to 32 bits.
  if (!stat->regular || stat->size != static_cast<std::uint32_t>(bytes->size())) {
    // The error text is mv's trimmed output cut to kFailShown characters, or the mv command itself
    // when mv printed nothing.
    const auto said = trim_ws(*moved);
    co_return std::unexpected(StreamAdbError{StreamAdbError::Kind::Rejected,
                                             std::string(said.empty() ? std::string_view(move) : utf8_prefix(said, kFailShown))});
  }
  co_return StreamAdbResult<void>{};
}

asio::awaitable<StreamAdbResult<std::string>> run_shell_command(tcp::endpoint server, std::string serial,
                                                                std::string command) {
  // The command is appended as is; callers must pass text adb's shell service can take.
  std::string service = "shell:" + command;
  auto socket = co_await open_adb_service(server, std::move(serial), std::move(service));
  if (!socket) co_return std::unexpected(socket.error());
  // The read of all output, up to EOF, must finish within kShellLimit after the service opened.
  co_return co_await within(shell_body(std::move(*socket)), kShellLimit);
}

}  // namespace zx::stream
