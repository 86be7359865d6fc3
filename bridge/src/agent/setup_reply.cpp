#include "bridge/src/agent/setup_reply.hpp"

#include "common/json.hpp"

#include <array>
#include <string_view>

namespace zx::bridge {

namespace {

namespace json = boost::json;

using FieldResult = std::expected<void, std::string>;

template <typename T>
FieldResult assign(std::expected<T, std::string> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

struct Field {
  std::string_view key;
  FieldResult (*read)(const json::value&, AgentSetup&);
};

// Declaration order: also the order of the array form.
constexpr std::array<Field, 8> kFields{{
    {"device_id", [](const json::value& v, AgentSetup& r) { return assign(json_to_string(v), r.device_id); }},
    {"ok", [](const json::value& v, AgentSetup& r) { return assign(json_to_bool(v), r.ok); }},
    {"error", [](const json::value& v, AgentSetup& r) { return assign(json_to_string(v), r.error); }},
    {"via", [](const json::value& v, AgentSetup& r) { return assign(json_to_string(v), r.via); }},
    {"package", [](const json::value& v, AgentSetup& r) { return assign(json_to_string(v), r.package); }},
    {"commands", [](const json::value& v, AgentSetup& r) { return assign(json_to_string_list(v), r.commands); }},
    {"reverse", [](const json::value& v, AgentSetup& r) { return assign(parse_reverse(v), r.reverse); }},
    {"apk_url", [](const json::value& v, AgentSetup& r) { return assign(json_to_string(v), r.apk_url); }},
}};

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<AgentSetup, std::string> parse_agent_setup(const boost::json::value& value) {
  AgentSetup reply;
  if (const auto* object = value.if_object()) {
    for (const Field& field : kFields) {
      if (const json::value* v = object->if_contains(field.key)) {
        if (auto done = field.read(*v, reply); !done) return std::unexpected(std::move(done.error()));
      }
    }
    return reply;
  }
  if (const auto* array = value.if_array()) {
    if (array->size() > kFields.size())
      return std::unexpected(invalid_length(array->size(), "struct AgentSetup with at most 8 elements"));
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto done = kFields[i].read((*array)[i], reply); !done) return std::unexpected(std::move(done.error()));
    }
    return reply;
  }
  return std::unexpected(json_invalid_type(value, "struct AgentSetup"));
}

std::expected<std::optional<Reverse>, std::string> parse_reverse(const boost::json::value& value) {
  if (value.is_null()) return std::optional<Reverse>{};
  const json::value* port = nullptr;
  const json::value* hub_url = nullptr;
  if (const auto* object = value.if_object()) {
    port = object->if_contains("device_port");
    if (!port) return std::unexpected(json_missing_field("device_port"));
    hub_url = object->if_contains("hub_url");
    if (!hub_url) return std::unexpected(json_missing_field("hub_url"));
  } else if (const auto* array = value.if_array()) {
    if (array->size() != 2) return std::unexpected(invalid_length(array->size(), "struct Reverse with 2 elements"));
    port = &(*array)[0];
    hub_url = &(*array)[1];
  } else {
    return std::unexpected(json_invalid_type(value, "struct Reverse"));
  }
  Reverse reverse;
  if (auto done = assign(json_to_u16(*port), reverse.device_port); !done) return std::unexpected(done.error());
  if (auto done = assign(json_to_string(*hub_url), reverse.hub_url); !done) return std::unexpected(done.error());
  return reverse;
}

}  // namespace zx::bridge
