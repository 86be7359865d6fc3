// The hub's reply to an agent set-up request: a reply that reads, written back as an
// object or as the array of its fields in order, reads as the same reply; the reverse
// part alone reads the same way.
#include "bridge/src/agent_setup_reply.hpp"
#include "common/json.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace json = boost::json;
using zx::bridge::AgentSetup;
using zx::bridge::Reverse;

namespace {

// Builds a JSON array of the texts in their given order. An empty vector gives an empty array, so
// "commands" is always written as an array.
json::array string_list(const std::vector<std::string>& texts) {
  json::array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

// An absent reverse part is written as JSON null. The reply parser must therefore read null under
// "reverse" as no reverse part, or the round trips below fail.
json::value reverse_object(const std::optional<Reverse>& reverse) {
  if (!reverse) return nullptr;
  return json::object{{"device_port", reverse->device_port}, {"hub_url", reverse->hub_url}};
}

// The array form holds the port first and the hub URL second. This order has to match what
// parse_reverse accepts for the array spelling.
json::value reverse_array(const std::optional<Reverse>& reverse) {
  if (!reverse) return nullptr;
  return json::array{reverse->device_port, json::value(reverse->hub_url)};
}

json::object object_form(const AgentSetup& s) {
  return json::object{{"type", "agent_setup"},
                      {"device_id", s.device_id},
                      {"ok", s.ok},
                      {"error", s.error},
                      {"via", s.via},
                      {"package", s.package},
                      {"commands", string_list(s.commands)},
                      {"reverse", reverse_object(s.reverse)},
                      {"apk_url", s.apk_url}};
}

// The array form holds object_form's fields in the same order, without "type". The prefix loop
// below depends on this order, because cutting the array short drops the last fields first.
json::array array_form(const AgentSetup& s) {
  return json::array{json::value(s.device_id), s.ok, json::value(s.error), json::value(s.via), json::value(s.package),
                     string_list(s.commands), reverse_array(s.reverse), json::value(s.apk_url)};
}

// Written as text and read back, as the reply travels.
std::expected<AgentSetup, std::string> through_text(const json::value& value) {
  // The value goes through real text and the strict reader, so the comparison covers what a
  // receiver would parse rather than the in-memory value.
  const std::string written = json::serialize(value);
  auto read = zx::read_json(written);
  // The written text is passed as detail, so an abort prints the exact JSON that failed to read.
  zx::fuzz::check(read.has_value(), "a written reply is readable JSON", written);
  return zx::bridge::parse_agent_setup(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const auto read = zx::read_json(zx::fuzz::as_text(data, size));
  if (!read) return 0;

  // The outer result tells whether the input read as a reverse part. The inner optional tells
  // whether one is present. Only a present part is written back, since an absent one is just null
  // in both forms.
  if (auto reverse = zx::bridge::parse_reverse(*read); reverse && *reverse) {
    const auto as_object = zx::bridge::parse_reverse(reverse_object(*reverse));
    check(as_object && *as_object == *reverse, "a reverse part reads back as an object");
    const auto as_array = zx::bridge::parse_reverse(reverse_array(*reverse));
    check(as_array && *as_array == *reverse, "a reverse part reads back as an array");
  }

  const auto reply = zx::bridge::parse_agent_setup(*read);
  if (!reply) {
    // Whatever the input, a refused reply must carry a non-empty reason.
    check(!reply.error().empty(), "a refused reply says why");
    return 0;
  }
  check(through_text(object_form(*reply)) == *reply, "a reply written as an object reads as the same reply");
  check(through_text(array_form(*reply)) == *reply, "a reply written as an array reads as the same reply");
  // Fields given in order and cut short keep their defaults.
  const json::array full = array_form(*reply);
  // The loop runs to full.size() inclusive, so both the empty array and the whole array are tried.
  // With eight fields that is nine prefixes, of lengths 0 through 8.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // Iterator arithmetic takes a signed difference, hence the cast of n to std::ptrdiff_t.
    const json::array prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    check(zx::bridge::parse_agent_setup(prefix).has_value(), "every prefix of the array form reads");
  }
  return 0;
}
