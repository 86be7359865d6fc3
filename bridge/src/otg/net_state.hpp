// The network-phones state of the bridge: the saved scan ranges and remembered endpoints
// (network-devices.json), the LAN scan's progress and token, and the single permits that
// keep the scan, the switch to network adb and a watcher pass from running twice.
#pragma once

#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/otg/net_status.hpp"
#include "common/cancel.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

struct BridgeService;

inline constexpr std::size_t kMaxSavedRanges = 256;
inline constexpr std::size_t kMaxRememberedEndpoints = 1024;
inline constexpr std::string_view kNetworkDevicesFile = "network-devices.json";

struct Saved {
  std::vector<IpRange> ranges;
  std::vector<std::string> endpoints;

  friend bool operator==(const Saved&, const Saved&) = default;
};

struct NetState {
  std::filesystem::path file_path;

  mutable std::mutex saved_lock;  // guards `saved`
  Saved saved;

  Semaphore scan_permit{1};
  Semaphore tcpip_permit{1};
  Semaphore watcher_permit{1};

  mutable std::mutex progress_lock;  // guards `progress`
  ScanProgress progress;

  mutable std::mutex scan_cancel_lock;  // guards `scan_cancel`
  std::optional<CancelToken> scan_cancel;

  // Held from the copy of `saved` to the rename, so saves land in the order they copied.
  std::mutex save_lock;
  // The file found at load could not be read; it is kept as ".bad" before the first save.
  bool keep_unreadable_file = false;  // guarded by `save_lock`
};

// The file's content; entries that fail their checks are dropped one by one. Nothing
// when the text is not a readable JSON document of that form.
std::optional<Saved> parse_saved(std::string_view text);
// The pretty form: two-space indent, LF line ends, no final line end.
std::string write_saved_json(const Saved& saved);

std::shared_ptr<NetState> load_net_state(const std::filesystem::path& data_dir);
// Writes the file (with an fsync): on the blocking pool, never on the run time's threads.
boost::asio::awaitable<std::expected<void, std::string>> save_network_devices(std::shared_ptr<NetState> state);
boost::asio::awaitable<std::expected<NetStatus, std::string>> set_scan_ranges(std::shared_ptr<NetState> state,
                                                                              std::vector<IpRange> ranges);
boost::asio::awaitable<void> remember_endpoints(std::shared_ptr<NetState> state, std::vector<std::string> endpoints);
// Removes every remembered copy of `endpoint`; true when one was there.
bool forget_endpoint(NetState& state, std::string_view endpoint);

ScanProgress scan_progress_snapshot(const NetState& state);
NetStatus net_status_snapshot(const NetState& state);
boost::asio::awaitable<NetStatus> net_status(std::shared_ptr<BridgeService> service);

}  // namespace zx::bridge
