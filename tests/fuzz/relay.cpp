// The runner relay between phones and the hub. Input lines: "a" or "b" and a text frame
// from that phone, or "h" and a message from the hub. Every text the relay sends on, to
// the hub in batches or to a phone's tunnel, must be readable by our own strict reader
// and carry what came in, in order.
#include "bridge/src/relay.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <map>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace zx::bridge;
using zx::fuzz::check;

namespace {

// What the relay must have made of a frame it took.
RunnerEvent taken_event(std::string_view device_id, std::string_view frame) {
  // This uses the plain reader, so duplicate keys pass here. Any frame the relay took that is not
  // a JSON object fails the run, with the frame shown.
  const auto read = zx::read_json(frame);
  check(read && read->is_object(), "a taken frame is a readable object", frame);
  const auto& object = read->as_object();
  const auto* method = object.if_contains("method");
  check(method && method->is_string(), "a taken frame names its method", frame);
  const std::string_view name = method->get_string();
  check(name == "runner/host" || name == "runner/done" || name == "runner/events", "only runner methods are taken",
        frame);
  const auto* id = object.if_contains("id");
  // An id that is present and not null makes the frame a request, and a request must not have been
  // taken as an event.
  check(!id || id->is_null(), "a taken frame is no request", frame);
  const auto* params = object.if_contains("params");
  // A frame without params is expected with a null params value, the form compared against the
  // hub's batches at the end.
  return RunnerEvent{std::string(device_id), std::string(name), params ? *params : json::value(nullptr)};
}

// Everything a tunnel received must be a readable runner call.
void check_tunnel(RunnerTextReceiver& tunnel, std::deque<json::value>& expected) {
  // This drains only what is already queued, without running the io_context. Each text must equal
  // the oldest expected item, which is then consumed, so an extra text fails on an empty queue and
  // a missing one fails the final check.
  while (auto text = tunnel.try_receive()) {
    const auto read = zx::read_json(*text);
    check(read.has_value(), "a text sent to a phone is readable JSON", *text);
    check(!expected.empty() && *read == expected.front(), "a phone receives the hub's items in order", *text);
    expected.pop_front();
  }
  check(expected.empty(), "a phone receives every item meant for it");
}

// Hub items the relay must hand to subscribed phone `device_id`.
void expect_deliveries(const std::vector<json::value>& items, std::map<std::string, std::deque<json::value>>& out) {
  // Items past kRelayDeliverLimit are never expected. For items to a, c and b with runner methods,
  // the deques for a and b each gain one item and c is skipped, because only subscribed ids are
  // keys of out.
  for (std::size_t i = 0; i < items.size() && i < kRelayDeliverLimit; ++i) {
    const auto* item = items[i].if_object();
    const auto* device_id = item ? item->if_contains("device_id") : nullptr;
    const auto* method = item ? item->if_contains("method") : nullptr;
    if (!device_id || !device_id->is_string() || !method || !method->is_string()) continue;
    if (!method->get_string().starts_with("runner/")) continue;
    auto tunnel = out.find(std::string(device_id->get_string()));
    if (tunnel == out.end()) continue;
    const auto* params = item->if_contains("params");
    // The phone sees only method and params; device_id and any other field are left out.
    tunnel->second.push_back(json::object{{"method", *method}, {"params", params ? *params : json::value(nullptr)}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  const auto relay = create_runner_relay();
  const auto queue = make_hub_queue(io.get_executor());
  relay_set_upstream(*relay, HubSender(queue));
  auto [number_a, tunnel_a] = relay_subscribe(*relay, "a");
  auto [number_b, tunnel_b] = relay_subscribe(*relay, "b");
  std::map<std::string, std::deque<json::value>> deliveries{{"a", {}}, {"b", {}}};

  std::vector<RunnerEvent> events;
  for (const std::string_view line : zx::fuzz::split_at(zx::fuzz::as_text(data, size), '\n')) {
    if (line.empty()) continue;
    const std::string_view body = line.substr(1);
    if (line[0] == 'a' || line[0] == 'b') {
      const std::string device_id(1, line[0]);
      // Only frames the relay reports as taken become expected events, in the order taken. A
      // refused frame must never reach the hub.
      if (relay_device_frame(*relay, device_id, body)) events.push_back(taken_event(device_id, body));
    } else if (line[0] == 'h') {
      // Hub messages of any other kind are read and dropped without touching the relay.
      const HubMessage message = parse_hub_message(body);
      if (const auto* runner = std::get_if<Runner>(&message)) {
        // Expectations are recorded before delivering, and the tunnels are drained right after. So
        // everything meant for a phone must be queued by the time relay_deliver_from_hub returns.
        expect_deliveries(runner->items, deliveries);
        relay_deliver_from_hub(*relay, runner->items);
        check_tunnel(tunnel_a, deliveries["a"]);
        check_tunnel(tunnel_b, deliveries["b"]);
      }
    }
  }
  // A last "done" makes the relay send at once.
  constexpr std::string_view done = R"({"method":"runner/done"})";
  // This also keeps events non-empty, so the hub loop below always waits for at least one batch.
  check(relay_device_frame(*relay, "a", done), "a plain done frame is taken");
  events.push_back(taken_event("a", done));

  std::vector<json::value> sent;
  auto hub = [&]() -> asio::awaitable<void> {
    zx::CancelToken stop;
    // The flush loop runs on a child of stop, so cancelling stop after the last expected item ends
    // it.
    auto flush = zx::spawn_task(co_await asio::this_coro::executor, run_relay_flush(relay, stop.child()));
    // The loop stops once as many items have arrived as events were taken. Extra items in the last
    // batch still enlarge sent and fail the count check after io.run.
    while (sent.size() < events.size()) {
      auto [ec, message] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      check(!ec, "the relay keeps sending while events wait");
      const std::string text = json::serialize(message);
      const auto read = zx::read_json(text);
      // Each batch is written and read again the way any hub message is, showing the reader's
      // error when it is refused.
      check(read.has_value(), "a batch sent to the hub is readable JSON", read ? text : read.error().text());
      const auto* items = read->as_object().if_contains("items");
      check(read->as_object().at("type") == "runner" && items && items->is_array(), "a batch is a runner message");
      check(!items->as_array().empty() && items->as_array().size() <= kRelayBatchLimit, "a batch holds 1 to 5000 events");
      sent.insert(sent.end(), items->as_array().begin(), items->as_array().end());
    }
    stop.cancel();
    co_await flush.join();
  };
  asio::co_spawn(io, hub(), [](std::exception_ptr error) { check(!error, "the hub side throws nothing"); });
  io.run();
  check(sent.size() == events.size(), "every taken event reaches the hub once");
  for (std::size_t i = 0; i < events.size(); ++i)
    check(sent[i] == json::value(runner_event_json(events[i])), "events reach the hub as the phones sent them, in order");
  return 0;
}
