// The device record: built from one line of the device listing and classified by the
// phone's interfaces (the rest of the input, as JSON). Its keys keep their order, it is
// readable JSON once written, the bridge's view of it names the same phone, and dotted
// quads read and write each other exactly.
#include "bridge/src/device_list.hpp"
#include "bridge/src/protocol.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "device/adb.hpp"
#include "device/device_record.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <cstring>

namespace json = boost::json;

namespace {

// These are the keys in the exact order build_listed_device_info must emit them. The order check
// below walks this array in step with the object's fields.
constexpr std::array<std::string_view, 12> kListedKeys{
    "serialNo", "currentDeviceId",  "name",   "index", "type",  "connectionType", "connectionInterfaces",
    "identityVerified", "_adbTransportId", "width", "height", "model"};

// The three connection kinds accepted both from classify_connection and from the bridge's device
// view.
bool is_connection(std::string_view c) { return c == "usb" || c == "wifi" || c == "otg"; }

// Exercises dotted-quad conversion in both directions on the given text.
void check_quads(std::string_view text) {
  using zx::fuzz::check;
  // Any text that parses must be exactly what format_dotted_quad writes for that address. The
  // parser may thus accept only that one spelling of each address.
  if (auto address = zx::device::parse_dotted_quad(text))
    check(zx::device::format_dotted_quad(*address) == text, "a dotted quad that reads is written the same");
  // The first four input bytes, taken in host byte order, give an arbitrary 32-bit address. This
  // lets every value be tried through format and then parse.
  if (text.size() >= 4) {
    std::uint32_t address;
    std::memcpy(&address, text.data(), sizeof address);
    check(zx::device::parse_dotted_quad(zx::device::format_dotted_quad(address)) == address,
          "every address written as a dotted quad reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string_view text = zx::fuzz::as_text(data, size);
  check_quads(text);

  // The input is laid out as one device listing line, then after the first newline a JSON array of
  // interface objects.
  const auto newline = text.find('\n');
  // The listing reads only valid UTF-8, so every serial and state is.
  const std::string_view line = text.substr(0, newline);
  if (!zx::is_valid_utf8(line)) return 0;
  const auto entry = zx::device::parse_device_line(line);
  if (!entry) return 0;
  json::array interfaces;
  if (newline != std::string_view::npos) {
    // Any remainder that is not a JSON array leaves interfaces empty, so classification still
    // runs, just with no interfaces.
    if (auto read = zx::read_json(text.substr(newline + 1)); read && read->is_array()) interfaces = read->as_array();
  }
  for (const auto& value : interfaces) {
    const auto* object = value.if_object();
    const auto* ipv4 = object ? object->if_contains("ipv4") : nullptr;
    // Each string "ipv4" member also goes through check_quads. Array elements that are not
    // objects, and non-string "ipv4" values, are passed over.
    if (ipv4 && ipv4->is_string()) check_quads(ipv4->get_string());
  }

  const std::string_view connection = zx::device::classify_connection(entry->serial, interfaces);
  check(is_connection(connection), "a connection is usb, wifi or otg");
  // A serial with no ':' must classify as usb whatever the interface array says.
  if (entry->serial.find(':') == std::string::npos) check(connection == "usb", "a serial without ':' is usb");

  const json::object info = zx::device::build_listed_device_info(*entry, std::nullopt, size);
  check(info.size() == kListedKeys.size(), "a listed record has its twelve keys");
  std::size_t i = 0;
  // i advances once per field, so the object's iteration order must equal kListedKeys exactly. The
  // size check just above keeps i inside the array.
  for (const auto& field : info) check(field.key() == kListedKeys[i++], "a listed record keeps its key order");
  check(info.at("serialNo") == json::value(entry->serial), "a listed record carries the serial");
  check(info.at("type") == json::value(entry->state), "a listed record carries the state");
  const std::string written = json::serialize(info);
  const auto again = zx::read_json(written);
  // The record serialized to text must read back equal to the object as built, with the text
  // printed on failure.
  check(again && *again == json::value(info), "a written record reads back equal", written);

  // The previous record has just three keys, one of them "extra" holding the interfaces. An update
  // must therefore keep its own keys rather than rebuild the listed set.
  const json::object previous{{"serialNo", "kept"}, {"type", "old"}, {"extra", interfaces}};
  const json::object updated = zx::device::build_listed_device_info(*entry, previous, 0);
  // Only "type" takes the new state. "serialNo" stays "kept", and the key count stays at three.
  check(updated.at("type") == json::value(entry->state) && updated.at("serialNo") == "kept" &&
            updated.size() == previous.size(),
        "a previous record only takes the new state");

  // device_from_json may decline a record, and only an accepted device is checked further.
  if (const auto device = zx::bridge::device_from_json(info)) {
    check(device->transport == entry->serial && device->serial == entry->serial,
          "the bridge names the phone by its listed serial");
    check(device->state == "device" || device->state == "unauthorized" || device->state == "offline",
          "the bridge's state is one of three");
    check(is_connection(device->connection), "the bridge's connection is usb, wifi or otg");
    // A one-element array carries the device into build_devices_message, whose serialized output
    // must be readable JSON.
    const std::array<zx::bridge::BridgeDevice, 1> devices{*device};
    const std::string message = json::serialize(zx::bridge::build_devices_message(devices));
    check(zx::read_json(message).has_value(), "the devices message is readable JSON", message);
  }
  return 0;
}
