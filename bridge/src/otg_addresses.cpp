/*
 * Decides whether a "host:port" text points outside the local network. The port must be a decimal
 * 16-bit number; the host is tried as dotted IPv4, then as IPv6, and otherwise judged as a name.
 */
#include "bridge/src/otg_addresses.hpp"

#include "device/device_record.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zx::bridge {

namespace {

// Allowing at most five digits keeps the sum inside 32 bits: "65535" passes, while "65536" and
// "070000" fail.
bool is_u16(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

bool in_v4_range(std::uint32_t address, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 12 gives
  // ~0 << 20 = 0xFFF00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool is_lan_v4(std::uint32_t a) {
  return in_v4_range(a, 0x0A000000, 8) || in_v4_range(a, 0x7F000000, 8) || in_v4_range(a, 0xAC100000, 12) ||
         in_v4_range(a, 0xC0A80000, 16) || in_v4_range(a, 0x64400000, 10) || in_v4_range(a, 0xA9FE0000, 16);
}

bool is_lan_v6(const boost::asio::ip::address_v6& address) {
  if (address.is_loopback()) return true;
  const auto bytes = address.to_bytes();
  if ((bytes[0] & 0xFE) == 0xFC) return true;                         // fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;    // fe80::/10
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

bool is_non_lan_endpoint(std::string_view text) {
  // The port follows the last colon, so "[fe80::1]:5555" splits into host "[fe80::1]" and port
  // 5555. A text with no colon or a bad port is not counted as non-LAN.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_u16(text.substr(colon + 1))) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (const auto v4 = device::parse_dotted_quad(host)) return !is_lan_v4(*v4);
  // A zoned address (one holding '%') is not parsed here and falls through to the name rules.
  if (host.find(':') != std::string_view::npos && host.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (!ec) return !is_lan_v6(v6);
  }
  const std::string name = ascii_lower(host);
  return name != "localhost" && !name.ends_with(".local") && name.find("._adb") == std::string::npos;
}

}  // namespace zx::bridge
