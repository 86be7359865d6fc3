/*
 * Parses a phone's "ip -4 -o addr show" output into interface and address pairs, then ranks them
 * into the endpoints to try for network adb. parse_phone_addresses keeps the first occurrence of
 * each non-loopback IPv4 address. next_phone_endpoint walks that list with a cursor the caller
 * owns, skips unreachable interfaces and non-LAN endpoints, and gives each candidate a priority.
 * phone_endpoints drains the cursor and stable-sorts the candidates by priority.
 */
#include "bridge/src/otg/phone_addresses.hpp"

#include "bridge/src/otg/addresses.hpp"
#include "common/text.hpp"
#include "device/device_record.hpp"

#include <algorithm>

namespace zx::bridge {

namespace {

// Mobile data, tethering and virtual interfaces: the computer cannot reach the phone there.
constexpr std::string_view kSkippedPrefixes[] = {"usb", "rmnet", "rndis", "ccmni", "dummy", "tun", "p2p", "ap", "swlan"};

}  // namespace

std::vector<PhoneAddress> parse_phone_addresses(std::string_view output) {
  std::vector<PhoneAddress> out;
  for (std::string_view line : split_lines(output)) {
    const auto words = split_ws(line);
    const auto inet = std::ranges::find(words, std::string_view("inet"));
    if (words.size() < 2 || inet == words.end() || inet + 1 == words.end()) continue;
    std::string_view iface = words[1];
    while (iface.ends_with(':')) iface.remove_suffix(1);
    iface = iface.substr(0, iface.find('@'));
    if (iface.empty()) continue;
    std::string_view ip = inet[1];
    ip = ip.substr(0, ip.find('/'));
    const auto address = device::parse_dotted_quad(ip);
    // Addresses whose high byte is 127 are loopback and are dropped, as is any text that is not a
    // dotted quad.
    if (!address || (*address >> 24) == 127) continue;
    // When the same IP appears on a second interface, the interface seen first is kept.
    if (std::ranges::any_of(out, [&](const PhoneAddress& seen) { return seen.ip == ip; })) continue;
    out.push_back(PhoneAddress{std::string(iface), std::string(ip)});
  }
  return out;
}

std::optional<PhoneEndpoint> next_phone_endpoint(std::span<const PhoneAddress> addresses, std::size_t& cursor,
                                                 std::uint16_t port) {
  while (cursor < addresses.size()) {
    // The cursor advances before the checks, so skipped addresses are consumed too and the next
    // call resumes after them.
    const PhoneAddress& address = addresses[cursor++];
    std::string endpoint = address.ip + ":" + std::to_string(port);
    const std::string_view iface = address.iface;
    int priority = 2;
    if (iface.starts_with("wlan")) {
      priority = 0;
    } else if (iface.starts_with("eth") || iface.starts_with("enx")) {
      priority = 1;
    } else if (std::ranges::any_of(kSkippedPrefixes, [&](std::string_view p) { return iface.starts_with(p); })) {
      continue;
    }
    // Also drops endpoints that is_non_lan_endpoint rejects, whatever their interface.
    if (is_non_lan_endpoint(endpoint)) continue;
    return PhoneEndpoint{priority, std::move(endpoint)};
  }
  return std::nullopt;
}

std::vector<std::string> phone_endpoints(std::span<const PhoneAddress> addresses, std::uint16_t port) {
  std::vector<PhoneEndpoint> candidates;
  std::size_t cursor = 0;
  while (auto next = next_phone_endpoint(addresses, cursor, port)) candidates.push_back(std::move(*next));
  std::ranges::stable_sort(candidates, {}, &PhoneEndpoint::priority);
  std::vector<std::string> out;
  for (auto& candidate : candidates) out.push_back(std::move(candidate.endpoint));
  return out;
}

boost::json::object phone_address_json(const PhoneAddress& address) {
  boost::json::object out;
  out["iface"] = address.iface;
  out["ip"] = address.ip;
  return out;
}

}  // namespace zx::bridge
