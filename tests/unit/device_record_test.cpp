/*
 * Checks the helpers that build and judge a phone's JSON record: how the link is classified from
 * the serial and the interface list, and the record listed straight from adb output with or
 * without an earlier one. It also covers ordering and numbering by index, and when an earlier
 * record may be reused without probing. Records are compared as serialized text, so key order is
 * part of every expectation.
 */
#include "device/device_record.hpp"
#include "device/devices.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

using zx::device::AdbDeviceEntry;
using zx::device::build_listed_device_info;
using zx::device::classify_connection;

namespace {

// Builds entries in the name and ipv4 shape that classify_connection reads; other shapes come from
// parsed JSON in the malformed-entry test.
boost::json::array interfaces(std::initializer_list<std::pair<const char*, const char*>> entries) {
  boost::json::array out;
  for (const auto& [name, ipv4] : entries) out.push_back(boost::json::object{{"name", name}, {"ipv4", ipv4}});
  return out;
}

}  // namespace

TEST(DeviceRecord, ClassifyConnection) {
  struct Case {
    const char* serial;
    boost::json::array interfaces;
    const char* expected;
  };
  const Case cases[] = {
      {"emulator-5554", interfaces({{"rndis0", "192.168.42.129"}}), "usb"},
      {"R58M123", {}, "usb"},
      {"adb-R58M-abc._adb-tls-connect._tcp", interfaces({{"usb0", "10.0.0.1"}}), "usb"},
      {"192.168.1.20:5555", {}, "wifi"},
      {"192.168.1.20:5555", interfaces({{"wlan0", "192.168.1.20"}}), "wifi"},
      {"192.168.1.20:5555", interfaces({{"rndis0", "192.168.1.20"}}), "otg"},
      // The entry carrying the phone's address decides alone.
      {"192.168.1.20:5555", interfaces({{"wlan0", "192.168.1.20"}, {"rndis0", "192.168.42.129"}}), "wifi"},
      {"192.168.1.20:5555", interfaces({{"wlan0", "10.0.0.5"}, {"usb0", "192.168.42.129"}}), "otg"},
      {"192.168.1.20:5555", interfaces({{"wlan0", "10.0.0.5"}}), "wifi"},
      // A host name with a port is no socket address: any tethering entry decides.
      {"phone.local:5555", interfaces({{"wlan0", "192.168.1.20"}, {"eth1", "10.1.1.1"}}), "otg"},
      {"phone.local:5555", interfaces({{"wlan0", "192.168.1.20"}}), "wifi"},
      {"[fe80::1]:5555", interfaces({{"wlan0", "fe80::1"}, {"usb0", "10.0.0.1"}}), "wifi"},
      {"[fe80::1]:5555", interfaces({{"eth0", "fe80::1"}, {"wlan0", "10.0.0.1"}}), "otg"},
      // An IPv4 entry never matches an IPv6 serial: falls back to the any-entry rule.
      {"[::ffff:10.0.0.1]:5555", interfaces({{"wlan0", "10.0.0.1"}, {"usb0", "2.2.2.2"}}), "otg"},
      // Leading zeros or a port out of range make the serial no socket address.
      {"192.168.001.20:5555", interfaces({{"wlan0", "192.168.1.20"}, {"usb0", "10.0.0.1"}}), "otg"},
      {"192.168.1.20:65536", interfaces({{"wlan0", "192.168.1.20"}, {"usb0", "10.0.0.1"}}), "otg"},
      {"192.168.1.20:05555", interfaces({{"wlan0", "192.168.1.20"}, {"usb0", "10.0.0.1"}}), "wifi"},
      // Names: exact, case-sensitive prefixes.
      {"10.0.0.2:5555", interfaces({{"Eth0", "1.1.1.1"}, {"et", "1.1.1.2"}, {"rndi", "1.1.1.3"}}), "wifi"},
      {"10.0.0.2:5555", interfaces({{"usb0", "1.1.1.1"}}), "otg"},
      {"10.0.0.2:5555", interfaces({{"eth1", "1.1.1.1"}}), "otg"},
      {"10.0.0.2:5555", interfaces({{"enx00e04c680001", "1.1.1.1"}}), "otg"},
      {"10.0.0.2:5555", interfaces({{"rndis0", "1.1.1.1"}}), "otg"},
      {"10.0.0.2:5555", interfaces({{"eth", "1.1.1.1"}}), "otg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_connection(c.serial, c.interfaces), c.expected)
        << c.serial << " " << boost::json::serialize(c.interfaces);
  }
}

TEST(DeviceRecord, ClassifyConnectionSkipsMalformedEntries) {
  // Entries that cannot match the serial's address are passed over, and a match with a
  // missing or non-text name counts as wifi without looking further.
  const auto entries = boost::json::parse(R"([
      "wlan0", 7, {"name": "usb0"}, {"name": "usb0", "ipv4": 10}, {"name": "usb0", "ipv4": "10.0.0.999"},
      {"ipv4": "10.0.0.2"}, {"name": "usb1", "ipv4": "10.0.0.2"}])").as_array();
  EXPECT_EQ(classify_connection("10.0.0.2:5555", entries), "wifi");
  const auto unmatched = boost::json::parse(R"([{"name": 5, "ipv4": "1.1.1.1"}, {"name": "usb0"}])").as_array();
  // Nothing matches here. A name of 5 counts as no prefix, while usb0 without ipv4 still counts
  // for the any-entry rule and gives otg.
  EXPECT_EQ(classify_connection("10.0.0.2:5555", unmatched), "otg");
}

// Without a previous record, serialNo and currentDeviceId take the serial, name and model take the
// model attribute (the serial when it is absent, an empty text as given), and type takes the adb
// state. Interfaces are empty, so an address serial gives wifi and others usb. identityVerified is
// false, _adbTransportId is the transport_id text or null, and width and height are null.
TEST(DeviceRecord, ListedRecord) {
  struct Case {
    AdbDeviceEntry entry;
    std::uint64_t index;
    const char* expected;
  };
  const Case cases[] = {
      {{"10.0.0.2:5555", "device", {{"model", "Pixel_7"}, {"transport_id", "12"}}},
       4,
       R"({"serialNo":"10.0.0.2:5555","currentDeviceId":"10.0.0.2:5555","name":"Pixel_7","index":4,)"
       R"("type":"device","connectionType":"wifi","connectionInterfaces":[],"identityVerified":false,)"
       R"("_adbTransportId":"12","width":null,"height":null,"model":"Pixel_7"})"},
      {{"R58M", "unauthorized", {{"usb", "1-1"}}},
       9,
       R"({"serialNo":"R58M","currentDeviceId":"R58M","name":"R58M","index":9,)"
       R"("type":"unauthorized","connectionType":"usb","connectionInterfaces":[],"identityVerified":false,)"
       R"("_adbTransportId":null,"width":null,"height":null,"model":"R58M"})"},
      {{"R58M", "device", {{"model", ""}, {"transport_id", ""}}},
       1,
       R"({"serialNo":"R58M","currentDeviceId":"R58M","name":"","index":1,)"
       R"("type":"device","connectionType":"usb","connectionInterfaces":[],"identityVerified":false,)"
       R"("_adbTransportId":"","width":null,"height":null,"model":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(build_listed_device_info(c.entry, std::nullopt, c.index)), c.expected);
  }
}

// With a previous record only type changes, to the adb state; index 77, the entry's model and its
// transport_id are ignored. A present type is overwritten in place even when it isn't text, and a
// missing one is appended last, so the other keys keep their order.
TEST(DeviceRecord, ListedRecordKeepsThePreviousOneButItsType) {
  const AdbDeviceEntry entry{"R58M", "offline", {{"model", "Other"}, {"transport_id", "99"}}};
  struct Case {
    const char* previous;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"serialNo":"HW1","currentDeviceId":"R58M","name":"Pixel","index":3,"type":"device",)"
       R"("connectionType":"usb","connectionInterfaces":[],"identityVerified":true,"_adbTransportId":"4",)"
       R"("width":1080,"height":2400,"model":"Pixel","release":"14","sdk":"34"})",
       R"({"serialNo":"HW1","currentDeviceId":"R58M","name":"Pixel","index":3,"type":"offline",)"
       R"("connectionType":"usb","connectionInterfaces":[],"identityVerified":true,"_adbTransportId":"4",)"
       R"("width":1080,"height":2400,"model":"Pixel","release":"14","sdk":"34"})"},
      {R"({"index":"x","name":"n"})", R"({"index":"x","name":"n","type":"offline"})"},
      {R"({"type":7,"index":2})", R"({"type":"offline","index":2})"},
  };
  for (const auto& c : cases) {
    auto previous = boost::json::parse(c.previous).as_object();
    EXPECT_EQ(boost::json::serialize(build_listed_device_info(entry, previous, 77)), c.expected);
  }
}

// sort_by_index is stable and treats a missing, negative or non-integer index as 0: b, d, e and f
// tie at 0 in input order, then c at 1 and a at 2.
TEST(DeviceRecord, IndexesOrderSnapshotsAndNumberNewDevices) {
  auto record = [](const char* json) { return boost::json::parse(json).as_object(); };
  std::vector<boost::json::object> devices = {record(R"({"s":"a","index":2})"), record(R"({"s":"b"})"),
                                              record(R"({"s":"c","index":1})"), record(R"({"s":"d","index":-3})"),
                                              record(R"({"s":"e","index":"1"})"), record(R"({"s":"f","index":0})")};
  zx::device::sort_by_index(devices);
  std::string order;
  for (const auto& d : devices) order += d.at("s").as_string();
  EXPECT_EQ(order, "bdefca") << "missing or invalid indexes count as 0 and keep their order";

  struct Case {
    std::vector<const char*> records;
    std::uint64_t next;
  };
  // next_device_index is one past the largest positive integer index, so a gap is not filled and
  // 1, 2, 5 gives 6. With no such index, as with only 0, text, negatives or fractions, it is 1.
  const Case cases[] = {
      {{}, 1},
      {{R"({"index":1})", R"({"index":2})", R"({"index":5})"}, 6},
      {{R"({"index":-1})", R"({"index":"9"})", R"({"index":1.5})", R"({})"}, 1},
      {{R"({"index":0})"}, 1},
  };
  for (const auto& c : cases) {
    std::map<std::string, boost::json::object> map;
    for (const auto* json : c.records) map.emplace(std::to_string(map.size()), record(json));
    EXPECT_EQ(zx::device::next_device_index(map), c.next);
  }
}

// Reuse needs all of these: adb state device, previous type device, agreeing transport ids,
// identityVerified as the boolean true, and width and height as positive integers. The ids agree
// when both are the same text or neither side has one, whether absent or null. A text id on one
// side only or a numeric id blocks reuse, and so does a size written as 1.0.
TEST(DeviceRecord, ReuseWithoutProbing) {
  const std::string complete =
      R"({"type":"device","_adbTransportId":"7","identityVerified":true,"width":1080,"height":2400})";
  struct Case {
    const char* what;
    AdbDeviceEntry entry;
    std::string previous;
    bool reused;
  };
  const AdbDeviceEntry listed{"R58M", "device", {{"transport_id", "7"}}};
  const AdbDeviceEntry untracked{"R58M", "device", {}};
  const Case cases[] = {
      {"complete", listed, complete, true},
      {"listed offline", {"R58M", "offline", {{"transport_id", "7"}}}, complete, false},
      {"was unauthorized", listed,
       R"({"type":"unauthorized","_adbTransportId":"7","identityVerified":true,"width":1,"height":1})", false},
      {"plugged in again", {"R58M", "device", {{"transport_id", "8"}}}, complete, false},
      {"transport id gone", untracked, complete, false},
      {"no transport id either way", untracked,
       R"({"type":"device","_adbTransportId":null,"identityVerified":true,"width":1,"height":1})", true},
      {"transport id missing before and now", untracked,
       R"({"type":"device","identityVerified":true,"width":1,"height":1})", true},
      {"transport id new", listed, R"({"type":"device","identityVerified":true,"width":1,"height":1})", false},
      {"transport id not text", listed,
       R"({"type":"device","_adbTransportId":7,"identityVerified":true,"width":1,"height":1})", false},
      {"unverified", listed,
       R"({"type":"device","_adbTransportId":"7","identityVerified":false,"width":1,"height":1})", false},
      {"verified not boolean", listed,
       R"({"type":"device","_adbTransportId":"7","identityVerified":"true","width":1,"height":1})", false},
      {"no size", listed,
       R"({"type":"device","_adbTransportId":"7","identityVerified":true,"width":null,"height":null})", false},
      {"zero width", listed,
       R"({"type":"device","_adbTransportId":"7","identityVerified":true,"width":0,"height":1})", false},
      {"fractional height", listed,
       R"({"type":"device","_adbTransportId":"7","identityVerified":true,"width":1,"height":1.0})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::device::can_reuse_device_info(c.entry, boost::json::parse(c.previous).as_object()), c.reused)
        << c.what;
  }
}
