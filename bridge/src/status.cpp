/*
 * Builds the status record the page reads from the service's shared state and the stored pairing,
 * and writes it as compact JSON. Each locked field is copied under its own lock, one lock at a
 * time, so no two are held at once and the record may join values read at slightly different
 * moments. Pairing comes from load_pairing, either on the caller's thread or on the blocking pool.
 * Phones are matched to hub ids by serial and to agent states by hub id. An agent state counts
 * only while its transport still matches the phone's current one.
 */
#include "bridge/src/status.hpp"

#include "bridge/src/library/library.hpp"

#include "bridge/src/pairing.hpp"
#include "common/blocking.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace zx::bridge {

namespace json = boost::json;


// The file read happens on the calling thread; coroutine callers use read_bridge_status instead.
BridgeStatus bridge_status_snapshot(const BridgeService& service) {
  return bridge_status_snapshot(service, load_pairing(service.config.data_dir));
}

boost::asio::awaitable<BridgeStatus> read_bridge_status(std::shared_ptr<const BridgeService> service) {
  // The data directory is copied into the lambda, so the blocking read does not touch the service
  // while it runs.
  auto read_pairing = [dir = service->config.data_dir] { return load_pairing(dir); };
  auto pairing = co_await run_blocking(std::move(read_pairing));
  co_return bridge_status_snapshot(*service, pairing);
}

BridgeStatus bridge_status_snapshot(const BridgeService& service, const std::optional<Pairing>& pairing) {
  BridgeStatus status;

  // Copied out under the lock and read afterwards, when the lock is released.
  std::optional<Welcome> welcome;
  {
    std::shared_lock lock(service.hub_status_lock);
    status.connection = service.hub_status.connection;
    status.last_error = service.hub_status.last_error;
    welcome = service.hub_status.welcome;
  }
  std::map<std::string, std::string> hub_ids;
  {
    std::shared_lock lock(service.hub_device_ids_lock);
    hub_ids = service.hub_device_ids;
  }
  std::map<std::string, AgentSetupState> agent_states;
  {
    std::lock_guard lock(service.agent_setup_lock);
    agent_states = service.agent_setup;
  }
  // A copy of the watched list, so the loop does not hold the watch while it builds entries.
  const DeviceList devices = service.devices.borrow();
  status.devices.reserve(devices.size());
  for (const auto& device : devices) {
    StatusDevice entry;
    const AgentSetupState* agent = nullptr;
    // A phone without a hub id keeps an empty id and shows "waiting"; one with an id shows it even
    // when no agent state applies.
    if (auto id = hub_ids.find(device.serial); id != hub_ids.end()) {
      entry.id = id->second;
      // A state recorded for an earlier transport is ignored: a phone reconnected under another
      // transport shows "waiting" until auto_setup_agents records a new state.
      if (auto state = agent_states.find(id->second);
          state != agent_states.end() && state->second.transport == device.transport)
        agent = &state->second;
    }
    entry.serial = device.serial;
    entry.transport = device.transport;
    entry.model = device.model;
    entry.android = device.android;
    entry.state = device.state;
    entry.connection = device.connection;
    entry.width = device.width;
    entry.height = device.height;
    entry.agent = agent ? agent->state : "waiting";
    entry.agent_error = agent ? agent->error : std::nullopt;
    status.devices.push_back(std::move(entry));
  }

  status.name = service.config.name;
  status.version = service.config.version;
  // Fixed: this code reports "windows" whatever it runs on.
  status.platform = "windows";
  if (pairing) {
    status.paired = true;
    // The token itself is never placed in the status; only the masked form mask_pairing_token
    // returns.
    status.token_hint = mask_pairing_token(pairing->token);
    status.join_url = pairing->join_url;
  }
  if (welcome) {
    // An empty bridge_id from the welcome stays absent, so the JSON shows null rather than an
    // empty string.
    if (!welcome->bridge_id.empty()) status.bridge_id = welcome->bridge_id;
    status.outdated = welcome->outdated;
  }
  status.relay_port = service.relay_port;
  status.forward_port = service.forward_port;
  status.relay_tls = service.tls.has_value();
  {
    std::shared_lock lock(service.adb_error_lock);
    // "ok" whenever no adb error is recorded; otherwise the recorded error text.
    status.adb = service.adb_error.value_or("ok");
  }
  status.media_url = service.media_url;
  // Without a media library `media` stays an empty array, never null.
  if (service.media_library) status.media = media_folders_json(list_media_folders(*service.media_library));
  return status;
}

namespace {

// Keys in StatusDevice's field order; the 11 reserved slots match the 11 keys.
json::array status_devices_json(const std::vector<StatusDevice>& devices) {
  json::array list;
  list.reserve(devices.size());
  for (const auto& device : devices) {
    json::object o;
    o.reserve(11);
    // value_from turns an absent optional into JSON null, so every key is always present.
    o.emplace("id", json::value_from(device.id));
    o.emplace("serial", device.serial);
    o.emplace("transport", device.transport);
    o.emplace("model", device.model);
    o.emplace("android", device.android);
    o.emplace("state", device.state);
    o.emplace("connection", device.connection);
    o.emplace("width", json::value_from(device.width));
    o.emplace("height", json::value_from(device.height));
    o.emplace("agent", device.agent);
    o.emplace("agent_error", json::value_from(device.agent_error));
    list.emplace_back(std::move(o));
  }
  return list;
}

}  // namespace

std::string write_bridge_status_json(BridgeStatus status) {
  json::object o;
  // 17 reserved slots for the 17 keys written below, in BridgeStatus's field order.
  o.reserve(17);
  o.emplace("version", std::move(status.version));
  o.emplace("name", std::move(status.name));
  o.emplace("platform", std::move(status.platform));
  o.emplace("paired", status.paired);
  o.emplace("token_hint", json::value_from(status.token_hint));
  o.emplace("join_url", json::value_from(status.join_url));
  o.emplace("connection", std::move(status.connection));
  o.emplace("last_error", json::value_from(status.last_error));
  o.emplace("bridge_id", json::value_from(status.bridge_id));
  o.emplace("outdated", status.outdated);
  o.emplace("relay_port", json::value_from(status.relay_port));
  o.emplace("relay_tls", status.relay_tls);
  o.emplace("forward_port", json::value_from(status.forward_port));
  o.emplace("adb", std::move(status.adb));
  o.emplace("devices", status_devices_json(status.devices));
  o.emplace("media_url", json::value_from(status.media_url));
  o.emplace("media", std::move(status.media));
  return json::serialize(o);
}

// Serialising a json::string adds the surrounding quotes and escapes quotes, backslashes and
// control characters.
std::string json_encode_string(std::string text) { return json::serialize(json::string(text)); }

}  // namespace zx::bridge
