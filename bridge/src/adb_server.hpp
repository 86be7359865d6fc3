// Makes sure an adb server listens on the configured address, starting one with
// "start-server" from the first adb executable that works. We never stop an adb
// server, whether we started it or found it running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zx::bridge {

// Limits of one ensure_adb_server call; tests shorten them.
struct AdbServerTiming {
  std::chrono::steady_clock::duration probe_limit = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration process_limit = std::chrono::seconds(20);
  int probes = 40;
  std::chrono::steady_clock::duration probe_pause = std::chrono::milliseconds(250);
};

// True when a TCP connection to `server` succeeds within `limit`; it is closed at once.
boost::asio::awaitable<bool> probe_adb_port(boost::asio::ip::tcp::endpoint server,
                                            std::chrono::steady_clock::duration limit = std::chrono::milliseconds(1500));

// The configured path (unchanged), then platform-tools beside the program and under its
// resources folder, then the bare executable name for the PATH search.
std::vector<std::filesystem::path> list_adb_candidates(std::optional<std::filesystem::path> configured);

boost::asio::awaitable<std::expected<void, std::string>> ensure_adb_server(
    boost::asio::ip::tcp::endpoint server, std::optional<std::filesystem::path> configured, AdbServerTiming timing = {});

// The same with an explicit candidate list.
boost::asio::awaitable<std::expected<void, std::string>> ensure_adb_server_with(
    boost::asio::ip::tcp::endpoint server, std::vector<std::filesystem::path> candidates, AdbServerTiming timing = {});

}  // namespace zx::bridge
