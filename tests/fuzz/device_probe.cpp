// The readers of a phone's answers while probing (getprop, wm size, ip addresses), fed
// the same decoded text the probe gives them. What they read, printed back the way the
// phone prints it, reads the same; screen sides and addresses stay in their bounds.
#include "common/text.hpp"
#include "device/device_probe.hpp"
#include "device/device_record.hpp"
#include "tests/fuzz/check.hpp"

#include <string>

namespace {

std::string getprop_line(const std::string& key, const std::string& value) { return "[" + key + "]: [" + value + "]"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string text = zx::utf8_lossy(zx::fuzz::as_text(data, size));
  check(zx::is_valid_utf8(text) && zx::utf8_lossy(text) == text, "decoded text is valid UTF-8 and stays as it is");

  const auto properties = zx::device::parse_getprop(text);
  std::string printed;
  for (const auto& [key, value] : properties) {
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
          "a property is read from one line");
    const auto line = zx::device::parse_getprop_line(getprop_line(key, value));
    check(line && line->first == key && line->second == value, "a property line printed back reads the same", key);
    printed += getprop_line(key, value) + "\n";
  }
  check(zx::device::parse_getprop(printed) == properties, "the properties printed back read the same");

  if (const auto screen = zx::device::parse_wm_size(text)) {
    const auto [width, height] = *screen;
    check(width >= 1 && width <= 16384 && height >= 1 && height <= 16384, "screen sides are 1 to 16384");
    const std::string line = "Physical size: " + std::to_string(width) + "x" + std::to_string(height) + "\n";
    check(zx::device::parse_wm_size(line) == screen, "a screen size printed back reads the same");
    check(zx::device::parse_wm_size(text + "\nOverride size: 1x1") == std::pair<std::uint32_t, std::uint32_t>{1, 1},
          "an override printed last wins");
  }

  const auto interfaces = zx::device::parse_inet_interfaces(text);
  std::string listing;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& [name, ipv4] = interfaces[i];
    check(!name.empty(), "an interface has a name");
    const auto address = zx::device::parse_dotted_quad(ipv4);
    check(address && (*address >> 24) != 127 && *address != 0, "an address is a routable dotted quad", ipv4);
    if (i > 0) check(interfaces[i - 1].name <= name, "interfaces are ordered by name");
    listing += "7: " + name + " inet " + ipv4 + "/24 brd 1.2.3.255 scope global " + name + "\n";
  }
  // Names with blanks cannot be printed back on one line; only ASCII names are compared.
  const bool plain_names = std::ranges::all_of(interfaces, [](const auto& found) {
    return std::ranges::all_of(found.name, [](char c) { return c > ' ' && c < 0x7F && c != '@'; });
  });
  if (plain_names) check(zx::device::parse_inet_interfaces(listing) == interfaces, "interfaces printed back read the same");
  return 0;
}
