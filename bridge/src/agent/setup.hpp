// The agent set-up task of one phone: asks the hub for the phone's set-up, installs or
// upgrades the agent, grants its permissions, makes its route to the hub and runs the
// hub's set-up commands, recording each step as the phone's set-up state.
#pragma once

#include "bridge/src/service.hpp"
#include "bridge/src/setup_coordination.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zx::bridge {

boost::asio::awaitable<void> run_agent_setup(AgentSetupTask task);

// Carries the phone's `device_port` to the forward port with adb reverse and records
// the reverse in the service; the set-up's error text when that fails or is refused.
boost::asio::awaitable<std::expected<void, std::string>> make_agent_reverse(BridgeService& service,
                                                                    const std::string& transport,
                                                                    std::uint16_t device_port);

// Takes back every reverse the set-ups made ("reverse:killforward"), all at once,
// within `limit`; a phone that does not answer keeps its reverse.
boost::asio::awaitable<void> remove_agent_reverses(BridgeService& service, std::chrono::nanoseconds limit);

// "{hub device id}:{version code}", the key of one failed upgrade.
[[nodiscard]] std::string agent_version_key(std::string_view device_id, std::uint64_t version_code);
[[nodiscard]] bool is_agent_version_kept(const BridgeService& service, const std::string& key);

// A set-up command as it is run: trimmed, without a leading "adb shell ".
[[nodiscard]] std::string setup_command_text(std::string_view entry);

// The reverse service's status after the stream opened: nothing when it counts as
// accepted (OKAY, anything but FAIL, or no status within `limit`), else the refusal's
// message (at most 512 bytes of it).
boost::asio::awaitable<std::optional<std::string>> judge_reverse_status(boost::asio::ip::tcp::socket& socket,
                                                                         std::chrono::nanoseconds limit);

// The length of a FAIL message: four bytes of hexadecimal text, an optional '+'; 0 for
// anything else.
[[nodiscard]] std::size_t reverse_message_length(std::string_view four_bytes);

}  // namespace zx::bridge
