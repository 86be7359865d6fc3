// The bridge's configuration, its one shared state record, and the handle the
// application keeps on it. Tasks hold a shared pointer to `BridgeService` only; what
// starts and stops tasks lives in `BridgeHandle`, which no task holds.
#pragma once

#include "bridge/src/agent/hub_address.hpp"
#include "bridge/src/forward/port.hpp"
#include "bridge/src/agent/local_apk.hpp"
#include "bridge/src/pairing.hpp"
#include "bridge/src/protocol.hpp"
#include "bridge/src/tls.hpp"
#include "common/cancel.hpp"
#include "common/semaphore.hpp"
#include "common/task.hpp"
#include "common/notify.hpp"
#include "common/watch.hpp"
#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zx::stream {
struct StreamHub;
}

namespace zx::bridge {

class RunnerRelay;
struct MediaLibrary;
struct NetState;

// The fixed waits and periods of the bridge. The application always uses the defaults;
// tests shorten them.
struct BridgeTimings {
  std::chrono::nanoseconds adb_restart_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds hub_connect_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds hub_backoff_first = std::chrono::seconds(1);
  std::chrono::nanoseconds hub_backoff_max = std::chrono::seconds(30);
  // Given each back-off wait of the hub link, the time actually waited: tests record the
  // schedule through it. Unset, the link waits as asked.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> hub_backoff_pace;
  std::chrono::nanoseconds hub_writer_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds hub_link_stop_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds agent_setup_reply_wait = std::chrono::seconds(30);
  ForwardTimings forward;
  // At shut-down, the most the forward port's hub join tunnels are given to send their
  // closes; within the 3 s the program's exit gives the whole shut-down.
  std::chrono::nanoseconds tunnel_close_wait = std::chrono::milliseconds(2500);
  // At shut-down, the most the removal of the agents' adb reverses may take, all of
  // them at once; also within the exit's 3 s.
  std::chrono::nanoseconds reverse_remove_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds media_index_period = std::chrono::seconds(30);
  // The checks of the shared folders, with or without a hub connection.
  std::chrono::nanoseconds media_check_period = std::chrono::seconds(30);
  std::chrono::nanoseconds network_watch_period = std::chrono::seconds(20);
  std::chrono::milliseconds agent_apk_download_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds agent_reverse_status_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds stream_request_read = std::chrono::seconds(5);  // each read of a stream server request
  device::RegistryOptions registry;
};

// An adb reverse an agent set-up made: the phone's `device_port` carried to the forward port.
struct AgentReverse {
  std::string transport;
  std::uint16_t device_port = 0;
  friend auto operator<=>(const AgentReverse&, const AgentReverse&) = default;
};

struct BridgeConfig {
  std::filesystem::path data_dir;
  std::vector<std::string> allowed_origins;
  std::string name;
  std::string version;
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::filesystem::path> scrcpy_jar;
  std::optional<std::filesystem::path> agent_apk;
  std::optional<std::filesystem::path> bench_log;
  std::chrono::nanoseconds refresh_period = std::chrono::seconds(3);
  boost::asio::ip::tcp::endpoint adb_server{boost::asio::ip::make_address_v4("127.0.0.1"), 5037};
  bool manage_adb_server = true;
  bool bench = false;
  bool tls = false;
  BridgeTimings timings;

  // A start again within the same run keeps what the window and the page hold of the
  // bridge before it: the certificate the window trusts, the listeners' ports (0: the
  // system chooses) and the media token. A port that cannot be had again falls back to
  // one the system chooses.
  struct Kept {
    std::optional<LocalTlsConfig> tls;
    std::uint16_t relay_port = 0;
    std::uint16_t media_port = 0;
    std::uint16_t forward_port = 0;
    std::optional<std::string> media_token;
    // The shut-down took these back: the start makes them again, to its forward port.
    std::vector<AgentReverse> reverses;
  };
  std::optional<Kept> keep;
  // Which connections the forward port serves; unset, those of the adb server at
  // `adb_server` (tests of the port alone admit their own client).
  ForwardPeerCheck forward_peer_check;
};

using DeviceList = std::vector<BridgeDevice>;

// The hub link's state as the page sees it.
struct HubLinkStatus {
  std::string connection = "unpaired";  // unpaired, connecting, online, offline, rejected
  std::optional<std::string> last_error;
  std::optional<Welcome> welcome;  // held only while online
};

// The agent set-up state of one phone, valid while the phone keeps `transport`.
struct AgentSetupState {
  std::string transport;
  std::string state;  // configuring, installing, ready, error
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point set_at;
};

// The one shared state of the bridge. Built complete by the start and never replaced;
// read-only fields carry no lock, the others carry the lock named after them.
struct BridgeService {
  BridgeConfig config;
  std::optional<std::string> media_url;
  std::shared_ptr<device::DeviceRegistry> registry;
  std::shared_ptr<RunnerRelay> relay;
  // The device list; only the device refresh task sends. Copy the receiver to watch it.
  WatchReceiver<DeviceList> devices;
  std::optional<LocalTlsConfig> tls;
  // Ports of the local listeners, absent while the listener is not part of this build.
  std::optional<std::uint16_t> relay_port;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::uint16_t> media_port;

  mutable std::shared_mutex hub_device_ids_lock;
  std::map<std::string, std::string> hub_device_ids;  // serial -> hub device id

  mutable std::mutex agent_setup_lock;
  std::map<std::string, AgentSetupState> agent_setup;  // hub device id -> state

  mutable std::shared_mutex hub_status_lock;
  HubLinkStatus hub_status;

  mutable std::shared_mutex adb_error_lock;
  std::optional<std::string> adb_error;

  mutable std::mutex kept_agent_versions_lock;
  std::set<std::string> kept_agent_versions;

  // Agent provisioning: the application's own APK (set once by the start), where the
  // forward port sends the "usb" route, and one set-up per hub device id at a time.
  std::optional<LocalAgentApk> local_agent_apk;
  std::shared_ptr<ForwardTarget> forward_target = std::make_shared<ForwardTarget>();
  // The adb reverses the set-ups made. Nothing on the phone removes them: once the
  // forward port is closed, whoever binds its number would receive the agents'
  // connections, so the shut-down takes them back.
  mutable std::mutex agent_reverses_lock;  // guards `agent_reverses` and `agent_reverses_closed`
  std::set<AgentReverse> agent_reverses;
  // Set by the shut-down's removal: no set-up starts a reverse after it, and one whose
  // answer comes after it is taken back at once. The record is kept all the same: a
  // bridge started again (restart_config, after the shut-down) makes them all again.
  bool agent_reverses_closed = false;
  // Reverses being made: the shut-down waits for them (and for the removal of those
  // recorded late), so one whose answer was still on its way is not left behind.
  TunnelCount agent_reverse_makes;
  KeyedGates agent_setup_gates;

  // The forward port's shared state: its slots, the bundle cache and the target reader.
  std::shared_ptr<ForwardContext> forward;

  // Media library: the shared folders, the publisher's wake-up, and the keys of removed
  // folders that the hub has not yet been told of (they wait across connections).
  std::shared_ptr<MediaLibrary> media_library;
  Notify media_index_wake;
  mutable std::mutex media_unshare_queue_lock;
  std::vector<std::string> media_unshare_queue;

  // Network phones: saved ranges, remembered endpoints, scan progress (locks inside).
  std::shared_ptr<NetState> net;
};

// What the application keeps as its managed state `desk`.
struct BridgeHandle {
  std::shared_ptr<BridgeService> service;
  CancelToken cancel;  // the service token: every long-lived task runs under a child of it
  // The forward port's child of it: the shut-down ends the port and its tunnels first.
  CancelToken forward_cancel;
  // Frees the forward port's number, once the reverses that point at it are taken back.
  CancelToken forward_release;

  // The running hub link; the async lock is held by stop_hub_link across its wait.
  Semaphore hub_link_lock{1};
  struct HubLink {
    CancelToken cancel;
    TaskHandle task;
  };
  std::optional<HubLink> hub_link;

  std::mutex refresh_task_lock;
  std::optional<TaskHandle> refresh_task;

  // Streaming, only with a scrcpy-server jar: the stream hub (under a child of
  // `cancel`), the token of the stream server that serves it, and its port.
  Semaphore stream_server_lock{1};
  struct StreamServer {
    std::shared_ptr<stream::StreamHub> hub;
    CancelToken cancel;
    std::uint16_t port = 0;
  };
  std::optional<StreamServer> stream_server;

  // The tasks that hold the listeners (set by the start, then only read), and hub links
  // that a stop gave up waiting for: what wait_bridge_stopped waits for.
  std::vector<TaskHandle> listener_tasks;
  std::mutex abandoned_links_lock;
  std::vector<TaskHandle> abandoned_links;
};

// Start and shut-down.
boost::asio::awaitable<std::expected<std::shared_ptr<BridgeHandle>, std::string>> start_bridge_service(
    BridgeConfig config);
// Returns once the hub join tunnels have sent their closes (or `tunnel_close_wait` has
// passed): the program may end as soon as it returns.
boost::asio::awaitable<void> shutdown_bridge_service(std::shared_ptr<BridgeHandle> handle);
// After shutdown_bridge_service: completes once the listeners are closed and every hub
// link has ended, those a stop gave up waiting for included. No limit of its own.
boost::asio::awaitable<void> wait_bridge_stopped(std::shared_ptr<BridgeHandle> handle);
// The service's configuration for a start again that keeps its identity (see `Kept`).
// Taken after the shut-down, so that it holds the reverses made while it ran.
BridgeConfig restart_config(const BridgeService& service);
boost::asio::awaitable<void> start_hub_link(std::shared_ptr<BridgeHandle> handle, Pairing pairing);
boost::asio::awaitable<void> stop_hub_link(std::shared_ptr<BridgeHandle> handle);

}  // namespace zx::bridge
