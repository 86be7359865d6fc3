// The bridge device list: reading registry records, merging a discovery, and which
// phone addresses count as local.
#include "bridge/src/device_list.hpp"
#include "bridge/src/otg/addresses.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace json = boost::json;
using zx::bridge::BridgeDevice;
using zx::bridge::DeviceList;

namespace {

// Parses a case text whose top level must be an object; as_object throws for any other kind, so a
// mistyped case stops the test instead of passing.
json::object info(std::string_view text) { return json::parse(text).as_object(); }

// Leaves model and android empty and sdk, width and height nullopt, in the field order serial,
// transport, state, model, android, sdk, width, height, connection that devices_json also writes.
BridgeDevice device(std::string serial, std::string transport, std::string state, std::string connection) {
  return BridgeDevice{std::move(serial), std::move(transport), std::move(state), "", "", std::nullopt, std::nullopt,
                      std::nullopt, std::move(connection)};
}

// Flattens each device to serial@transport/state/connection in list order, so one comparison
// checks which record survived, through which link and in what position; model and sizes are left
// out.
std::vector<std::string> serials_and_transports(const DeviceList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.serial + "@" + d.transport + "/" + d.state + "/" + d.connection);
  return out;
}

}  // namespace

// The cases trace these rules. A record needs currentDeviceId as text, and not an address outside
// the local network. An empty or missing serialNo takes the id, and a type other than device or
// unauthorized becomes offline. connectionType keeps wifi and otg and turns anything else into
// usb, and a model or release that isn't text becomes empty.
TEST(DeviceFromJson, ReadsEveryFieldWithItsFallback) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt means device_from_json yields no device for that record.
    std::optional<BridgeDevice> expected;
  };
  // sdk, width and height take a whole number from 0 to 4294967295, as a JSON integer or as text
  // with surrounding blanks and an optional plus. A negative, a fraction even like 33.0, a value
  // past 32 bits or a blank text leaves the field nullopt without rejecting the record.
  const std::vector<Case> cases = {
      {"full usb record",
       R"({"serialNo":"R5C","currentDeviceId":"R5C","type":"device","model":"SM-A","release":"14",
           "sdk":"34","width":1080,"height":2400,"connectionType":"usb"})",
       BridgeDevice{"R5C", "R5C", "device", "SM-A", "14", 34, 1080, 2400, "usb"}},
      {"no text id", R"({"serialNo":"R5C","currentDeviceId":7})", std::nullopt},
      {"no id at all", R"({"serialNo":"R5C"})", std::nullopt},
      {"id outside the local network", R"({"currentDeviceId":"8.8.8.8:5555","type":"device"})", std::nullopt},
      {"empty serialNo falls back to the id", R"({"serialNo":"","currentDeviceId":"abc"})",
       BridgeDevice{"abc", "abc", "offline", "", "", std::nullopt, std::nullopt, std::nullopt, "usb"}},
      {"boot loader state and capital USB",
       R"({"currentDeviceId":"abc","type":"bootloader","connectionType":"USB","model":5,"release":null})",
       BridgeDevice{"abc", "abc", "offline", "", "", std::nullopt, std::nullopt, std::nullopt, "usb"}},
      {"unauthorized over wifi", R"({"currentDeviceId":"192.168.1.5:5555","type":"unauthorized","connectionType":"wifi"})",
       BridgeDevice{"192.168.1.5:5555", "192.168.1.5:5555", "unauthorized", "", "", std::nullopt, std::nullopt,
                    std::nullopt, "wifi"}},
      {"otg passes, other words give usb", R"({"currentDeviceId":"a","connectionType":"otg","type":"device"})",
       BridgeDevice{"a", "a", "device", "", "", std::nullopt, std::nullopt, std::nullopt, "otg"}},
      {"numbers as texts with blanks and a plus",
       R"({"currentDeviceId":"a","sdk":" 33 ","width":"+720","height":"\t1600\n","connectionType":"bt"})",
       BridgeDevice{"a", "a", "offline", "", "", 33, 720, 1600, "usb"}},
      {"numbers that are not unsigned 32-bit",
       R"({"currentDeviceId":"a","sdk":"-33","width":4294967296,"height":"12.5"})",
       BridgeDevice{"a", "a", "offline", "", "", std::nullopt, std::nullopt, std::nullopt, "usb"}},
      {"fractions, negatives and the largest value",
       R"({"currentDeviceId":"a","sdk":33.0,"width":-1,"height":4294967295})",
       BridgeDevice{"a", "a", "offline", "", "", std::nullopt, std::nullopt, 4294967295u, "usb"}},
      {"texts beyond 32 bits and empty texts", R"({"currentDeviceId":"a","sdk":"4294967296","width":"","height":" "})",
       BridgeDevice{"a", "a", "offline", "", "", std::nullopt, std::nullopt, std::nullopt, "usb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::bridge::device_from_json(info(c.json)), c.expected) << c.name;
  }
}

// Records sharing a serialNo collapse to one. State counts first, so device beats unauthorized
// whatever the link; at equal state usb and otg each beat wifi. A full tie keeps the earlier
// record, and the winner takes the place where its serial first appeared.
TEST(MergeDiscoveredDevices, KeepsOneRecordPerPhone) {
  struct Case {
    const char* name;
    const char* infos;  // a JSON array of registry records
    std::vector<std::string> expected;
  };
  // Network records without identityVerified true are dropped, whether the id is an address or a
  // tls-connect name, while an offline usb record stays; an absent connectionType reads as usb.
  const std::vector<Case> cases = {
      {"usb wins over verified wifi of the same phone",
       R"([{"serialNo":"S1","currentDeviceId":"S1","type":"device","connectionType":"usb"},
           {"serialNo":"S1","currentDeviceId":"10.0.0.5:5555","type":"device","connectionType":"wifi","identityVerified":true}])",
       {"S1@S1/device/usb"}},
      {"a device over wifi beats an unauthorized usb link",
       R"([{"serialNo":"S1","currentDeviceId":"S1","type":"unauthorized","connectionType":"usb"},
           {"serialNo":"S1","currentDeviceId":"10.0.0.5:5555","type":"device","connectionType":"wifi","identityVerified":true}])",
       {"S1@10.0.0.5:5555/device/wifi"}},
      {"otg beats wifi at equal state and keeps the first place",
       R"([{"serialNo":"S1","currentDeviceId":"10.0.0.5:5555","type":"device","connectionType":"wifi","identityVerified":true},
           {"serialNo":"S2","currentDeviceId":"S2","type":"device"},
           {"serialNo":"S1","currentDeviceId":"192.168.42.7:5555","type":"device","connectionType":"otg","identityVerified":true}])",
       {"S1@192.168.42.7:5555/device/otg", "S2@S2/device/usb"}},
      {"a full tie keeps the earlier record",
       R"([{"serialNo":"S1","currentDeviceId":"A","type":"device"},
           {"serialNo":"S1","currentDeviceId":"B","type":"device"}])",
       {"S1@A/device/usb"}},
      {"unverified network phones are dropped, also in state device",
       R"([{"serialNo":"10.0.0.9:5555","currentDeviceId":"10.0.0.9:5555","type":"device","connectionType":"wifi"},
           {"serialNo":"x","currentDeviceId":"adb-x._adb-tls-connect._tcp","type":"offline"},
           {"serialNo":"U","currentDeviceId":"U","type":"offline"}])",
       {"U@U/offline/usb"}},
      {"order of first appearance is kept",
       R"([{"serialNo":"B","currentDeviceId":"B","type":"device"},
           {"serialNo":"A","currentDeviceId":"A","type":"device"}])",
       {"B@B/device/usb", "A@A/device/usb"}},
  };
  for (const auto& c : cases) {
    std::vector<json::object> infos;
    const json::value parsed = json::parse(c.infos);
    for (const auto& v : parsed.as_array()) infos.push_back(v.as_object());
    // A fresh empty map per case keeps a serial learned in one case from renaming phones in the
    // next.
    std::unordered_map<std::string, std::string> known;
    EXPECT_EQ(serials_and_transports(zx::bridge::merge_discovered_devices(infos, known)), c.expected) << c.name;
  }
}

// known carries what was learned from one call to the next, so both merges must share it and run
// in this order; without the first, the second would list nothing for the first phone.
TEST(MergeDiscoveredDevices, RemembersSerialsOfVerifiedNetworkPhones) {
  std::unordered_map<std::string, std::string> known;
  const std::vector<json::object> verified = {
      info(R"({"serialNo":"S9","currentDeviceId":"10.0.0.7:5555","type":"device","connectionType":"wifi","identityVerified":true})"),
      // A serial that looks like an address teaches nothing.
      info(R"({"serialNo":"10.0.0.8:5555","currentDeviceId":"10.0.0.8:5555","type":"device","identityVerified":true})")};
  // Both verified records are listed, though only the first adds an entry to known.
  EXPECT_EQ(zx::bridge::merge_discovered_devices(verified, known).size(), 2u);
  EXPECT_EQ(known, (std::unordered_map<std::string, std::string>{{"10.0.0.7:5555", "S9"}}));

  // Later seen offline and unverified: listed under the remembered serial.
  const std::vector<json::object> offline = {
      info(R"({"serialNo":"10.0.0.7:5555","currentDeviceId":"10.0.0.7:5555","type":"offline","connectionType":"wifi"})"),
      info(R"({"serialNo":"10.0.0.8:5555","currentDeviceId":"10.0.0.8:5555","type":"offline","connectionType":"wifi"})"),
      // Unverified in state device is dropped even with a remembered serial.
      info(R"({"serialNo":"x","currentDeviceId":"10.0.0.7:5555","type":"device","connectionType":"wifi"})")};
  EXPECT_EQ(serials_and_transports(zx::bridge::merge_discovered_devices(offline, known)),
            (std::vector<std::string>{"S9@10.0.0.7:5555/offline/wifi"}));
}

// devices_json reads the receiver's current list, so a receiver subscribed before send sees the
// sent list; keys follow field order and each unset optional number is written as null.
TEST(DeviceList, JsonKeepsKeyOrderAndWritesUnknownNumbersAsNull) {
  zx::WatchSender<DeviceList> sender{DeviceList{}};
  const auto receiver = sender.subscribe();
  EXPECT_EQ(json::serialize(zx::bridge::devices_json(receiver)), "[]");
  sender.send({device("S1", "S1", "device", "usb")});
  EXPECT_EQ(json::serialize(zx::bridge::devices_json(receiver)),
            R"([{"serial":"S1","transport":"S1","state":"device","model":"","android":"","sdk":null,)"
            R"("width":null,"height":null,"connection":"usb"}])");
}

