/*
 * Builds the JSON record of a phone from its line in the device listing, and decides from its
 * serial and interface list whether the phone is reached over USB, Wi-Fi or a tethered adapter.
 * The address parsers are strict: a serial counts as a network address only when it is an IPv4 or
 * bracketed IPv6 literal with a numeric port. classify_connection compares that address with each
 * interface's "ipv4" text through the same parsers. build_listed_device_info passes an empty
 * interface list, so a fresh record is only ever "usb" or "wifi".
 */
#include "device/device_record.hpp"

#include <boost/asio/ip/address.hpp>

#include <limits>

namespace zx::device {

namespace asio = boost::asio;

namespace {

// Digits only, at least one, no sign; leading zeros allowed, as in a port.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  // An empty field is no number, so "host:" has no port.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after each digit, so the value exceeds max by at most one digit's
    // growth, and with max at most 2^32-1 the product cannot overflow. With max 65535, "65536"
    // fails at its last digit and "00080" gives 80.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  // A zone suffix is refused here; parse_socket_address strips a numeric one before calling, and
  // parse_ip never accepts one.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The address part of "a.b.c.d:port" or "[v6]:port" (an optional numeric scope inside
// the brackets), or nothing when the text is no socket address.
std::optional<asio::ip::address> parse_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Needs "]:" straight after the address, so "[::1]" alone or "[::1]x" is refused; substr
    // yields an empty view rather than throwing when ']' is the last character.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    if (!parse_digits(text.substr(close + 2), std::numeric_limits<std::uint16_t>::max())) return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    // Example: "[fe80::1%3]:5555" keeps "fe80::1" after checking that the scope "3" is all digits;
    // a named scope such as "%wlan0" is refused.
    if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
      if (!parse_digits(inner.substr(percent + 1), std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
      inner = inner.substr(0, percent);
    }
    if (auto v6 = parse_ipv6(inner)) return asio::ip::address(*v6);
    return std::nullopt;
  }
  // The first colon splits host and port, so unbracketed IPv6 text never passes the port or
  // dotted-quad check.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!parse_digits(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max())) return std::nullopt;
  if (auto v4 = parse_dotted_quad(text.substr(0, colon))) return asio::ip::address(asio::ip::address_v4(*v4));
  return std::nullopt;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  if (auto v4 = parse_dotted_quad(text)) return asio::ip::address(asio::ip::address_v4(*v4));
  if (auto v6 = parse_ipv6(text)) return asio::ip::address(*v6);
  return std::nullopt;
}

// Names the phone gives to USB tethering and Ethernet adapters.
bool is_tethering_entry(const boost::json::object& entry) {
  const auto* name = entry.if_contains("name");
  if (!name || !name->is_string()) return false;
  const std::string_view text = name->get_string();
  return text.starts_with("eth") || text.starts_with("usb") || text.starts_with("rndis") || text.starts_with("enx");
}

}  // namespace

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
    const auto value = parse_digits(text.substr(0, digits), 255);
    if (!value) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(*value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string format_dotted_quad(std::uint32_t address) {
  return asio::ip::address_v4(address).to_string();
}

boost::json::object build_listed_device_info(const AdbDeviceEntry& entry, std::optional<boost::json::object> previous,
                                             std::uint64_t index) {
  // A previous record keeps every key, value and the key order; only the state word is replaced in
  // place.
  if (previous) {
    (*previous)["type"] = entry.state;
    return std::move(*previous);
  }
  const auto model = entry.properties.find("model");
  // Without a listed model, the serial stands in as both "name" and "model".
  const std::string& name = model != entry.properties.end() ? model->second : entry.serial;
  const auto transport = entry.properties.find("transport_id");

  boost::json::object info;
  info["serialNo"] = entry.serial;
  info["currentDeviceId"] = entry.serial;
  info["name"] = name;
  info["index"] = index;
  info["type"] = entry.state;
  // No interfaces are known yet, so this gives "usb" for a serial without a colon and "wifi" for
  // any other.
  info["connectionType"] = classify_connection(entry.serial, {});
  info["connectionInterfaces"] = boost::json::array();
  info["identityVerified"] = false;
  // Null when the listing gives no transport id; the key itself is always present.
  info["_adbTransportId"] = transport != entry.properties.end() ? boost::json::value(transport->second) : nullptr;
  info["width"] = nullptr;
  info["height"] = nullptr;
  info["model"] = name;
  return info;
}

std::string_view classify_connection(std::string_view serial, const boost::json::array& interfaces) {
  // Any serial without a colon is taken as USB without looking at the interfaces.
  if (serial.find(':') == std::string_view::npos) return "usb";
  if (const auto address = parse_socket_address(serial)) {
    // The interface that carries the phone's own address decides alone.
    for (const auto& value : interfaces) {
      const auto* entry = value.if_object();
      if (!entry) continue;
      const auto* ipv4 = entry->if_contains("ipv4");
      if (!ipv4 || !ipv4->is_string()) continue;
      if (parse_ip(ipv4->get_string()) != address) continue;
      return is_tethering_entry(*entry) ? "otg" : "wifi";
    }
  }
  for (const auto& value : interfaces) {
    if (const auto* entry = value.if_object(); entry && is_tethering_entry(*entry)) return "otg";
  }
  return "wifi";
}

}  // namespace zx::device
