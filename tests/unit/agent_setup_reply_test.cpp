/*
 * Checks how an agent_setup reply from the hub is read: parse_agent_setup on parsed JSON,
 * parse_reverse alone, and parse_hub_message on the whole text. The local read helper mirrors the
 * hub link's two steps, JSON text first and then the record, and folds either failure into
 * nullopt, so each case says only readable or not. Expected records are built with designated
 * initialisers, leaving every field not named at its default.
 */
#include "bridge/src/agent/setup_reply.hpp"
#include "bridge/src/protocol.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using namespace zx::bridge;

namespace {

// The reply as the hub link reads it: text, then the record.
std::optional<AgentSetup> read(std::string_view text) {
  // A JSON syntax error stops here, before any field is looked at.
  auto value = zx::read_json(text);
  if (!value) return std::nullopt;
  auto reply = parse_agent_setup(*value);
  if (!reply) return std::nullopt;
  return *reply;
}

}  // namespace

TEST(AgentSetupReply, ReadsTheReplyAndRefusesWrongKinds) {
  const Reverse reverse{8080, "wss://hub/agent"};
  // All eight fields in declaration order, so the object form and the array form can both be
  // checked against this one value.
  const AgentSetup everything{.device_id = "d1",
                              .ok = true,
                              .error = "",
                              .via = "usb",
                              .package = "com.x.agent",
                              .commands = {"pm grant a b", "am start c"},
                              .reverse = reverse,
                              .apk_url = "https://h/a.apk"};
  struct Case {
    std::string_view text;
    std::optional<AgentSetup> expected;  // none: unreadable
  };
  // Every field is optional and falls back to its default. A null is refused for every field
  // except reverse, and a value of the wrong type refuses the whole record rather than being
  // dropped. The type key and unknown keys are ignored. device_port must be an integer from 0 to
  // 65535, so 80.0 and 8e1 are refused although whole. The array form is positional: it may be
  // short, a null takes the reverse slot, and a ninth value is refused. Top-level values other
  // than an object or an array are refused.
  const Case cases[] = {
      {R"({"type":"agent_setup","device_id":"d1"})", AgentSetup{.device_id = "d1"}},
      {R"({"device_id":"d1","ok":true})", AgentSetup{.device_id = "d1", .ok = true}},
      {R"({})", AgentSetup{}},
      {R"({"device_id":"d1","ok":false,"error":"no"})", AgentSetup{.device_id = "d1", .error = "no"}},
      {R"({"device_id":"d1","error":null})", std::nullopt},
      {R"({"device_id":"d1","ok":"true"})", std::nullopt},
      {R"({"device_id":null})", std::nullopt},
      {R"({"ok":null})", std::nullopt},
      {R"({"via":1})", std::nullopt},
      {R"({"apk_url":false})", std::nullopt},
      // Every field, then unknown keys of any kind around them.
      {R"({"type":"agent_setup","device_id":"d1","ok":true,"error":"","via":"usb","package":"com.x.agent",)"
       R"("commands":["pm grant a b","am start c"],"reverse":{"device_port":8080,"hub_url":"wss://hub/agent"},)"
       R"("apk_url":"https://h/a.apk","extra":[{"deep":null}]})",
       everything},
      // commands
      {R"({"commands":[]})", AgentSetup{}},
      {R"({"commands":"ls"})", std::nullopt},
      {R"({"commands":["ls",1]})", std::nullopt},
      {R"({"commands":null})", std::nullopt},
      // reverse: null is absent; object with both keys, or [port, url].
      {R"({"reverse":null})", AgentSetup{}},
      {R"({"reverse":{"hub_url":"wss://h"}})", std::nullopt},
      {R"({"reverse":{"device_port":80}})", std::nullopt},
      {R"({"reverse":{"device_port":80,"hub_url":"wss://h","x":[]}})", AgentSetup{.reverse = Reverse{80, "wss://h"}}},
      {R"({"reverse":[8080,"wss://hub/agent"]})", AgentSetup{.reverse = reverse}},
      {R"({"reverse":[8080]})", std::nullopt},
      {R"({"reverse":[8080,"wss://h","x"]})", std::nullopt},
      {R"({"reverse":"wss://h"})", std::nullopt},
      {R"({"reverse":{"device_port":65535,"hub_url":"u"}})", AgentSetup{.reverse = Reverse{65535, "u"}}},
      {R"({"reverse":{"device_port":0,"hub_url":"u"}})", AgentSetup{.reverse = Reverse{0, "u"}}},
      {R"({"reverse":{"device_port":65536,"hub_url":"u"}})", std::nullopt},
      {R"({"reverse":{"device_port":-1,"hub_url":"u"}})", std::nullopt},
      {R"({"reverse":{"device_port":80.0,"hub_url":"u"}})", std::nullopt},
      {R"({"reverse":{"device_port":8e1,"hub_url":"u"}})", std::nullopt},
      {R"({"reverse":{"device_port":"80","hub_url":"u"}})", std::nullopt},
      {R"({"reverse":{"device_port":80,"hub_url":null}})", std::nullopt},
      // Keys: the last of a repeated key counts; names are case-sensitive.
      {R"({"package":"com.a","package":"com.b"})", AgentSetup{.package = "com.b"}},
      {R"({"Package":"com.a"})", AgentSetup{}},
      // The array form, in declaration order.
      {R"(["d1",true,"","usb","com.x.agent",["pm grant a b","am start c"],[8080,"wss://hub/agent"],"https://h/a.apk"])",
       everything},
      {R"(["d1",true])", AgentSetup{.device_id = "d1", .ok = true}},
      {R"([])", AgentSetup{}},
      {R"(["d1",true,"","usb","p",[],null,"u"])",
       AgentSetup{.device_id = "d1", .ok = true, .via = "usb", .package = "p", .apk_url = "u"}},
      {R"(["d1",true,"","usb","p",[],null,"u","ninth"])", std::nullopt},
      {R"([true])", std::nullopt},
      // Other values.
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"5", std::nullopt},
      {R"("agent_setup")", std::nullopt},
  };
  // Comparing optionals, so a record read where refusal was expected fails too, and the other way
  // round.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(AgentSetupReply, ReverseAloneReadsNullAsAbsent) {
  // A null reverse gives a successful result that holds no Reverse, distinct from a failure; true
  // is a failure.
  auto none = parse_reverse(boost::json::value(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(parse_reverse(boost::json::value(true)));
}

TEST(AgentSetupReply, ReachesTheHubLinkOnlyWhenReadable) {
  // The message is dispatched on its type key, and a repeated key keeps the last value, as in
  // parse_agent_setup.
  EXPECT_EQ(parse_hub_message(R"({"type":"agent_setup","device_id":"d2","package":"a","package":"b"})"),
            HubMessage(AgentSetup{.device_id = "d2", .package = "b"}));
  // An agent_setup that cannot be read becomes Ignored instead of reaching the hub link as a
  // setup.
  EXPECT_EQ(parse_hub_message(R"({"type":"agent_setup","device_id":"d2","reverse":{"device_port":-1,"hub_url":"u"}})"),
            HubMessage(Ignored{}));
}
