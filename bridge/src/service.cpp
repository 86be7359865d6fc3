#include "bridge/src/service.hpp"

#include "bridge/src/adb_server.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/hub_link.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/stream/start.hpp"
#include "common/guard.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <utility>

namespace zx::bridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAdbMaxOutput = 8 * 1024 * 1024;
constexpr auto kAdbTimeout = std::chrono::seconds(330);

// The executor under the caller's strand, so that every task spawned from here gets a
// strand of its own on the shared context instead of queueing behind the caller's.
asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return ex;
}

// Cancels the service token when the start leaves early, so nothing it started outlives
// the failure.
struct CancelUnlessReleased {
  CancelToken token;
  bool released = false;
  ~CancelUnlessReleased() {
    if (!released) token.cancel();
  }
};

asio::awaitable<bool> join_task(TaskHandle task) {
  co_await task.join();
  co_return true;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<BridgeHandle>, std::string>> start_bridge_service(BridgeConfig config) {
  const auto ex = task_executor(co_await asio::this_coro::executor);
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

  std::optional<LocalTlsConfig> tls;
  if (config.tls) {
    auto made = make_local_tls_config();
    if (!made) co_return std::unexpected(std::move(made.error()));
    tls = std::move(*made);
  }

  std::optional<BridgeHandle::StreamServer> stream_server;
  if (config.scrcpy_jar) {
    CancelToken hub_token = root.token.child();
    auto hub = co_await stream::start_stream_hub(ex, *config.scrcpy_jar, config.adb_server, devices,
                                                 std::move(hub_token));
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    stream_server = BridgeHandle::StreamServer{std::move(*hub), root.token.child()};
  }

  std::shared_ptr<BridgeService> service(new BridgeService{
      .config = std::move(config),
      .media_url = std::nullopt,
      .registry = std::move(registry),
      .relay = std::move(relay),
      .devices = std::move(devices),
      .tls = std::move(tls),
      .relay_port = std::nullopt,
      .forward_port = std::nullopt,
  });
  service->adb_error = std::move(adb_error);
  // A broken or missing side-car leaves the bridge to download the agent instead.
  if (service->config.agent_apk) {
    if (auto loaded = load_local_agent_apk(*service->config.agent_apk))
      service->local_agent_apk = std::move(*loaded);
    else
      std::fprintf(stderr, "[zorvadex-bridge] APK Brvagent kèm app: %s\n", loaded.error().c_str());
  }

  TaskHandle refresh = spawn_task(ex, run_device_refresh(service, std::move(devices_sender), root.token.child()));

  auto handle = std::make_shared<BridgeHandle>();
  handle->service = service;
  handle->cancel = root.token;
  handle->refresh_task = std::move(refresh);
  handle->stream_server = std::move(stream_server);

  if (auto pairing = load_pairing(service->config.data_dir)) co_await start_hub_link(handle, std::move(*pairing));
  root.released = true;
  co_return handle;
}

asio::awaitable<void> shutdown_bridge_service(std::shared_ptr<BridgeHandle> handle) {
  co_await stop_hub_link(handle);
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

asio::awaitable<void> start_hub_link(std::shared_ptr<BridgeHandle> handle, Pairing pairing) {
  co_await stop_hub_link(handle);
  const auto ex = task_executor(co_await asio::this_coro::executor);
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
      (void)co_await run_with_timeout(join_task(link->task), handle->service->config.timings.hub_link_stop_wait);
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
