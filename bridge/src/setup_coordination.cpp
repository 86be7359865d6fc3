/*
 * Starts agent set-up tasks for phones the hub knows, records each phone's set-up state, and pairs
 * each agent_setup request sent to the hub with its reply. auto_setup_agents checks each phone's
 * recorded state to decide whether to start, marks the phone "configuring" and spawns a detached
 * task through the current runner. request_agent_setup registers a one-slot channel under the hub
 * device id before it sends. deliver_agent_setup_reply hands a reply to that channel and drops the
 * registration. The runner is process-wide under its own mutex, and set-up states live in
 * BridgeService::agent_setup under agent_setup_lock.
 */
#include "bridge/src/setup_coordination.hpp"

#include "bridge/src/agent/setup.hpp"

#include "common/channel.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace zx::bridge {

namespace asio = boost::asio;

namespace {

// The error texts request_agent_setup returns: the link lost or the request replaced, no reply
// within agent_setup_reply_wait, and an ok=false reply that carries no error text of its own.
constexpr std::string_view kLostText = "Mất kết nối máy chủ";
constexpr std::string_view kNoAnswerText = "Máy chủ không trả lời lệnh bật AI";
constexpr std::string_view kRefusedText = "Máy chủ từ chối bật AI";

// Carries at most one reply; closing it tells the waiter that its request was replaced.
using ReplyChannel = Channel<AgentSetup>;

// Process-wide: one runner serves every service and connection in the process; empty means the
// real set-up.
std::mutex runner_lock;  // guards `runner`
AgentSetupRunner runner;

// Taken once per auto_setup_agents call, so every task a call spawns uses the same runner even if
// set_agent_setup_runner changes it meanwhile.
AgentSetupRunner current_runner() {
  std::lock_guard lock(runner_lock);
  return runner ? runner : AgentSetupRunner(run_agent_setup);
}

// Holds the runner, and so whatever it captured, for as long as its task runs. A task
// that throws would otherwise vanish in its detached completion and leave the phone
// "configuring" or "installing" for good: it ends in "error" with the exception's text,
// which the next welcome tries again like any other error.
asio::awaitable<void> run_setup(AgentSetupRunner runner, AgentSetupTask task) {
  // Copied before `task` is moved into the runner, because the catch blocks still need them to
  // record the error.
  const std::shared_ptr<BridgeService> service = task.service;
  const std::string device_id = task.device_id;
  const std::string transport = task.transport;
  std::string failure;
  try {
    co_await runner(std::move(task));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Reached only after an exception; a normal return records nothing here, leaving the state to
  // the runner.
  set_agent_setup_state(*service, device_id, transport, "error", std::move(failure));
}

// Yields nullopt when the channel was closed because a newer request for the same device replaced
// this one; otherwise the one reply.
asio::awaitable<std::optional<AgentSetup>> receive_reply(std::shared_ptr<ReplyChannel> channel) {
  auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(reply);
}

}  // namespace

// One per hub connection, from make_agent_setup_waiters; at most one waiting channel per hub
// device id.
struct AgentSetupWaiters {
  std::mutex waiters_lock;  // guards `waiters`
  std::map<std::string, std::shared_ptr<ReplyChannel>> waiters;
};

void set_agent_setup_runner(AgentSetupRunner next) {
  std::lock_guard lock(runner_lock);
  runner = std::move(next);
}

std::shared_ptr<AgentSetupWaiters> make_agent_setup_waiters() { return std::make_shared<AgentSetupWaiters>(); }

// The entry is removed under the lock before sending, so a second reply for the same id finds no
// waiter and returns false.
bool deliver_agent_setup_reply(AgentSetupWaiters& waiters, AgentSetup reply) {
  std::shared_ptr<ReplyChannel> waiter;
  {
    std::lock_guard lock(waiters.waiters_lock);
    auto it = waiters.waiters.find(reply.device_id);
    if (it == waiters.waiters.end()) return false;
    waiter = std::move(it->second);
    waiters.waiters.erase(it);
  }
  // The channel has room for exactly this one value; a waiter that gave up never reads it.
  waiter->try_send(boost::system::error_code{}, std::move(reply));
  return true;
}

// Overwrites any earlier entry, stamping the current time; auto_setup_agents uses that time to
// pace retries after "error".
void set_agent_setup_state(BridgeService& service, const std::string& device_id, const std::string& transport,
                           const std::string& state, std::optional<std::string> error) {
  std::lock_guard lock(service.agent_setup_lock);
  service.agent_setup[device_id] =
      AgentSetupState{transport, state, std::move(error), std::chrono::steady_clock::now()};
}

void auto_setup_agents(const asio::any_io_executor& executor, std::shared_ptr<BridgeService> service,
                       std::span<const BridgeDevice> devices, HubSender sender,
                       std::shared_ptr<AgentSetupWaiters> waiters, AgentSetupLimit limit, const Welcome& welcome) {
  const AgentSetupRunner start_setup = current_runner();

  // A copy taken under the shared lock, so the lock is not held during the loop or the spawns.
  std::map<std::string, std::string> device_ids;
  {
    std::shared_lock lock(service->hub_device_ids_lock);
    device_ids = service->hub_device_ids;
  }
  for (const BridgeDevice& device : devices) {
    // Only phones in adb's "device" state that already have a hub device id are considered.
    if (device.state != "device") continue;
    const auto id = device_ids.find(device.serial);
    if (id == device_ids.end()) continue;
    const std::string& device_id = id->second;

    bool start = false;
    {
      std::lock_guard lock(service->agent_setup_lock);
      const auto entry = service->agent_setup.find(device_id);
      // No entry, or an entry from a different transport (the phone reconnected under another
      // serial), always starts a set-up.
      if (entry == service->agent_setup.end() || entry->second.transport != device.transport) {
        start = true;
      } else if (entry->second.state == "error") {
        // An "error" entry is retried once more than 59 whole seconds have passed: 59.9 s
        // truncates to 59 and waits, 60.0 s gives 60 and starts. "configuring", "installing" and
        // "ready" with the same transport never restart here.
        const auto elapsed = std::chrono::steady_clock::now() - entry->second.set_at;
        start = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 59;
      }
    }
    if (!start) continue;

    // Set before spawning, so a call made while this task runs finds an entry and does not start a
    // second one.
    set_agent_setup_state(*service, device_id, device.transport, "configuring", std::nullopt);
    AgentSetupTask task{device_id, device.transport, welcome.brvagent_apk_url, limit, service, sender, waiters};
    zx::spawn(executor, run_setup(start_setup, std::move(task)), asio::detached);
  }
}

asio::awaitable<std::expected<AgentSetup, std::string>> request_agent_setup(
    std::shared_ptr<BridgeService> service, HubSender sender, std::shared_ptr<AgentSetupWaiters> waiters,
    std::string device_id, std::string via) {
  // Capacity 1, so deliver_agent_setup_reply's try_send always has room in a fresh channel.
  auto channel = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  std::shared_ptr<ReplyChannel> replaced;
  {
    std::lock_guard lock(waiters->waiters_lock);
    // A second request for the same device replaces the first; closing the old channel ends its
    // wait with kLostText.
    replaced = std::exchange(waiters->waiters[device_id], channel);
  }
  if (replaced) replaced->close();

  // Registered before queueing, so a reply that comes at once finds its waiter.
  if (!co_await sender.send(build_agent_setup_request(device_id, via)))
    co_return std::unexpected(std::string(kLostText));

  // An empty outer optional means the wait timed out; an empty inner one means the channel was
  // closed by a replacing request.
  auto reply = co_await run_with_timeout(receive_reply(channel), service->config.timings.agent_setup_reply_wait);
  if (!reply) co_return std::unexpected(std::string(kNoAnswerText));
  if (!*reply) co_return std::unexpected(std::string(kLostText));
  AgentSetup setup = std::move(**reply);
  // A refusal without a message of the hub's own gets kRefusedText; otherwise the hub's error text
  // is passed on.
  if (!setup.ok) co_return std::unexpected(setup.error.empty() ? std::string(kRefusedText) : std::move(setup.error));
  co_return setup;
}

}  // namespace zx::bridge
