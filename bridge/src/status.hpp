// The bridge status the page reads: identity, pairing, hub link, local ports, adb
// health, phones with their hub ids and agent set-up states, shared media folders.
// Built afresh at every call; nothing is cached.
#pragma once

#include "bridge/src/pairing.hpp"
#include "bridge/src/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx::bridge {

// One phone as the page sees it; fields in their JSON order.
struct StatusDevice {
  std::optional<std::string> id;  // the hub's device id
  std::string serial;
  std::string transport;
  std::string model;
  std::string android;
  std::string state;
  std::string connection;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string agent;  // the agent set-up state, "waiting" when none applies
  std::optional<std::string> agent_error;

  friend bool operator==(const StatusDevice&, const StatusDevice&) = default;
};

// Fields in their JSON order.
struct BridgeStatus {
  std::string version;
  std::string name;
  std::string platform;
  bool paired = false;
  std::optional<std::string> token_hint;
  std::optional<std::string> join_url;
  std::string connection;
  std::optional<std::string> last_error;
  std::optional<std::string> bridge_id;
  bool outdated = false;
  std::optional<std::uint16_t> relay_port;
  bool relay_tls = false;
  std::optional<std::uint16_t> forward_port;  // absent while no forward listener is built
  std::string adb;
  std::vector<StatusDevice> devices;
  std::optional<std::string> media_url;
  // The shared media folders; none while no media library is built.
  boost::json::array media;
};

// `pairing` as load_pairing gives it.
BridgeStatus bridge_status_snapshot(const BridgeService& service, const std::optional<Pairing>& pairing);
// Reads pairing.json on the blocking pool.
boost::asio::awaitable<BridgeStatus> read_bridge_status(std::shared_ptr<const BridgeService> service);
// Reads pairing.json on the calling thread: for callers outside the run time.
BridgeStatus bridge_status_snapshot(const BridgeService& service);

// Compact JSON, every key present, absent values as null.
std::string write_bridge_status_json(BridgeStatus status);


// One text as a JSON string literal, quotes included.
std::string json_encode_string(std::string text);

}  // namespace zx::bridge
