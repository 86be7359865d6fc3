// The hub's agent set-up reply written back as the hub sends it: as its frame object or
// as the array of its fields in order. Shared by the targets that read it.
#pragma once

#include "bridge/src/agent/setup_reply.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zx::fuzz {

inline boost::json::array string_list(const std::vector<std::string>& texts) {
  boost::json::array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

inline boost::json::value reverse_object(const std::optional<bridge::Reverse>& reverse) {
  if (!reverse) return nullptr;
  return boost::json::object{{"device_port", reverse->device_port}, {"hub_url", reverse->hub_url}};
}

inline boost::json::value reverse_array(const std::optional<bridge::Reverse>& reverse) {
  if (!reverse) return nullptr;
  return boost::json::array{reverse->device_port, boost::json::value(reverse->hub_url)};
}

inline boost::json::object agent_setup_object(const bridge::AgentSetup& s) {
  return boost::json::object{{"type", "agent_setup"},
                             {"device_id", s.device_id},
                             {"ok", s.ok},
                             {"error", s.error},
                             {"via", s.via},
                             {"package", s.package},
                             {"commands", string_list(s.commands)},
                             {"reverse", reverse_object(s.reverse)},
                             {"apk_url", s.apk_url}};
}

inline boost::json::array agent_setup_array(const bridge::AgentSetup& s) {
  using boost::json::value;
  return boost::json::array{value(s.device_id), s.ok,          value(s.error), value(s.via), value(s.package),
                            string_list(s.commands), reverse_array(s.reverse), value(s.apk_url)};
}

}  // namespace zx::fuzz
