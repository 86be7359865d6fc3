// The hub's reply to an agent set-up request. The hub link only routes it by
// `device_id`; the set-up task uses the rest.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zx::bridge {

// The agent reaches the hub through adb reverse: `device_port` on the phone leads to the
// bridge's forward port, which relays to `hub_url`.
struct Reverse {
  std::uint16_t device_port = 0;
  std::string hub_url;

  friend bool operator==(const Reverse&, const Reverse&) = default;
};

struct AgentSetup {
  std::string device_id;
  bool ok = false;
  std::string error;
  std::string via;
  std::string package;
  std::vector<std::string> commands;
  std::optional<Reverse> reverse;
  std::string apk_url;

  friend bool operator==(const AgentSetup&, const AgentSetup&) = default;
};

// Reads the whole frame object (its `type` and other unknown keys are skipped), or the
// same fields as an array of at most eight values in declaration order. Every key is
// optional; a present one must have its field's kind. The error text is never shown.
std::expected<AgentSetup, std::string> parse_agent_setup(const boost::json::value& value);

// Null gives no reverse part; otherwise an object with both keys, or the array
// [device_port, hub_url].
std::expected<std::optional<Reverse>, std::string> parse_reverse(const boost::json::value& value);

}  // namespace zx::bridge
