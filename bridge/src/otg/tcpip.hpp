// Switching USB phones to adb over the network: each phone's daemon is asked to listen on
// a TCP port ("tcpip:PORT"), its addresses are read, and, when asked, the adb server
// connects it over the network at once; what connects is remembered.
#pragma once

#include "bridge/src/otg/phone_addresses.hpp"
#include "common/cancel.hpp"
#include "device/adb_stream.hpp"
#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

struct BridgeService;

struct TcpipResult {
  std::string serial;
  bool ok = false;
  std::optional<std::string> error;
  std::vector<PhoneAddress> ips;
  std::optional<std::string> connected;

  friend bool operator==(const TcpipResult&, const TcpipResult&) = default;
};

inline constexpr std::string_view kTcpipBusyText = "Đang mở cổng cho máy khác — chờ xong rồi bấm lại";
inline constexpr std::size_t kTcpipBatch = 8;
inline constexpr std::size_t kTcpipMaxReplyLine = 4096;

std::string adb_stream_error_text(const device::AdbMediaError& error);
// The phone's one-line answer to "tcpip:PORT": nothing when it confirms the switch.
std::optional<std::string> tcpip_reply_error(std::string_view line, std::uint16_t port);

boost::asio::awaitable<TcpipResult> open_network_port(std::string transport, boost::asio::ip::tcp::endpoint adb_server,
                                                      std::shared_ptr<device::DeviceRegistry> registry,
                                                      CancelToken cancel, std::uint16_t port);

struct TcpipTimings {
  // Before the first connect (the phone's daemon restarts) and between attempts.
  std::chrono::nanoseconds connect_pause = std::chrono::milliseconds(1500);
};

boost::asio::awaitable<std::expected<std::vector<TcpipResult>, std::string>> switch_to_network_adb(
    std::shared_ptr<BridgeService> service, CancelToken service_cancel, std::vector<std::string> transports,
    std::uint16_t port, bool connect, TcpipTimings timings = {});

boost::json::array write_tcpip_results_json(const std::vector<TcpipResult>& results);

}  // namespace zx::bridge
