// Agent set-up coordination: when a phone's set-up starts, the set-up state of each
// phone, and the one exchange with the hub that a set-up needs.
#pragma once

#include "bridge/src/agent/setup_reply.hpp"
#include "bridge/src/protocol.hpp"
#include "bridge/src/service.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace zx::bridge {

// Pending agent_setup requests of one hub connection, keyed by hub device id. A reply
// is delivered once through the waiter's one-shot channel.
struct AgentSetupWaiters;
using AgentSetupLimit = Semaphore;  // 4 permits per connection
inline constexpr std::size_t kAgentSetupLimit = 4;

// What one set-up task gets from the trigger. The last four are shared with the
// connection that started it, which the task may outlive.
struct AgentSetupTask {
  std::string device_id;  // the hub's id of the phone
  std::string transport;  // adb serial
  std::string fallback_apk_url;  // the welcome's brvagent_apk_url, empty before a welcome
  AgentSetupLimit limit;
  std::shared_ptr<BridgeService> service;
  HubSender sender;
  std::shared_ptr<AgentSetupWaiters> waiters;
};

// The per-phone set-up task: run_agent_setup unless another is put in its place (tests
// watch the trigger with a task of their own; nullptr brings the real one back).
using AgentSetupRunner = std::function<boost::asio::awaitable<void>(AgentSetupTask)>;
void set_agent_setup_runner(AgentSetupRunner runner);

std::shared_ptr<AgentSetupWaiters> make_agent_setup_waiters();
// Hands a reply to the waiter registered under its device id; false when none waits.
bool deliver_agent_setup_reply(AgentSetupWaiters& waiters, AgentSetup reply);

void set_agent_setup_state(BridgeService& service, const std::string& device_id, const std::string& transport,
                           const std::string& state, std::optional<std::string> error);

// Set-up tasks start detached on `executor`.
void auto_setup_agents(const boost::asio::any_io_executor& executor, std::shared_ptr<BridgeService> service,
                       std::span<const BridgeDevice> devices,
                       HubSender sender, std::shared_ptr<AgentSetupWaiters> waiters, AgentSetupLimit limit,
                       const Welcome& welcome);

boost::asio::awaitable<std::expected<AgentSetup, std::string>> request_agent_setup(
    std::shared_ptr<BridgeService> service, HubSender sender, std::shared_ptr<AgentSetupWaiters> waiters,
    std::string device_id, std::string via);

}  // namespace zx::bridge
