// A phone's IPv4 addresses as "ip -4 -o addr show" prints them, and the endpoints on
// which to reach it over the network, best first. All pure.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

struct PhoneAddress {
  std::string iface;
  std::string ip;

  friend bool operator==(const PhoneAddress&, const PhoneAddress&) = default;
};

inline constexpr std::string_view kPhoneAddressCommand = "ip -4 -o addr show";

// In order of first appearance; loopback and repeated addresses left out.
std::vector<PhoneAddress> parse_phone_addresses(std::string_view output);

struct PhoneEndpoint {
  int priority = 0;  // 0 wlan, 1 eth/enx, 2 other
  std::string endpoint;
};

// Moves `cursor` past the addresses that do not qualify and returns the next candidate.
std::optional<PhoneEndpoint> next_phone_endpoint(std::span<const PhoneAddress> addresses, std::size_t& cursor,
                                                 std::uint16_t port);
// The endpoints to try, wlan first, then eth, then the rest, each in address order.
std::vector<std::string> phone_endpoints(std::span<const PhoneAddress> addresses, std::uint16_t port);

boost::json::object phone_address_json(const PhoneAddress& address);

}  // namespace zx::bridge
