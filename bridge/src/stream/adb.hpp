// Screen streaming's own small adb host-protocol client: one device service per TCP
// connection, the sync STAT and push of one file, and one short shell command. Framing
// and serial rules are the device library's; the replies, limits and error texts here
// are streaming's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zx::stream {

struct StreamAdbError {
  enum class Kind { Io, Rejected, Protocol, Timeout, InvalidArgument };
  Kind kind;
  std::string detail;  // the I/O error's text, or the adb server's FAIL message

  friend bool operator==(const StreamAdbError&, const StreamAdbError&) = default;
};

std::string format_stream_adb_error(const StreamAdbError& error);

template <typename T>
using StreamAdbResult = std::expected<T, StreamAdbError>;

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::chrono::seconds kOpenServiceLimit{10};
inline constexpr std::size_t kMaxPushBytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t kPushMode = 33188;  // 0100644

// A phone path we may push to: 16 to 199 bytes under /data/local/tmp/, of letters,
// digits and - . / _, without "..".
[[nodiscard]] bool is_push_path(std::string_view path);

// Writes one framed request and reads its OKAY or FAIL; a FAIL message is kept to its
// first 200 characters.
boost::asio::awaitable<StreamAdbResult<void>> send_adb_request(boost::asio::ip::tcp::socket& socket,
                                                               std::string_view request);

// A connection on which the phone's `service` has been accepted; the caller owns it.
boost::asio::awaitable<StreamAdbResult<boost::asio::ip::tcp::socket>> open_adb_service(
    boost::asio::ip::tcp::endpoint server, std::string serial, std::string service,
    std::chrono::steady_clock::duration limit = kOpenServiceLimit);

struct DeviceFileStat {
  bool regular = false;
  std::uint32_t size = 0;
  friend bool operator==(const DeviceFileStat&, const DeviceFileStat&) = default;
};

boost::asio::awaitable<StreamAdbResult<DeviceFileStat>> stat_device_file(boost::asio::ip::tcp::endpoint server,
                                                                        std::string serial, std::string path);

// Pushes under a temporary name, moves it over `path` and checks by STAT that the move
// took place.
boost::asio::awaitable<StreamAdbResult<void>> push_device_file(boost::asio::ip::tcp::endpoint server,
                                                               std::string serial, std::string path, Bytes bytes);

// The command's output (at most 64 KiB kept), decoded as UTF-8 with invalid sequences replaced.
boost::asio::awaitable<StreamAdbResult<std::string>> run_shell_command(boost::asio::ip::tcp::endpoint server,
                                                                       std::string serial, std::string command);

// Sync protocol pieces, pure.
std::string sync_request(std::string_view id, std::string_view body);  // id, 32-bit LE length, body
std::string sync_push_head(std::string_view temp_path);                 // SEND "<temp>,33188"
std::string sync_push_done(std::int64_t unix_seconds);                 // DONE, low 32 bits of the time
std::string push_temp_path(std::string_view path, long pid);           // "<path>.part<pid>"

}  // namespace zx::stream
