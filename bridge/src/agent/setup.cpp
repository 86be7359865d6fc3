#include "bridge/src/agent/setup.hpp"

#include "bridge/src/agent/download.hpp"
#include "bridge/src/agent/install.hpp"
#include "bridge/src/agent/jobs.hpp"
#include "common/guard.hpp"
#include "common/task_set.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <variant>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kPackageJobLimit = 20s;
constexpr auto kPermissionLimit = 60s;
constexpr auto kCommandLimit = 30s;
constexpr std::size_t kMaxReverseMessage = 512;

const std::string kBadPackage = "Tên gói Brvagent không hợp lệ";
const std::string kNoApkAddress =
    "Máy chưa có Brvagent — cài lại Zorvadex Desktop (bản kèm Brvagent) hoặc dùng ROM Zorvadex thì AI mới điều "
    "khiển được.";
// The forward listener belongs to the bridge start; without it a reverse would lead nowhere.
const std::string kNoForwardPort = "adb reverse lỗi: cổng USB của Zorvadex chưa mở";

using Step = std::expected<void, std::string>;

struct NotInstalled {};
struct InstalledWithout {};
using InstalledVersion = std::variant<NotInstalled, InstalledWithout, std::uint64_t>;

void log_line(const std::string& line) { std::fprintf(stderr, "[zorvadex-bridge] %s\n", line.c_str()); }

class Recorder {
 public:
  explicit Recorder(const AgentSetupTask& task) : task_(task) {}
  void operator()(const std::string& state, std::optional<std::string> error = std::nullopt) const {
    set_agent_setup_state(*task_.service, task_.device_id, task_.transport, state, std::move(error));
  }

 private:
  const AgentSetupTask& task_;
};

asio::awaitable<std::expected<InstalledVersion, std::string>> installed_agent_version(const AgentSetupTask& task,
                                                                                     const std::string& package) {
  if (!is_valid_agent_package(package)) co_return std::unexpected(kBadPackage);
  auto registry = task.service->registry;
  // Arguments of coroutines are named first: g++ 12 destroys a temporary passed by value
  // inside a co_await twice.
  const std::string path_command = "pm path " + package;
  auto paths = co_await run_device_job(registry, task.transport, path_command, kPackageJobLimit);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  bool installed = false;
  for (std::string_view line : split_lines(*paths))
    if (trim_ws(line).starts_with("package:")) installed = true;
  if (!installed) co_return NotInstalled{};
  const std::string dump_command = "dumpsys package " + package + " | grep -m 1 versionCode=";
  auto dump = co_await run_device_job(registry, task.transport, dump_command, kPackageJobLimit);
  if (auto version = parse_version_code(dump ? *dump : std::string())) co_return *version;
  co_return InstalledWithout{};
}

asio::awaitable<Step> first_install(const AgentSetupTask& task, const AgentSetup& reply,
                                    const std::optional<LocalAgentApk>& local, const Recorder& record) {
  std::expected<std::string, std::string> bytes;
  if (local) {
    record("installing");
    bytes = co_await read_local_agent_apk(*local);
  } else {
    const std::string& url = reply.apk_url.empty() ? task.fallback_apk_url : reply.apk_url;
    if (trim_ws(url).empty()) co_return std::unexpected(kNoApkAddress);
    record("installing");
    bytes = co_await download_agent_apk(url, task.service->config.data_dir,
                                        task.service->config.timings.agent_apk_download_limit);
  }
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto installed = co_await install_agent_apk(task.service->registry, task.transport, std::move(*bytes));
  if (!installed) co_return installed;
  record("configuring");
  co_return Step{};
}

asio::awaitable<void> upgrade(const AgentSetupTask& task, std::uint64_t installed, const LocalAgentApk& local,
                              const Recorder& record) {
  const std::string key = agent_version_key(task.device_id, installed);
  if (is_agent_version_kept(*task.service, key)) co_return;
  record("installing");
  auto bytes = co_await read_local_agent_apk(local);
  // No co_await inside a conditional expression: g++ 12 frees the other branch's
  // temporaries too early.
  Step done;
  if (bytes) done = co_await install_agent_apk(task.service->registry, task.transport, std::move(*bytes));
  else done = std::unexpected(std::move(bytes.error()));
  if (!done) {
    log_line("giữ Brvagent " + std::to_string(installed) + " trên " + task.transport + ": " + done.error());
    std::lock_guard lock(task.service->kept_agent_versions_lock);
    task.service->kept_agent_versions.insert(key);
  }
  record("configuring");
}

asio::awaitable<void> grant_agent_permissions(const AgentSetupTask& task, const std::string& package) {
  Step granted = is_valid_agent_package(package) ? Step{} : Step(std::unexpected(kBadPackage));
  if (granted) {
    const std::string script = agent_permission_script(package);
    auto ran = co_await run_device_job(task.service->registry, task.transport, script, kPermissionLimit);
    if (!ran) granted = std::unexpected(std::move(ran.error()));
  }
  if (!granted) log_line("cấp quyền Brvagent trên " + task.transport + ": " + granted.error());
}

// Takes back one reverse; true when the phone answered.
asio::awaitable<bool> remove_reverse(tcp::endpoint server, AgentReverse reverse, Clock::duration limit) {
  const CancelToken never;  // bounded by `limit` and by the caller's own limit
  const std::string service = "reverse:killforward:tcp:" + std::to_string(reverse.device_port);
  auto opened = co_await device::open_device_stream(server, reverse.transport, service, never, limit);
  if (!opened) co_return false;
  tcp::socket socket = std::move(*opened);
  std::array<char, 4> status;
  auto read = [&socket, &status]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(status), kTuple);
    co_return !ec && n == status.size();
  };
  auto answered = co_await run_with_timeout(read(), limit);
  co_return answered && *answered;
}

// Chooses the hub route; the reply whose commands are run may change to the "net" one.
asio::awaitable<Step> route_to_hub(const AgentSetupTask& task, AgentSetup& current) {
  if (!current.reverse) co_return Step{};
  if (!set_usb_hub_address(*task.service->forward_target, current.reverse->hub_url)) {
    const std::string via = "net";
    auto net = co_await request_agent_setup(task.service, task.sender, task.waiters, task.device_id, via);
    if (!net) co_return std::unexpected(std::move(net.error()));
    current.commands = std::move(net->commands);
    co_return Step{};
  }
  co_return co_await make_agent_reverse(*task.service, task.transport, current.reverse->device_port);
}

asio::awaitable<Step> run_setup_commands(const AgentSetupTask& task, const std::vector<std::string>& commands) {
  for (const std::string& entry : commands) {
    const std::string command = setup_command_text(entry);
    // An empty command would open an interactive shell on the phone, which never ends
    // by itself: nothing to run.
    if (command.empty()) continue;
    auto ran = co_await run_device_job(task.service->registry, task.transport, command, kCommandLimit);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
  }
  co_return Step{};
}

asio::awaitable<Step> set_up(const AgentSetupTask& task, const Recorder& record) {
  const std::string via = "usb";
  auto first = co_await request_agent_setup(task.service, task.sender, task.waiters, task.device_id, via);
  if (!first) co_return std::unexpected(std::move(first.error()));
  AgentSetup current = std::move(*first);

  std::optional<LocalAgentApk> local;
  if (task.service->local_agent_apk && task.service->local_agent_apk->package == current.package)
    local = task.service->local_agent_apk;

  auto installed = co_await installed_agent_version(task, current.package);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (std::holds_alternative<NotInstalled>(*installed)) {
    if (auto done = co_await first_install(task, current, local, record); !done) co_return done;
  } else if (const auto* version = std::get_if<std::uint64_t>(&*installed);
             version && local && *version < local->version_code) {
    co_await upgrade(task, *version, *local, record);
  }

  co_await grant_agent_permissions(task, current.package);
  if (auto routed = co_await route_to_hub(task, current); !routed) co_return routed;
  co_return co_await run_setup_commands(task, current.commands);
}

}  // namespace

std::string agent_version_key(std::string_view device_id, std::uint64_t version_code) {
  return std::string(device_id) + ":" + std::to_string(version_code);
}

bool is_agent_version_kept(const BridgeService& service, const std::string& key) {
  std::lock_guard lock(service.kept_agent_versions_lock);
  return service.kept_agent_versions.contains(key);
}

std::string setup_command_text(std::string_view entry) {
  std::string_view command = trim_ws(entry);
  if (command.starts_with("adb shell ")) command = trim_ws(command.substr(10));
  return std::string(command);
}

std::size_t reverse_message_length(std::string_view four_bytes) {
  std::string_view text = is_valid_utf8(four_bytes) ? four_bytes : "0";
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    n = n * 16 + static_cast<std::size_t>(digit);
  }
  return n;
}

asio::awaitable<std::optional<std::string>> judge_reverse_status(tcp::socket& socket, std::chrono::nanoseconds limit) {
  const auto read_exactly = [&socket](std::size_t n) -> asio::awaitable<std::optional<std::string>> {
    std::string bytes(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple);
    if (ec) co_return std::nullopt;
    co_return bytes;
  };
  // A reverse service that says nothing in time has been seen to work all the same: a
  // missing status counts as accepted, a peer may rely on that.
  auto status = co_await run_with_timeout(read_exactly(4), std::chrono::duration_cast<Clock::duration>(limit));
  if (!status || !*status || **status != "FAIL") co_return std::nullopt;
  // The server writes the message with the status, so the same limit is ample for it.
  auto length = co_await run_with_timeout(read_exactly(4), std::chrono::duration_cast<Clock::duration>(limit));
  if (!length || !*length) co_return std::string();
  const std::size_t n = std::min(reverse_message_length(**length), kMaxReverseMessage);
  if (n == 0) co_return std::string();
  auto message = co_await run_with_timeout(read_exactly(n), std::chrono::duration_cast<Clock::duration>(limit));
  if (!message || !*message) co_return std::string();
  co_return utf8_lossy(**message);
}

asio::awaitable<std::expected<void, std::string>> make_agent_reverse(BridgeService& service,
                                                                    const std::string& transport,
                                                                    std::uint16_t device_port) {
  const auto forward_port = service.forward_port;
  if (!forward_port) co_return std::unexpected(kNoForwardPort);
  std::optional<TunnelCount::Held> making;
  {
    std::lock_guard lock(service.agent_reverses_lock);
    // The shut-down has taken the reverses back, and the forward port is closing.
    if (service.agent_reverses_closed) co_return std::unexpected(kNoForwardPort);
    making.emplace(service.agent_reverse_makes.enter());
  }
  const CancelToken token = service.registry->issue_cancel_token();
  const std::string request =
      "reverse:forward:tcp:" + std::to_string(device_port) + ";tcp:" + std::to_string(*forward_port);
  auto opened = co_await device::open_device_stream(service.registry->adb().server, transport, request, token);
  if (!opened) co_return std::unexpected("adb reverse lỗi: " + device::format_adb_media_error(opened.error()));
  tcp::socket socket = std::move(*opened);
  auto refused = co_await judge_reverse_status(socket, service.config.timings.agent_reverse_status_wait);
  if (refused) co_return std::unexpected("adb reverse bị từ chối: " + *refused);
  const AgentReverse made{transport, device_port};
  bool late = false;
  {
    std::lock_guard lock(service.agent_reverses_lock);
    service.agent_reverses.insert(made);
    late = service.agent_reverses_closed;
  }
  if (!late) co_return Step{};
  // The shut-down's removal took its list before this answer came: take it back now,
  // while `making` still holds the shut-down (and with it the forward port's number).
  const auto limit = std::chrono::duration_cast<Clock::duration>(service.config.timings.reverse_remove_wait);
  auto removal = remove_reverse(service.registry->adb().server, made, limit);
  (void)co_await run_with_timeout(std::move(removal), limit);
  co_return std::unexpected(kNoForwardPort);
}

namespace {

// Completes once no reverse is being made (the late ones taken back included).
asio::awaitable<bool> makes_ended(const BridgeService& service) {
  co_return co_await service.agent_reverse_makes.none_left();
}

}  // namespace

asio::awaitable<void> remove_agent_reverses(BridgeService& service, std::chrono::nanoseconds limit) {
  const auto bound = std::chrono::duration_cast<Clock::duration>(limit);
  std::set<AgentReverse> made;
  {
    std::lock_guard lock(service.agent_reverses_lock);
    service.agent_reverses_closed = true;
    // A copy: the record stays, so that a bridge started again makes them again.
    made = service.agent_reverses;
  }
  std::vector<asio::awaitable<bool>> work;
  for (const AgentReverse& reverse : made) work.push_back(remove_reverse(service.registry->adb().server, reverse, bound));
  // A reverse whose request is out may stand on the phone already: its maker takes it
  // back once its answer has come.
  work.push_back(makes_ended(service));
  // All at once: the exit gives the whole shut-down 3 s, whatever the number of phones.
  auto all = run_task_set(std::move(work));
  (void)co_await run_with_timeout(std::move(all), bound);
}

asio::awaitable<void> run_agent_setup(AgentSetupTask task) {
  // A phone seen on USB and over Wi-Fi at once gets one set-up at a time; the second
  // waits without taking one of the connection's places.
  auto [gate_error, gate] = co_await task.service->agent_setup_gates.gate(task.device_id).async_acquire(kTuple);
  if (gate_error) co_return;
  // Waits with no limit, like the other set-ups of the connection: first come, first served.
  auto [limit_error, permit] = co_await task.limit.async_acquire(kTuple);
  if (limit_error) co_return;
  const Recorder record(task);
  auto done = co_await set_up(task, record);
  if (done) record("ready");
  else record("error", std::move(done.error()));
}

}  // namespace zx::bridge
