// The reader of the hub's messages: whatever it makes of a text, written back in the
// hub's own form, reads as the same message; a text that is no readable JSON object is
// always ignored.
#include "bridge/src/protocol.hpp"
#include "common/json.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace json = boost::json;
using namespace zx::bridge;

namespace {

// An absent reverse part is written as null, as the hub would send it, so the reader must take
// null as absent.
json::value reverse_json(const std::optional<Reverse>& reverse) {
  if (!reverse) return nullptr;
  return json::object{{"device_port", reverse->device_port}, {"hub_url", reverse->hub_url}};
}

// Turns the command texts into a JSON array, keeping their order.
json::array string_list(const std::vector<std::string>& texts) {
  json::array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

// The message as the hub would send it; none for an ignored one.
std::optional<json::object> hub_form(const HubMessage& message) {
  // Form has one overload per HubMessage alternative; std::visit requires all of them to be
  // covered.
  struct Form {
    std::optional<json::object> operator()(const Welcome& w) const {
      return json::object{{"type", "welcome"},
                          {"bridge_id", w.bridge_id},
                          {"outdated", w.outdated},
                          {"min_version", w.min_version},
                          {"hub_url", w.hub_url},
                          {"reverse_port", w.reverse_port},
                          {"brvagent_apk_url", w.brvagent_apk_url},
                          {"runner_relay", w.runner_relay}};
    }
    // The pairs become an object keyed by serial, each mapped to its id; operator[] overwrites on
    // a repeated serial.
    std::optional<json::object> operator()(const DevicesAck& ack) const {
      json::object devices;
      for (const auto& [serial, id] : ack.pairs) devices[serial] = id;
      return json::object{{"type", "devices_ack"}, {"devices", std::move(devices)}};
    }
    std::optional<json::object> operator()(const AgentSetup& s) const {
      return json::object{{"type", "agent_setup"},  {"device_id", s.device_id},
                          {"ok", s.ok},             {"error", s.error},
                          {"via", s.via},           {"package", s.package},
                          {"commands", string_list(s.commands)}, {"reverse", reverse_json(s.reverse)},
                          {"apk_url", s.apk_url}};
    }
    std::optional<json::object> operator()(const MediaAck& ack) const {
      return json::object{{"type", "media_ack"}, {"key", ack.key}, {"folder_id", ack.folder_id}};
    }
    // A hub request is written without a "type" key, carrying only "id", "method" and "params".
    std::optional<json::object> operator()(const HubRequest& request) const {
      return json::object{{"id", request.id}, {"method", request.method}, {"params", request.params}};
    }
    std::optional<json::object> operator()(const Runner& runner) const {
      return json::object{{"type", "runner"}, {"items", json::array(runner.items.begin(), runner.items.end())}};
    }
    // An ignored message has no hub form, so it is not written back.
    std::optional<json::object> operator()(const Ignored&) const { return std::nullopt; }
  };
  return std::visit(Form{}, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string_view text = zx::fuzz::as_text(data, size);
  // The message is parsed from the raw text on its own, independently of the read_json call below.
  const HubMessage message = parse_hub_message(text);
  const auto read = zx::read_json(text);
  // Unreadable JSON, and JSON whose top level is an array, string or number, must both come out as
  // Ignored.
  if (!read || !read->is_object()) {
    check(std::holds_alternative<Ignored>(message), "a text that is no readable object is ignored");
    return 0;
  }
  const auto form = hub_form(message);
  // Ignored messages written as objects stop here, because they have nothing to write back.
  if (!form) return 0;
  const std::string written = json::serialize(*form);
  check(zx::read_json(written).has_value(), "a message written back is readable JSON", written);
  // Reading the written form must give a message equal to the first one, with the text printed on
  // failure.
  check(parse_hub_message(written) == message, "a message written back reads as the same message", written);
  return 0;
}
