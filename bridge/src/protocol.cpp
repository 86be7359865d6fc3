/*
 * Turns bridge state into hub messages and hub text into typed messages, and lets tasks queue
 * outgoing messages for one connection. Builders emplace keys in a fixed order into fresh objects.
 * parse_hub_message treats any object with a string "id" and "method" as a request, otherwise
 * dispatches on "type", and returns Ignored for anything it cannot read. HubSender::send tries to
 * queue at once and, when the queue is full, waits through wait_and_queue, whose start shares
 * waits_lock_ with HubQueue::close.
 */
#include "bridge/src/protocol.hpp"

#include "common/guard.hpp"
#include "common/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Makes a Boost.JSON string view over the same characters; emplacing it copies them into the JSON
// value.
json::string_view sv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

json::object bridge_device_json(const BridgeDevice& device) {
  json::object o;
  // Nine keys, one per BridgeDevice field; value_from turns an empty optional into null.
  o.reserve(9);
  o.emplace("serial", device.serial);
  o.emplace("transport", device.transport);
  o.emplace("state", device.state);
  o.emplace("model", device.model);
  o.emplace("android", device.android);
  o.emplace("sdk", json::value_from(device.sdk));
  o.emplace("width", json::value_from(device.width));
  o.emplace("height", json::value_from(device.height));
  o.emplace("connection", device.connection);
  return o;
}

// ---- Outgoing queue -------------------------------------------------------------------

void HubQueue::close() {
  std::lock_guard lock(waits_lock_);
  // Waiting sends are cancelled first, so they fail. One cancelled after the close would
  // be reported as queued (Asio 1.81), so none may be left waiting by then.
  cancel();
  Base::close();
}

std::shared_ptr<HubQueue> make_hub_queue(const asio::any_io_executor& executor) {
  return std::make_shared<HubQueue>(executor, kHubQueueCapacity);
}

// The outcome lands in `outcome` even when a race around the wait is lost, so a value
// that was queued is never reported as dropped.
asio::awaitable<bool> HubSender::wait_and_queue(json::value value, boost::system::error_code& outcome) const {
  // Begun under the lock: close() either ends this wait or has already closed the queue,
  // which fails it at once.
  auto start = [queue = queue_](auto handler, json::value value) {
    // The lambda captures the shared queue pointer by value, so the lock and the channel it
    // touches stay alive while the send is started.
    std::lock_guard lock(queue->waits_lock_);
    queue->async_send(boost::system::error_code{}, std::move(value), std::move(handler));
  };
  // as_tuple delivers the error code as a value instead of throwing, so a closed or cancelled wait
  // comes back as an error that can be stored in `outcome`.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto wait = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token,
                                                                                      std::move(value));
  auto [ec] = co_await std::move(wait);
  outcome = ec;
  co_return !ec;
}

asio::awaitable<bool> HubSender::send(json::value value, const CancelToken* cancel, json::value* returned) const {
  // Moves the caller's value out into `returned` when one is given; with no `returned`, a failed
  // send drops the value.
  auto give_back = [&] {
    if (returned) *returned = std::move(value);
    return false;
  };
  // A token that is already cancelled gets the value back untouched, without the queue being
  // tried.
  if (cancel && cancel->cancelled()) co_return give_back();
  // try_send leaves the value alone when it cannot queue it.
  if (queue_->try_send(boost::system::error_code{}, std::move(value))) co_return true;
  // A failed try_send on a closed queue ends here; only a full, open queue goes on to wait.
  if (!queue_->is_open()) co_return give_back();

  // The queue is full. A failed wait destroys what it was given, so a caller who wants
  // the value back gets the original and the queue a copy.
  json::value queued = returned ? value : std::move(value);
  // Starts as operation_aborted, so a wait that the guard stops before the send completes counts
  // as failed and the value is given back.
  boost::system::error_code send_error = asio::error::operation_aborted;
  auto wait = wait_and_queue(std::move(queued), send_error);
  // With no token, the wait ends only when room appears or the queue closes.
  if (!cancel) {
    co_await std::move(wait);
  } else {
    // Raced through the shared guard, so every completion stays on this task's strand.
    co_await run_guarded(std::move(wait), cancel, Deadline::max());
  }
  if (!send_error) co_return true;
  co_return give_back();
}

bool HubSender::try_send(json::value& value) const {
  return queue_->try_send(boost::system::error_code{}, std::move(value));
}

// ---- Messages from the bridge ---------------------------------------------------------

json::object build_hello_message(std::string_view version, std::string_view name, std::string_view platform,
                                 std::span<const std::string_view> caps) {
  // The caps array keeps the order of `caps`; the keys follow the order type, version, name,
  // platform, caps.
  json::array list;
  list.reserve(caps.size());
  for (std::string_view cap : caps) list.emplace_back(sv(cap));
  json::object o;
  o.emplace("type", "hello");
  o.emplace("version", sv(version));
  o.emplace("name", sv(name));
  o.emplace("platform", sv(platform));
  o.emplace("caps", std::move(list));
  return o;
}

json::object build_devices_message(std::span<const BridgeDevice> devices) {
  json::array list;
  list.reserve(devices.size());
  for (const BridgeDevice& device : devices) list.emplace_back(bridge_device_json(device));
  json::object o;
  o.emplace("type", "devices");
  o.emplace("devices", std::move(list));
  return o;
}

json::object build_agent_setup_request(std::string_view device_id, std::string_view via) {
  json::object o;
  o.emplace("type", "agent_setup");
  o.emplace("device_id", sv(device_id));
  o.emplace("via", sv(via));
  return o;
}

// Success and failure replies share id and ok; only one of result or error follows.
json::object build_result_message(std::string_view id, json::value result) {
  json::object o;
  o.emplace("id", sv(id));
  o.emplace("ok", true);
  o.emplace("result", std::move(result));
  return o;
}

json::object build_error_message(std::string_view id, std::string_view error) {
  json::object o;
  o.emplace("id", sv(id));
  o.emplace("ok", false);
  o.emplace("error", sv(error));
  return o;
}

// ---- Messages from the hub ------------------------------------------------------------

std::expected<Welcome, std::string> parse_welcome(const json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::unexpected(json_invalid_type(value, "struct Welcome"));
  Welcome w;
  // The braced list performs every read before the loop checks any, in the order written. For
  // example, a string "outdated" and a numeric "hub_url" report the outdated error.
  for (auto read : {json_read_field(*object, "bridge_id", w.bridge_id, json_to_string),
                    json_read_field(*object, "outdated", w.outdated, json_to_bool),
                    json_read_field(*object, "min_version", w.min_version, json_to_string),
                    json_read_field(*object, "hub_url", w.hub_url, json_to_string),
                    json_read_field(*object, "reverse_port", w.reverse_port, json_to_u16),
                    json_read_field(*object, "brvagent_apk_url", w.brvagent_apk_url, json_to_string),
                    json_read_field(*object, "runner_relay", w.runner_relay, json_to_bool)}) {
    if (!read) return std::unexpected(read.error());
  }
  return w;
}

std::optional<DeviceIdPair> collect_device_id_pairs(json::object::const_iterator& it,
                                                    json::object::const_iterator end) {
  // Entries whose value is not a string are stepped over: {"a":"1","b":2,"c":"3"} yields
  // ("a","1"), then ("c","3"), then none.
  for (; it != end; ++it) {
    if (const auto* id = it->value().if_string()) {
      DeviceIdPair pair{std::string(it->key()), std::string(id->data(), id->size())};
      ++it;
      return pair;
    }
  }
  return std::nullopt;
}

HubMessage parse_hub_message(std::string_view text) {
  auto read = read_json(text);
  if (!read) return Ignored{};
  const auto* object = read->if_object();
  if (!object) return Ignored{};

  const auto* id = object->if_contains("id");
  const auto* method = object->if_contains("method");
  // Checked before "type", so an object with a string id and method is a request whatever its
  // type.
  if (id && id->is_string() && method && method->is_string()) {
    const auto* params = object->if_contains("params");
    // params is copied; an absent key and a JSON null both give null.
    return HubRequest{std::string(id->get_string()), std::string(method->get_string()),
                      params ? *params : json::value(nullptr)};
  }

  const auto* type_value = object->if_contains("type");
  if (!type_value || !type_value->is_string()) return Ignored{};
  const std::string_view type = type_value->get_string();

  if (type == "welcome") {
    auto welcome = parse_welcome(*read);
    // A welcome with a mistyped key is dropped whole rather than partly applied.
    if (!welcome) return Ignored{};
    return std::move(*welcome);
  }
  if (type == "devices_ack") {
    DevicesAck ack;
    const auto* devices = object->if_contains("devices");
    // A missing or non-object "devices" gives an ack with no pairs.
    if (const auto* map = devices ? devices->if_object() : nullptr) {
      auto it = map->begin();
      while (auto pair = collect_device_id_pairs(it, map->end())) ack.pairs.push_back(std::move(*pair));
    }
    return ack;
  }
  if (type == "agent_setup") {
    auto reply = parse_agent_setup(*read);
    if (!reply) return Ignored{};
    return std::move(*reply);
  }
  if (type == "media_ack") {
    const auto* key = object->if_contains("key");
    const auto* folder_id = object->if_contains("folder_id");
    // Both key and folder_id must be strings, or the ack is Ignored.
    if (!key || !key->is_string() || !folder_id || !folder_id->is_string()) return Ignored{};
    return MediaAck{std::string(key->get_string()), std::string(folder_id->get_string())};
  }
  if (type == "runner") {
    Runner runner;
    const auto* items = object->if_contains("items");
    // Items are copied as they are; a missing or non-array value leaves the list empty.
    if (const auto* list = items ? items->if_array() : nullptr) runner.items.assign(list->begin(), list->end());
    return runner;
  }
  return Ignored{};
}

}  // namespace zx::bridge
