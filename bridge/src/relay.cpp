/*
 * Carries runner frames from phones to the hub, and the hub's runner items back to phone tunnels.
 * relay_device_frame filters phone frames into a bounded buffer. run_relay_flush drains that
 * buffer in batches to the upstream sender, waking every pause or early on a runner/done frame.
 * relay_deliver_from_hub routes hub items to the subscription registered for each device id. Each
 * subscription is a text queue shared by a RunnerTextSender kept in the relay and the
 * RunnerTextReceiver handed to the tunnel. Waiters are woken by cancelling a CancelToken and
 * putting a fresh one in its place.
 */
#include "bridge/src/relay.hpp"

#include "common/guard.hpp"
#include "common/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace detail {

struct RunnerTextQueue {
  std::mutex texts_lock;  // guards texts, the two flags and wake
  std::deque<std::string> texts;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Cancelled (and replaced) whenever a text arrives or the sender goes.
  CancelToken wake;

  // Must be entered with the queue's lock held, and returns with it released. A fresh token is
  // stored before unlocking, so a receiver that copies wake afterwards waits for the next text or
  // close. One already waiting on the old token is woken. The cancel itself runs outside the lock.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    CancelToken old = std::exchange(wake, CancelToken());
    lock.unlock();
    old.cancel();
  }
};

}  // namespace detail

namespace {

// How long run_relay_flush waits between drains when no runner/done frame wakes it early.
constexpr auto kFlushPause = std::chrono::milliseconds(200);

// The relay's end of one subscription; dropping it ends the receiver's stream.
class RunnerTextSender {
 public:
  explicit RunnerTextSender(std::shared_ptr<detail::RunnerTextQueue> queue) : queue_(std::move(queue)) {}
  RunnerTextSender(RunnerTextSender&&) noexcept = default;
  // Closes the queue this sender already holds, ending that receiver's stream, before taking over
  // the other's queue.
  RunnerTextSender& operator=(RunnerTextSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~RunnerTextSender() { close(); }

  // Dropped when the receiver is gone.
  void send(std::string text) const {
    std::unique_lock lock(queue_->texts_lock);
    // Once the receiver has dropped, texts are discarded here, so the queue stops growing.
    if (queue_->receiver_gone) return;
    queue_->texts.push_back(std::move(text));
    queue_->wake_receiver(lock);
  }

 private:
  // Does nothing when queue_ is null, as after a move, so a moved-from sender never marks the
  // stream ended. Setting sender_gone lets receive return nullopt once the remaining texts are
  // taken.
  void close() {
    if (!queue_) return;
    std::unique_lock lock(queue_->texts_lock);
    queue_->sender_gone = true;
    queue_->wake_receiver(lock);
    queue_.reset();
  }
  std::shared_ptr<detail::RunnerTextQueue> queue_;
};

struct Subscriber {
  RunnerTextSender sender;
  // Tells apart successive subscriptions of one device id, so that relay_unsubscribe for a
  // replaced one leaves the newer one in place.
  std::uint64_t number = 0;
};

// A wake-up signal that keeps at most one pending wake-up for its one waiter.
class FlushNotifier {
 public:
  void notify() {
    std::unique_lock lock(signal_lock_);
    // pending_ is set before the cancel, so a wake-up that arrives while no one waits is kept for
    // the next arm.
    pending_ = true;
    CancelToken signal = signal_;
    lock.unlock();
    signal.cancel();
  }

  // The token to wait on: already cancelled when a wake-up is pending, which it consumes.
  CancelToken arm() {
    std::lock_guard lock(signal_lock_);
    // A token cancelled by an earlier notify is replaced, otherwise every later wait would finish
    // at once.
    if (signal_.cancelled()) signal_ = CancelToken();
    if (!pending_) return signal_;
    // A pending wake-up is consumed by handing out a token that is already cancelled, so the wait
    // ends immediately.
    pending_ = false;
    CancelToken fired;
    fired.cancel();
    return fired;
  }

  // Consumes a wake-up that arrived while waiting.
  void disarm() {
    std::lock_guard lock(signal_lock_);
    // Called right after a wait ends: any notify during that wait concerns events already
    // buffered, which the following drain takes.
    pending_ = false;
  }

 private:
  std::mutex signal_lock_;  // guards pending_ and signal_
  bool pending_ = false;
  CancelToken signal_;
};

// One hub message per batch: {"type":"runner","items":[…]} with the items in buffer order.
json::object runner_message(const std::vector<RunnerEvent>& batch) {
  json::array items;
  items.reserve(batch.size());
  for (const auto& event : batch) items.emplace_back(runner_event_json(event));
  json::object message;
  message.emplace("type", "runner");
  message.emplace("items", std::move(items));
  return message;
}

// Completes with true when the token is cancelled; run_guarded decides whether the pause's end or
// the cancel token came first instead.
asio::awaitable<bool> wait_for(CancelToken signal) {
  co_await signal.async_wait(asio::use_awaitable);
  co_return true;
}

// A phone's params travel three levels down in the hub message
// ({"type","items":[{"device_id","method","params":…}]}): deeper ones would make the
// whole batch unreadable to the hub's own strict reader, so the frame is refused alone.
constexpr std::size_t kRelayedParamsMaxDepth = kJsonMaxDepth - 3;

bool is_relayed_method(std::string_view method) {
  // Only these three methods are taken for the hub; any other "runner/…" method is refused.
  return method == "runner/host" || method == "runner/done" || method == "runner/events";
}

}  // namespace

class RunnerRelay {
 public:
  std::mutex buffer_lock;  // guards buffer
  std::deque<RunnerEvent> buffer;

  FlushNotifier flush;

  std::shared_mutex upstream_lock;  // guards upstream
  std::optional<HubSender> upstream;

  std::mutex subscribers_lock;  // guards subscribers
  std::map<std::string, Subscriber, std::less<>> subscribers;

  std::atomic<std::uint64_t> last_subscription{0};
  std::atomic<bool> enabled{false};
};

json::object runner_event_json(const RunnerEvent& event) {
  json::object o;
  o.emplace("device_id", event.device_id);
  o.emplace("method", event.method);
  o.emplace("params", event.params);
  return o;
}

// ---- Receiver -------------------------------------------------------------------------

RunnerTextReceiver& RunnerTextReceiver::operator=(RunnerTextReceiver&& other) noexcept {
  if (this != &other) {
    // Marks this queue's receiver gone before taking the other's, so its sender stops queueing
    // texts.
    drop();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

RunnerTextReceiver::~RunnerTextReceiver() { drop(); }

void RunnerTextReceiver::drop() {
  if (!queue_) return;
  std::lock_guard lock(queue_->texts_lock);
  queue_->receiver_gone = true;
  // Pending texts are freed now; nothing is woken, since the sender never waits.
  queue_->texts.clear();
}

asio::awaitable<std::optional<std::string>> RunnerTextReceiver::receive() {
  for (;;) {
    CancelToken wake;
    {
      std::lock_guard lock(queue_->texts_lock);
      if (!queue_->texts.empty()) {
        std::string text = std::move(queue_->texts.front());
        queue_->texts.pop_front();
        co_return text;
      }
      if (queue_->sender_gone) co_return std::nullopt;
      // The copied token is the one the next send or close cancels. The queue is re-checked on
      // every wake-up, so no text is missed between unlocking and waiting.
      wake = queue_->wake;
    }
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // A nonzero code, such as one from Asio per-operation cancellation, ends receive with an
    // exception instead of a value.
    if (ec) throw boost::system::system_error(ec);
  }
}

std::optional<std::string> RunnerTextReceiver::try_receive() {
  std::lock_guard lock(queue_->texts_lock);
  // Returns nullopt both when empty and when ended; ended() tells these apart.
  if (queue_->texts.empty()) return std::nullopt;
  std::string text = std::move(queue_->texts.front());
  queue_->texts.pop_front();
  return text;
}

bool RunnerTextReceiver::ended() const {
  std::lock_guard lock(queue_->texts_lock);
  return queue_->sender_gone && queue_->texts.empty();
}

// ---- Relay ----------------------------------------------------------------------------

std::shared_ptr<RunnerRelay> create_runner_relay() { return std::make_shared<RunnerRelay>(); }

bool relay_enabled(const RunnerRelay& relay) { return relay.enabled.load(); }

void relay_set_upstream(RunnerRelay& relay, std::optional<HubSender> upstream) {
  const bool on = upstream.has_value();
  // enabled is stored before the swap, so relay_device_frame may buffer events just before an
  // upstream exists; the flush loop waits them out.
  relay.enabled.store(on);
  {
    std::unique_lock lock(relay.upstream_lock);
    std::swap(relay.upstream, upstream);
  }
  // The old sender goes with `upstream` here, outside the lock.
  if (!on) {
    // Declared before the lock, so the discarded events are freed after the lock is released.
    std::deque<RunnerEvent> dropped;
    std::lock_guard lock(relay.buffer_lock);
    dropped.swap(relay.buffer);
  }
}

std::vector<RunnerEvent> relay_take_batch(RunnerRelay& relay) {
  std::lock_guard lock(relay.buffer_lock);
  // For example, with 12000 buffered this takes 5000 and leaves 7000 for the flush loop's next
  // pass.
  const std::size_t n = std::min(relay.buffer.size(), kRelayBatchLimit);
  std::vector<RunnerEvent> batch(std::make_move_iterator(relay.buffer.begin()),
                                 std::make_move_iterator(relay.buffer.begin() + static_cast<std::ptrdiff_t>(n)));
  relay.buffer.erase(relay.buffer.begin(), relay.buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return batch;
}

std::pair<std::uint64_t, RunnerTextReceiver> relay_subscribe(RunnerRelay& relay, std::string device_id) {
  auto queue = std::make_shared<detail::RunnerTextQueue>();
  // Numbers start at 1 and rise by one per call.
  const std::uint64_t number = relay.last_subscription.fetch_add(1) + 1;
  Subscriber fresh{RunnerTextSender(queue), number};
  std::optional<Subscriber> replaced;  // released after the lock, which ends its stream
  {
    std::lock_guard lock(relay.subscribers_lock);
    auto it = relay.subscribers.find(device_id);
    if (it == relay.subscribers.end()) {
      relay.subscribers.emplace(std::move(device_id), std::move(fresh));
    } else {
      // The replaced sender ends up in replaced, whose destruction after the lock closes the old
      // receiver's stream.
      replaced.emplace(std::move(it->second));
      it->second = std::move(fresh);
    }
  }
  return {number, RunnerTextReceiver(std::move(queue))};
}

void relay_unsubscribe(RunnerRelay& relay, std::string_view device_id, std::uint64_t number) {
  std::optional<Subscriber> removed;
  {
    std::lock_guard lock(relay.subscribers_lock);
    auto it = relay.subscribers.find(device_id);
    // A stale number, as after a newer relay_subscribe for the same device id, leaves the map
    // untouched.
    if (it == relay.subscribers.end() || it->second.number != number) return;
    removed.emplace(std::move(it->second));
    relay.subscribers.erase(it);
  }
}

bool relay_device_frame(RunnerRelay& relay, std::string_view device_id, std::string_view frame) {
  if (!relay.enabled.load()) return false;
  // A cheap text test before parsing: a frame with a relayed method string must contain this
  // quote-and-prefix sequence.
  if (frame.find("\"runner/") == std::string_view::npos) return false;
  auto parsed = read_json(frame);
  if (!parsed) return false;
  auto* object = parsed->if_object();
  if (!object) return false;
  const auto* method = object->if_contains("method");
  if (!method || !method->is_string() || !is_relayed_method(method->get_string())) return false;
  // A frame with a non-null id is refused, so only id-less frames reach the hub.
  if (const auto* id = object->if_contains("id"); id && !id->is_null()) return false;

  RunnerEvent event;
  event.device_id = std::string(device_id);
  event.method = std::string(method->get_string());
  if (auto* params = object->if_contains("params")) {
    // A frame with params deeper than the limit is refused on its own, without touching the
    // buffer. Without params the event keeps a null value.
    if (json_depth(*params) > kRelayedParamsMaxDepth) return false;
    event.params = std::move(*params);
  }
  const bool done = event.method == "runner/done";
  {
    std::lock_guard lock(relay.buffer_lock);
    // When full, the oldest event is evicted: at 50000 buffered, each new event pushes out the
    // front one.
    if (relay.buffer.size() >= kRelayBufferLimit) relay.buffer.pop_front();
    relay.buffer.push_back(std::move(event));
  }
  // runner/done wakes the flush loop at once instead of after the pause.
  if (done) relay.flush.notify();
  return true;
}

void relay_deliver_from_hub(RunnerRelay& relay, const std::vector<json::value>& items) {
  // Held for the whole loop, while send takes each queue's lock in turn: subscribers_lock is
  // always taken before texts_lock. Items past the first 5000 are ignored, and malformed items are
  // skipped.
  std::lock_guard lock(relay.subscribers_lock);
  const std::size_t n = std::min(items.size(), kRelayDeliverLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* item = items[i].if_object();
    if (!item) continue;
    const auto* device_id = item->if_contains("device_id");
    if (!device_id || !device_id->is_string()) continue;
    const auto* method = item->if_contains("method");
    if (!method || !method->is_string() || !method->get_string().starts_with("runner/")) continue;
    auto subscriber = relay.subscribers.find(std::string_view(device_id->get_string()));
    if (subscriber == relay.subscribers.end()) continue;
    json::object text;
    // The phone gets only method and params; params is null when the item had none.
    text.emplace("method", *method);
    const auto* params = item->if_contains("params");
    text.emplace("params", params ? *params : json::value(nullptr));
    subscriber->second.sender.send(json::serialize(text));
  }
}

asio::awaitable<void> run_relay_flush(std::shared_ptr<RunnerRelay> relay, CancelToken cancel) {
  for (;;) {
    // Ends at the pause's end, at a wake-up, or with the token; only the last ends the task.
    CancelToken wake = relay->flush.arm();
    auto woken = co_await run_guarded(wait_for(std::move(wake)), &cancel, Clock::now() + kFlushPause);
    // Only cancellation ends the task; the pause's end and a wake-up both lead to a drain.
    if (!woken && woken.error() == GuardEnd::cancelled) co_return;
    relay->flush.disarm();

    for (;;) {
      auto batch = relay_take_batch(*relay);
      if (batch.empty()) break;
      std::optional<HubSender> upstream;
      {
        std::shared_lock lock(relay->upstream_lock);
        // Copied under the shared lock, so the send itself runs without holding upstream_lock.
        upstream = relay->upstream;
      }
      // With no upstream set, draining stops until the next wake-up.
      if (!upstream) break;
      // Watching the token here lets shut-down end the task behind a hub that stopped reading.
      json::value message = runner_message(batch);
      auto queued = co_await run_guarded(upstream->send(std::move(message)), &cancel, Deadline::max());
      if (!queued) co_return;
      // A send that yields false stops this drain; the next wake-up retries with the events still
      // buffered.
      if (!*queued) break;
    }
  }
}

}  // namespace zx::bridge
