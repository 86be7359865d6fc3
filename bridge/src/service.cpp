#include "bridge/src/service.hpp"

#include "bridge/src/adb_server.hpp"
#include "bridge/src/agent/setup.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/hub_link.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/library/publisher.hpp"
#include "bridge/src/library/server.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/watcher.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/stream/server.hpp"
#include "common/blocking.hpp"
#include "bridge/src/stream/start.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/task_set.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <fcntl.h>
#include <utility>

namespace zx::bridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAdbMaxOutput = 8 * 1024 * 1024;
constexpr auto kAdbTimeout = std::chrono::seconds(330);

// Cancels the service token when the start leaves early, so nothing it started outlives
// the failure.
struct CancelUnlessReleased {
  CancelToken token;
  bool released = false;
  ~CancelUnlessReleased() {
    if (!released) token.cancel();
  }
};

// Listens on 127.0.0.1 at `port`; 0, or a port that cannot be had, lets the system
// choose. The error of the last try when no listener could be made.
std::expected<std::uint16_t, boost::system::error_code> listen_on_loopback(asio::ip::tcp::acceptor& listener,
                                                                            std::uint16_t port = 0) {
  boost::system::error_code ec;
  for (const std::uint16_t wanted : {port, std::uint16_t(0)}) {
    ec = {};
    if (listener.is_open()) listener.close(ec);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), wanted);
    listener.open(loopback.protocol(), ec);
#ifndef _WIN32
    // Processes started later (the window's web processes among them) must not inherit
    // the listener and keep its port after the bridge has closed it.
    if (!ec && ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
    // A bridge started again takes its port back while the connections of the one
    // before (a page's keep-alive, TIME_WAIT) still hold it. Linux lets that only when
    // both listeners and so their connections carry the option; it never lets two
    // listeners share a port. (Windows reads the option as a licence to share.)
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) listener.bind(loopback, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      const auto bound = listener.local_endpoint(ec).port();
      if (!ec) return bound;
    }
    if (wanted == 0) break;
    std::fprintf(stderr, "[zorvadex-bridge] port %u again: %s\n", unsigned(wanted), ec.message().c_str());
  }
  return std::unexpected(ec);
}

asio::awaitable<bool> join_task(TaskHandle task) {
  co_await task.join();
  co_return true;
}

// A bridge started again within the run: its shut-down took back the reverses of the
// one before, and its forward port may have another number. The phones' agents dial
// the same device ports as before.
asio::awaitable<void> reverse_again(std::shared_ptr<BridgeService> service, std::vector<AgentReverse> reverses,
                                    CancelToken cancel) {
  for (const AgentReverse& reverse : reverses) {
    auto made = co_await run_guarded(make_agent_reverse(*service, reverse.transport, reverse.device_port), cancel,
                                     Deadline::max());
    if (!made) co_return;
    if (!*made)
      std::fprintf(stderr, "[zorvadex-bridge] %s: %s\n", reverse.transport.c_str(), made->error().c_str());
  }
}

// Holds the service for as long as the removals run, even when the shut-down that
// started them is no longer waited for.
asio::awaitable<void> take_back_reverses(std::shared_ptr<BridgeService> service) {
  co_await remove_agent_reverses(*service, service->config.timings.reverse_remove_wait);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<BridgeHandle>, std::string>> start_bridge_service(BridgeConfig config) {
  const auto ex = unwrap_strand(co_await asio::this_coro::executor);
  CancelUnlessReleased root{CancelToken()};

  std::optional<std::string> adb_error;
  if (config.manage_adb_server) {
    auto started = co_await ensure_adb_server(config.adb_server, config.adb_path);
    if (!started) adb_error = std::move(started.error());
  }

  auto registry = device::create_device_registry(
      device::AdbClient{.server = config.adb_server, .max_output = kAdbMaxOutput, .timeout = kAdbTimeout},
      config.timings.registry);

  auto relay = create_runner_relay();
  (void)spawn_task(ex, run_relay_flush(relay, root.token.child()));

  WatchSender<DeviceList> devices_sender{DeviceList{}};
  auto devices = devices_sender.subscribe();

  const BridgeConfig::Kept kept = config.keep.value_or(BridgeConfig::Kept{});
  std::optional<LocalTlsConfig> tls;
  if (config.tls && kept.tls) {
    tls = kept.tls;
  } else if (config.tls) {
    auto made = make_local_tls_config();
    if (!made) co_return std::unexpected(std::move(made.error()));
    tls = std::move(*made);
  }
  std::vector<TaskHandle> listener_tasks;

  // The forward port: phones reach it through adb reverse.
  asio::ip::tcp::acceptor forward_listener(ex);
  const auto forward_bound = listen_on_loopback(forward_listener, kept.forward_port);
  if (!forward_bound)
    co_return std::unexpected("Không mở được cổng USB: " + platform::error_text(forward_bound.error().value()));
  const std::uint16_t forward_port = *forward_bound;

  std::optional<BridgeHandle::StreamServer> stream_server;
  if (config.scrcpy_jar) {
    CancelToken hub_token = root.token.child();
    auto hub = co_await stream::start_stream_hub(ex, *config.scrcpy_jar, config.adb_server, devices,
                                                 std::move(hub_token));
    if (!hub) co_return std::unexpected(std::move(hub.error()));

    auto state = std::make_shared<stream::StreamServerState>();
    state->allowed_origins = config.allowed_origins;
    if (config.bench) state->bench_log = config.bench_log;
    state->device_list = [devices]() { return devices_json(devices); };
    if (tls) state->tls = tls->server_config;
    state->bench = config.bench;
    state->hub = *hub;
    state->limits.request_read = std::chrono::duration_cast<Clock::duration>(config.timings.stream_request_read);
    // The TLS sniff's wait for the first byte is the request's first read.
    state->limits.tls.first_byte = state->limits.request_read;
    const CancelToken server_parent = root.token.child();

    asio::ip::tcp::acceptor listener(ex);
    const auto bound = listen_on_loopback(listener, kept.relay_port);
    if (!bound) co_return std::unexpected("Không mở được máy chủ hình: " + platform::error_text(bound.error().value()));
    const std::uint16_t port = *bound;

    CancelToken server_token = server_parent.child();
    state->port = port;
    listener_tasks.push_back(
        spawn_task(ex, stream::run_stream_server(std::move(listener), std::move(state), server_token)));
    stream_server = BridgeHandle::StreamServer{std::move(*hub), std::move(server_token), port};
  }

  // The media server: a failed bind leaves it out and the media URL absent.
  auto media_library = open_media_library(config.data_dir);
  if (kept.media_token) media_library->token = *kept.media_token;
  std::optional<std::string> media_url;
  std::optional<std::uint16_t> media_port;
  {
    asio::ip::tcp::acceptor listener(ex);
    if (const auto port = listen_on_loopback(listener, kept.media_port)) {
      media_port = *port;
      media_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(*port) + "/m/" +
                  media_library->token;
      MediaServerConfig media_config{
          .library = media_library,
          .origins = std::make_shared<const std::vector<std::string>>(config.allowed_origins),
          .tls = tls ? tls->server_config : nullptr,
          .limits = {}};
      listener_tasks.push_back(
          spawn_task(ex, run_media_server(ex, std::move(listener), std::move(media_config), root.token.child())));
    }
  }

  std::shared_ptr<BridgeService> service(new BridgeService{
      .config = std::move(config),
      .media_url = std::move(media_url),
      .registry = std::move(registry),
      .relay = std::move(relay),
      .devices = std::move(devices),
      .tls = std::move(tls),
      .relay_port = stream_server ? std::optional<std::uint16_t>(stream_server->port) : std::nullopt,
      .forward_port = forward_port,
      .media_port = media_port,
  });
  service->adb_error = std::move(adb_error);
  // A broken or missing side-car leaves the bridge to download the agent instead.
  if (service->config.agent_apk) {
    if (auto loaded = load_local_agent_apk(*service->config.agent_apk))
      service->local_agent_apk = std::move(*loaded);
    else
      std::fprintf(stderr, "[zorvadex-bridge] APK Brvagent kèm app: %s\n", loaded.error().c_str());
  }

  service->media_library = std::move(media_library);
  // Opening read only the file: the stored folders are checked now, on their own lanes,
  // since a stalled server must not hold up the start.
  (void)spawn_task(ex, run_media_folder_checks(service, root.token.child()));
  ForwardPeerCheck peer_check = service->config.forward_peer_check
                                    ? service->config.forward_peer_check
                                    : adb_server_peer_check(service->config.adb_server);
  service->forward = std::make_shared<ForwardContext>(ForwardContext{
      .target = [target = service->forward_target] { return target->get(); },
      .peer_check = std::move(peer_check),
      .slots = Semaphore(kForwardSlots),
      .relay = service->relay,
      .bundles = std::make_shared<BundleCache>(service->config.data_dir / "runner-bundles"),
      .timings = service->config.timings.forward,
  });
  const CancelToken forward_token = root.token.child();
  const CancelToken forward_release = root.token.child();
  listener_tasks.push_back(spawn_task(
      ex, run_forward_accept_loop(std::move(forward_listener), forward_token, service->forward, forward_release)));
  if (!kept.reverses.empty())
    (void)spawn_task(ex, reverse_again(service, kept.reverses, root.token.child()));

  service->net = load_net_state(service->config.data_dir);
  (void)spawn_task(ex, run_network_watcher(service->config.timings.network_watch_period, service->net,
                                           service->registry, root.token.child()));

  TaskHandle refresh = spawn_task(ex, run_device_refresh(service, std::move(devices_sender), root.token.child()));

  auto handle = std::make_shared<BridgeHandle>();
  handle->service = service;
  handle->cancel = root.token;
  handle->forward_cancel = forward_token;
  handle->forward_release = forward_release;
  handle->refresh_task = std::move(refresh);
  handle->stream_server = std::move(stream_server);
  handle->listener_tasks = std::move(listener_tasks);

  auto read_pairing = [dir = service->config.data_dir] { return load_pairing(dir); };
  auto pairing = co_await run_blocking(std::move(read_pairing));
  if (pairing) co_await start_hub_link(handle, std::move(*pairing));
  root.released = true;
  co_return handle;
}

asio::awaitable<void> shutdown_bridge_service(std::shared_ptr<BridgeHandle> handle) {
  const auto ex = unwrap_strand(co_await asio::this_coro::executor);
  BridgeService& service = *handle->service;
  // The forward port first, beside the hub link's stop rather than after it: a hub slow
  // to answer the link's close would otherwise hold the tunnels' closes and the
  // reverses' removal past the 3 s the program's exit gives the whole shut-down. The
  // port stops serving here but keeps its number until the reverses are taken back.
  handle->forward_cancel.cancel();
  TaskHandle link_stop = spawn_task(ex, stop_hub_link(handle));
  TaskHandle reverses = spawn_task(ex, take_back_reverses(handle->service));
  // The tunnels began their closes on the cancellation; the process may end right after
  // this returns, which would cut them off.
  if (const auto& forward = service.forward)
    (void)co_await run_with_timeout(forward->tunnels.none_left(), service.config.timings.tunnel_close_wait);
  co_await reverses.join();
  // Only now may another program have the port's number: no reverse that this bridge
  // made points at it any more (or the removal's limit has passed).
  handle->forward_release.cancel();
  co_await link_stop.join();
  handle->cancel.cancel();
  std::optional<TaskHandle> refresh;
  {
    std::lock_guard lock(handle->refresh_task_lock);
    refresh = std::exchange(handle->refresh_task, std::nullopt);
  }
  if (refresh) refresh->abort();
  std::optional<BridgeHandle::StreamServer> stream_server;
  {
    auto permit = co_await handle->stream_server_lock.async_acquire(asio::use_awaitable);
    stream_server = std::exchange(handle->stream_server, std::nullopt);
  }
  if (stream_server) stream_server->cancel.cancel();
}

asio::awaitable<void> wait_bridge_stopped(std::shared_ptr<BridgeHandle> handle) {
  for (const TaskHandle& task : handle->listener_tasks) co_await task.join();
  std::vector<TaskHandle> links;
  {
    std::lock_guard lock(handle->abandoned_links_lock);
    links = handle->abandoned_links;
  }
  for (const TaskHandle& task : links) co_await task.join();
}

BridgeConfig restart_config(const BridgeService& service) {
  BridgeConfig config = service.config;
  BridgeConfig::Kept kept;
  kept.tls = service.tls;
  kept.relay_port = service.relay_port.value_or(0);
  kept.media_port = service.media_port.value_or(0);
  kept.forward_port = service.forward_port.value_or(0);
  {
    std::lock_guard lock(service.agent_reverses_lock);
    kept.reverses.assign(service.agent_reverses.begin(), service.agent_reverses.end());
  }
  if (service.media_library) kept.media_token = service.media_library->token;
  config.keep = std::move(kept);
  return config;
}

asio::awaitable<void> start_hub_link(std::shared_ptr<BridgeHandle> handle, Pairing pairing) {
  co_await stop_hub_link(handle);
  const auto ex = unwrap_strand(co_await asio::this_coro::executor);
  CancelToken link = handle->cancel.child();
  TaskHandle task = spawn_task(ex, run_hub_link(handle->service, std::move(pairing), link));

  auto permit = co_await handle->hub_link_lock.async_acquire(asio::use_awaitable);
  // A start that overlapped ours may have stored its link since our stop step.
  if (handle->hub_link) handle->hub_link->cancel.cancel();
  handle->hub_link = BridgeHandle::HubLink{std::move(link), std::move(task)};
}

asio::awaitable<void> stop_hub_link(std::shared_ptr<BridgeHandle> handle) {
  {
    auto permit = co_await handle->hub_link_lock.async_acquire(asio::use_awaitable);
    auto link = std::exchange(handle->hub_link, std::nullopt);
    if (link) {
      link->cancel.cancel();
      // The slot stays locked through the wait, so stop steps run one after another.
      const auto ended =
          co_await run_with_timeout(join_task(link->task), handle->service->config.timings.hub_link_stop_wait);
      if (!ended) {
        std::lock_guard lock(handle->abandoned_links_lock);
        handle->abandoned_links.push_back(link->task);
      }
    }
  }
  BridgeService& service = *handle->service;
  {
    std::unique_lock lock(service.hub_device_ids_lock);
    service.hub_device_ids.clear();
  }
  {
    std::lock_guard lock(service.agent_setup_lock);
    service.agent_setup.clear();
  }
}

}  // namespace zx::bridge
