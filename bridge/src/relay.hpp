// The runner relay: runner events from phones buffered and sent to the hub in
// batches over the hub link, and the hub's runner items delivered to phone tunnels.
#pragma once

#include "bridge/src/protocol.hpp"
#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::bridge {

class RunnerRelay;

inline constexpr std::size_t kRelayBufferLimit = 50000;
inline constexpr std::size_t kRelayBatchLimit = 5000;
inline constexpr std::size_t kRelayDeliverLimit = 5000;

// One runner frame of a phone, waiting for the hub.
struct RunnerEvent {
  std::string device_id;
  std::string method;
  boost::json::value params;  // null when the frame had none

  friend bool operator==(const RunnerEvent&, const RunnerEvent&) = default;
};

// {"device_id","method","params"}
boost::json::object runner_event_json(const RunnerEvent& event);

namespace detail {
struct RunnerTextQueue;
}

// The receiving end of one phone tunnel's subscription: an unbounded stream of texts
// that ends when the relay drops the subscription.
class RunnerTextReceiver {
 public:
  explicit RunnerTextReceiver(std::shared_ptr<detail::RunnerTextQueue> queue) : queue_(std::move(queue)) {}
  RunnerTextReceiver(RunnerTextReceiver&&) noexcept = default;
  RunnerTextReceiver& operator=(RunnerTextReceiver&&) noexcept;
  ~RunnerTextReceiver();

  // The next text; none once the stream has ended and every text was taken. Supports
  // Asio per-operation cancellation.
  boost::asio::awaitable<std::optional<std::string>> receive();
  // The next text if one is waiting; never waits.
  std::optional<std::string> try_receive();
  // True once the stream has ended and every text was taken.
  [[nodiscard]] bool ended() const;

 private:
  void drop();
  std::shared_ptr<detail::RunnerTextQueue> queue_;
};

std::shared_ptr<RunnerRelay> create_runner_relay();

// Read without locks by the forward port to decide whether phone traffic is examined.
[[nodiscard]] bool relay_enabled(const RunnerRelay& relay);

void relay_set_upstream(RunnerRelay& relay, std::optional<HubSender> upstream);

// The oldest buffered events, at most kRelayBatchLimit, removed from the buffer.
std::vector<RunnerEvent> relay_take_batch(RunnerRelay& relay);

// A new subscription for a phone tunnel; an older one of the same device id ends.
std::pair<std::uint64_t, RunnerTextReceiver> relay_subscribe(RunnerRelay& relay, std::string device_id);
// Removes the device id's subscription only when it is still the one numbered `number`.
void relay_unsubscribe(RunnerRelay& relay, std::string_view device_id, std::uint64_t number);

// Offers one text frame from a phone; true when the relay took it for the hub.
bool relay_device_frame(RunnerRelay& relay, std::string_view device_id, std::string_view frame);

void relay_deliver_from_hub(RunnerRelay& relay, const std::vector<boost::json::value>& items);

boost::asio::awaitable<void> run_relay_flush(std::shared_ptr<RunnerRelay> relay, CancelToken cancel);

}  // namespace zx::bridge
