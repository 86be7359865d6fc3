// The page's commands on one plugged-in phone: a shell command through the phone's job
// queue, and a screenshot over a device stream of its own.
#pragma once

#include "bridge/src/agent_guard.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/service.hpp"
#include "common/cancel.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zx::app {

using bridge::kDeviceGone;
using bridge::kProtectedPackage;

inline constexpr std::chrono::steady_clock::duration kScreencapLimit = std::chrono::seconds(20);
inline constexpr std::size_t kScreencapMaxBytes = 33554432;
inline constexpr std::size_t kScreencapReadBytes = 262144;
inline constexpr std::size_t kScreencapReserveBytes = 2097152;

// The job limit of `bridge_adb`: 30 s when not given, else the value kept within
// 1..300 s, fraction included.
std::chrono::nanoseconds adb_job_limit(std::optional<double> timeout_seconds);

// Answers the command's output, or a text.
boost::asio::awaitable<std::expected<std::string, std::string>> bridge_adb(
    std::shared_ptr<bridge::BridgeService> service, std::string serial, std::string command,
    std::optional<double> timeout_seconds);

// Answers the PNG file's bytes, or a text.
boost::asio::awaitable<std::expected<shell::Bytes, std::string>> bridge_screencap(
    std::shared_ptr<bridge::BridgeService> service, std::string serial);

// The capture itself, for a transport already looked up: the stream opened and read to
// its end, all within `limit`, ended early by `cancel`.
boost::asio::awaitable<std::expected<shell::Bytes, std::string>> capture_screenshot(
    boost::asio::ip::tcp::endpoint adb_server, std::string transport, CancelToken cancel,
    std::chrono::steady_clock::duration limit = kScreencapLimit);

}  // namespace zx::app
