// The messages between the bridge and the hub: builders for what the bridge sends, the
// reader of what the hub sends, and the sending handle on a connection's outgoing queue.
// Each message is one JSON object in one WebSocket text frame; builders keep their keys
// in the order the hub expects.
#pragma once

#include "bridge/src/agent/setup_reply.hpp"
#include "common/cancel.hpp"
#include "common/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zx::bridge {

// One phone as the hub, the status and the local routes see it. Field order is also the
// JSON key order.
struct BridgeDevice {
  std::string serial;     // serial number when known, else the adb transport serial
  std::string transport;  // adb serial to run operations on
  std::string state;      // "device", "unauthorized" or "offline"
  std::string model;
  std::string android;
  std::optional<std::uint32_t> sdk;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string connection;  // "usb", "wifi" or "otg"

  friend bool operator==(const BridgeDevice&, const BridgeDevice&) = default;
};

// Unknown numbers are written as null.
boost::json::object bridge_device_json(const BridgeDevice& device);

// ---- Outgoing queue -------------------------------------------------------------------

inline constexpr std::size_t kHubQueueCapacity = 256;

// The outgoing queue of one hub connection. Its writer receives from it and closes it
// when it ends, which makes every later send fail. Senders go through HubSender.
class HubQueue : public zx::Channel<boost::json::value> {
  using Base = zx::Channel<boost::json::value>;

 public:
  HubQueue(const boost::asio::any_io_executor& executor, std::size_t capacity) : Base(executor, capacity) {}

  // Also ends the sends waiting for room, which Asio's own close() leaves waiting;
  // what is still queued is dropped.
  void close();

 private:
  friend class HubSender;
  // Held while a send starts to wait and while close() runs, so that no send can
  // begin its wait between the waits being ended and the queue being closed.
  std::mutex waits_lock_;
};

std::shared_ptr<HubQueue> make_hub_queue(const boost::asio::any_io_executor& executor);

// A sending handle on a connection's outgoing queue; copies feed the same queue.
class HubSender {
 public:
  explicit HubSender(std::shared_ptr<HubQueue> queue) : queue_(std::move(queue)) {}

  // Queues `value`, waiting while the queue is full. False once the queue is closed, when
  // the connection ends during the wait, or when `cancel` (may be null) is cancelled; the
  // value then comes back through `returned` when one is given.
  boost::asio::awaitable<bool> send(boost::json::value value, const CancelToken* cancel = nullptr,
                                    boost::json::value* returned = nullptr) const;

  // Queues without waiting. False when the queue is full or closed; `value` is then left
  // as it was, otherwise it is moved from.
  bool try_send(boost::json::value& value) const;

  [[nodiscard]] bool closed() const { return !queue_->is_open(); }

 private:
  // Waits for room; false once the queue is closed. `outcome` gets the wait's error.
  boost::asio::awaitable<bool> wait_and_queue(boost::json::value value, boost::system::error_code& outcome) const;

  std::shared_ptr<HubQueue> queue_;
};

// ---- Messages from the bridge ---------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kHubCapabilities{
    "adb", "scrcpy", "agent_setup", "usb_reverse", "media", "zxstream", "runner_relay"};

boost::json::object build_hello_message(std::string_view version, std::string_view name, std::string_view platform,
                                        std::span<const std::string_view> caps);
boost::json::object build_devices_message(std::span<const BridgeDevice> devices);
// `via` is "usb" or "net".
boost::json::object build_agent_setup_request(std::string_view device_id, std::string_view via);
boost::json::object build_result_message(std::string_view id, boost::json::value result);
boost::json::object build_error_message(std::string_view id, std::string_view error);

// ---- Messages from the hub ------------------------------------------------------------

// The hub's greeting. Absent keys take these defaults.
struct Welcome {
  std::string bridge_id;
  bool outdated = false;
  std::string min_version;
  std::string hub_url;
  std::uint16_t reverse_port = 0;
  std::string brvagent_apk_url;
  bool runner_relay = false;

  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Reads a welcome object; a present key of the wrong kind (null included) fails it.
std::expected<Welcome, std::string> parse_welcome(const boost::json::value& value);

struct HubRequest {
  std::string id;
  std::string method;
  boost::json::value params;  // null when the request carries none

  friend bool operator==(const HubRequest&, const HubRequest&) = default;
};

// A serial and the hub's id of that phone.
using DeviceIdPair = std::pair<std::string, std::string>;

struct DevicesAck {
  std::vector<DeviceIdPair> pairs;
  friend bool operator==(const DevicesAck&, const DevicesAck&) = default;
};

struct MediaAck {
  std::string key;
  std::string folder_id;
  friend bool operator==(const MediaAck&, const MediaAck&) = default;
};

// Runner items as received.
struct Runner {
  std::vector<boost::json::value> items;
  friend bool operator==(const Runner&, const Runner&) = default;
};

struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};

using HubMessage = std::variant<Welcome, DevicesAck, AgentSetup, MediaAck, HubRequest, Runner, Ignored>;

// Never fails: whatever cannot be read is Ignored.
HubMessage parse_hub_message(std::string_view text);

// One step over a devices_ack object: the next entry at or after `it` whose value is a
// string, as a copied (serial, hub id) pair; `it` moves past it. None when the entries
// are used up.
std::optional<DeviceIdPair> collect_device_id_pairs(boost::json::object::const_iterator& it,
                                                    boost::json::object::const_iterator end);

}  // namespace zx::bridge
