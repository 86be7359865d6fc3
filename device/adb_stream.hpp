// Long-lived connections to a service on one phone (file sync, screen capture, the
// network-port switch, adb reverse). The adb server binds the connection to the
// device and accepts the service; from then on the caller speaks the service's own
// protocol on the socket it gets back.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace zx::device {

struct AdbMediaError {
  enum class Kind { Io, Rejected, Protocol, TimedOut, Cancelled, InvalidArgument };
  Kind kind;
  // The operating system's error text for Io.
  std::string detail;

  friend bool operator==(const AdbMediaError&, const AdbMediaError&) = default;
};

std::string format_adb_media_error(const AdbMediaError& error);

// 1 to 256 bytes of ASCII letters, digits and . _ : - [ ]
[[nodiscard]] bool is_stream_serial(std::string_view serial);

inline constexpr std::chrono::steady_clock::duration kDeviceStreamLimit = std::chrono::seconds(15);

// Connects to the adb server at `server`, binds the connection to `serial` and opens
// `service` on it. On success the service's OKAY is consumed and the socket (with
// TCP_NODELAY set) belongs to the caller; `limit` covers only the opening.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, AdbMediaError>> open_device_stream(
    boost::asio::ip::tcp::endpoint server, std::string serial, std::string service, const CancelToken& cancel,
    std::chrono::steady_clock::duration limit = kDeviceStreamLimit);

// Sends one framed request and reads its status word; a FAIL message is read and dropped.
boost::asio::awaitable<std::expected<void, AdbMediaError>> send_stream_request(boost::asio::ip::tcp::socket& socket,
                                                                               std::string_view request);

}  // namespace zx::device
