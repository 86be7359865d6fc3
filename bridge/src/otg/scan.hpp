// The LAN scan: probe the ranges' addresses for an open adb port, connect the open ones
// through the adb server, remember those that connected; with progress for the page.
#pragma once

#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "common/cancel.hpp"
#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zx::bridge {

inline constexpr std::size_t kProbeChunk = 32;
inline constexpr std::size_t kConnectChunk = 8;
inline constexpr std::chrono::milliseconds kProbeLimit{800};
inline constexpr std::string_view kScanBusyText = "Đang quét — chờ lần quét trước xong hoặc bấm Dừng";

struct ProbeResult {
  boost::asio::ip::tcp::endpoint address;
  std::size_t position = 0;
  bool open = false;
};

// Nothing when the token was cancelled first; the connection made is closed at once.
boost::asio::awaitable<std::optional<ProbeResult>> probe_endpoint_task(boost::asio::ip::tcp::endpoint address,
                                                                       std::size_t position, CancelToken cancel);

// The open addresses among `addresses`, in their order, probed `kProbeChunk` at a time.
// Nothing when the token was cancelled; the failure text of a task that ended abnormally.
// `on_probed` runs for every probe taken (open or not).
struct ProbeSweep {
  std::vector<boost::asio::ip::tcp::endpoint> open;
  std::optional<std::string> error;  // "Đã dừng." or a task failure
};
boost::asio::awaitable<ProbeSweep> probe_addresses(const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                                                   CancelToken cancel, std::function<void()> on_probed);

bool is_not_connected(const std::set<std::string, std::less<>>& connected, const boost::asio::ip::tcp::endpoint& address);
void record_scan_result(NetState& state, const std::string& endpoint, const std::optional<std::string>& error);

boost::asio::awaitable<std::expected<ScanProgress, std::string>> run_lan_scan(
    std::shared_ptr<NetState> state, std::shared_ptr<device::DeviceRegistry> registry, std::vector<IpRange> ranges,
    CancelToken service_cancel);
void cancel_lan_scan(NetState& state);

}  // namespace zx::bridge
