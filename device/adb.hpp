// Client side of the adb host protocol. Every operation opens its own TCP connection
// to the adb server, speaks framed requests and OKAY/FAIL replies, and closes the
// connection on every ending. Each runs under the caller's cancellation token and the
// client's overall time limit, fixed when the operation starts.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::device {

struct AdbClient {
  boost::asio::ip::tcp::endpoint server{boost::asio::ip::make_address_v4("127.0.0.1"), 5037};
  std::size_t max_output = 8 * 1024 * 1024;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(330);
};

struct AdbError {
  enum class Kind { Io, InvalidResponse, Rejected, OutputTooLarge, TimedOut, Cancelled, InvalidRequest };
  Kind kind;
  // The operating system's error text for Io, the server's message for Rejected.
  std::string detail;

  friend bool operator==(const AdbError&, const AdbError&) = default;
};

std::string format_adb_error(const AdbError& error);

template <typename T>
using AdbResult = std::expected<T, AdbError>;

struct AdbDeviceEntry {
  std::string serial;
  std::string state;
  std::map<std::string, std::string> properties;

  friend bool operator==(const AdbDeviceEntry&, const AdbDeviceEntry&) = default;
};

// Network operations.
boost::asio::awaitable<AdbResult<std::vector<AdbDeviceEntry>>> list_adb_devices(const AdbClient& client,
                                                                               const CancelToken& cancel);
boost::asio::awaitable<AdbResult<std::string>> adb_host_request(const AdbClient& client, std::string request,
                                                                const CancelToken& cancel);
// The raw bytes the device's shell wrote, undecoded.
boost::asio::awaitable<AdbResult<std::string>> run_adb_shell(const AdbClient& client, std::string serial,
                                                             std::string command, const CancelToken& cancel);

// Pure helpers.
AdbResult<std::vector<AdbDeviceEntry>> parse_device_list(std::string_view payload);
AdbResult<AdbDeviceEntry> parse_device_line(std::string_view line);
std::optional<std::pair<std::string, std::string>> split_device_property(std::string_view token);
std::string shell_quote(std::string_view text);

// The four-digit upper-case hexadecimal length header of a request, or nothing when the
// request is empty, longer than 65535 bytes or holds a zero byte.
std::optional<std::string> frame_adb_request(std::string_view request);
// Value of four hexadecimal digits (either case), or nothing.
std::optional<std::size_t> parse_hex4(std::string_view digits);

}  // namespace zx::device
