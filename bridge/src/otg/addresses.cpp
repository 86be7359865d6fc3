/*
 * Decides which host:port texts stay on the local network, and turns scan ranges, transport lists
 * and stored JSON into checked values or user-facing refusal texts. The small parsers in the
 * anonymous namespace feed the public checks. is_non_lan_endpoint tries a dotted quad, then an
 * IPv6 literal, then treats the rest as a name. check_ip_range validates one range, and
 * expand_scan_ranges builds the probe list from checked ranges. Nothing here holds state.
 */
#include "bridge/src/otg/addresses.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "device/device_record.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <unordered_set>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// Digits only, after one optional '+'; leading zeros allowed; at most 65535.
bool is_port_text(std::string_view text) {
  // The loop stops once the value passes 65535, so a long run of digits cannot overflow. "+080"
  // gives 80 and passes, "65536" fails on its last digit, and an empty port or a lone '+' fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Decimal digits only, 1 to 5 of them, at most 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  // Unlike is_port_text, no '+' is taken. The five-character cap keeps the value at most 99999,
  // inside 32 bits, so the range check can wait until the end: "00080" gives 80 and "65536" is
  // refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool in_v4_range(std::uint32_t address, std::uint32_t network, int prefix) {
  // A prefix of 0 is special-cased because shifting a 32-bit value by 32 is undefined; prefix 12,
  // for example, gives mask 0xFFF00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool is_lan_v4(std::uint32_t a) {
  // Any one of six fixed network/prefix pairs marks the address as local.
  return in_v4_range(a, 0x0A000000, 8) || in_v4_range(a, 0x7F000000, 8) || in_v4_range(a, 0xAC100000, 12) ||
         in_v4_range(a, 0xC0A80000, 16) || in_v4_range(a, 0x64400000, 10) || in_v4_range(a, 0xA9FE0000, 16);
}

bool is_lan_v6(const asio::ip::address_v6& address) {
  if (address.is_loopback()) return true;
  const auto bytes = address.to_bytes();
  if ((bytes[0] & 0xFE) == 0xFC) return true;                       // fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A to Z are lowered and other bytes, UTF-8 included, pass through, so the result does not
  // depend on the C locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  // Requiring a colon keeps dotted quads and names away from the IPv6 parser. A zone '%' is
  // refused here, so callers that accept zones strip them first.
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_transport_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-' || c == '[' || c == ']';
}

std::expected<std::uint8_t, std::string> json_to_u8(const json::value& value) {
  // A negative or too-large integer falls to the last line and gets the invalid-value text. Any
  // other kind, such as a double or a string, gets the invalid-type text.
  if (const auto* i = value.if_int64()) {
    if (*i >= 0 && *i <= 255) return static_cast<std::uint8_t>(*i);
  } else if (const auto* u = value.if_uint64()) {
    if (*u <= 255) return static_cast<std::uint8_t>(*u);
  } else {
    return std::unexpected(json_invalid_type(value, "u8"));
  }
  return std::unexpected("invalid value: " + json_kind_text(value) + ", expected u8");
}

}  // namespace

std::string scan_range_count_text() { return "Chọn từ 1 đến " + std::to_string(kMaxScanRanges) + " dải IP"; }
std::string scan_size_text() { return "Mỗi lần quét tối đa " + std::to_string(kMaxScanAddresses) + " địa chỉ"; }
std::string tcpip_count_text() {
  return "Chọn từ 1 đến " + std::to_string(kMaxTcpipTransports) + " máy đang cắm USB";
}

bool is_non_lan_endpoint(std::string_view text) {
  // The last colon splits host from port, so bracketed and bare IPv6 both work.
  // "[fe80::1%eth0]:5555" leaves fe80::1 once brackets and zone are cut, which is link-local, so
  // the answer is false. A text without a valid port is never reported as non-local.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port_text(text.substr(colon + 1))) return false;
  std::string_view host = text.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (const auto percent = host.find('%'); percent != std::string_view::npos) host = host.substr(0, percent);

  // Tried as IPv4, then IPv6, then as a name: "Phone.LOCAL" lowers to "phone.local" and counts as
  // local, while "example.com" does not.
  if (const auto v4 = device::parse_dotted_quad(host)) return !is_lan_v4(*v4);
  if (const auto v6 = parse_v6(host)) return !is_lan_v6(*v6);
  const std::string name = ascii_lower(host);
  return name != "localhost" && !name.ends_with(".local") && name.find("._adb") == std::string::npos;
}

std::optional<std::uint8_t> next_ip_octet(std::string_view piece) {
  // With at most three characters, "007" reads as 7 and no overflow is possible. An empty piece,
  // as left by a trailing dot, is refused.
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::expected<std::array<std::uint8_t, 3>, std::string> check_ip_range(const IpRange& range) {
  std::array<std::uint8_t, 3> octets{};
  std::string_view rest = trim_ws(range.host);
  std::size_t count = 0;
  for (;;) {
    const auto dot = rest.find('.');
    const auto octet = next_ip_octet(rest.substr(0, dot));
    if (!octet || count == 3) return std::unexpected(std::string(kHostText));
    octets[count++] = *octet;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return std::unexpected(std::string(kHostText));
  // Checks run in order: host, port, start against end, then the LAN test. The first that fails
  // decides the text.
  if (range.port == 0) return std::unexpected(std::string(kPortText));
  if (range.start > range.end) return std::unexpected(std::string(kRangeOrderText));
  // The last number is fixed at 1, so only the three given numbers decide whether the range is
  // local.
  const std::string probe = canonical_range_host(octets) + ".1:" + std::to_string(range.port);
  if (is_non_lan_endpoint(probe)) return std::unexpected(std::string(kLanOnlyText));
  return octets;
}

std::string canonical_range_host(const std::array<std::uint8_t, 3>& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]);
}

std::expected<std::vector<tcp::endpoint>, std::string> expand_scan_ranges(const std::vector<IpRange>& ranges) {
  if (ranges.empty() || ranges.size() > kMaxScanRanges) return std::unexpected(scan_range_count_text());
  std::vector<tcp::endpoint> out;
  std::unordered_set<std::uint64_t> seen;
  for (const IpRange& range : ranges) {
    auto octets = check_ip_range(range);
    if (!octets) return std::unexpected(std::move(octets.error()));
    // The three numbers fill the top 24 bits; for 192.168.1 and a last value of 20, the address is
    // base | 20.
    const std::uint32_t base = (std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) |
                               (std::uint32_t{(*octets)[2]} << 8);
    // last is unsigned rather than 8-bit, so an end of 255 stops the loop instead of wrapping to 0
    // forever.
    for (unsigned last = range.start; last <= range.end; ++last) {
      const std::uint32_t address = base | last;
      // Address and port pack into one 48-bit key, so the same address on another port is new.
      // Repeats are skipped before the size check and do not use up the limit.
      if (!seen.insert((std::uint64_t{address} << 16) | range.port).second) continue;
      // Going past the limit refuses the whole request rather than cutting the list: seventeen
      // full 0..255 ranges make 4352 addresses and fail. A bad range after good ones also fails
      // the call.
      if (out.size() == kMaxScanAddresses) return std::unexpected(scan_size_text());
      out.emplace_back(asio::ip::address_v4(address), range.port);
    }
  }
  return out;
}

std::expected<void, std::string> check_transport_list(const std::vector<std::string>& transports) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& transport : transports) {
    // An element's form is checked before its uniqueness, so a malformed repeat reports the form
    // text.
    if (transport.empty() || transport.size() > 256 || !std::ranges::all_of(transport, is_transport_char))
      return std::unexpected(std::string(kTransportText));
    if (!seen.insert(transport).second) return std::unexpected(std::string(kDuplicateTransportText));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> check_tcpip_request(const std::vector<std::string>& transports,
                                                                         std::uint16_t port) {
  if (port == 0) return std::unexpected(std::string(kPortText));
  if (transports.empty() || transports.size() > kMaxTcpipTransports) return std::unexpected(tcpip_count_text());
  if (auto checked = check_transport_list(transports); !checked) return std::unexpected(std::move(checked.error()));
  return transports;
}

std::optional<tcp::endpoint> parse_ipv4_endpoint(std::string_view text) {
  // The first colon splits the text, so any further colon lands in the port and fails the digit
  // check; IPv6 never parses here.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = device::parse_dotted_quad(text.substr(0, colon));
  const auto port = parse_port_digits(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(*address), *port);
}

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  if (!text.starts_with('[')) return parse_ipv4_endpoint(text);
  const auto close = text.find(']');
  // A substr starting at the end gives an empty view, so "[::1]" with no port is refused, while
  // "[::1]:5555" reads 5555 after the colon.
  if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
  const auto port = parse_port_digits(text.substr(close + 2));
  const auto address = parse_v6(text.substr(1, close - 1));
  if (!address || !port) return std::nullopt;
  return tcp::endpoint(*address, *port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool is_rememberable_endpoint(std::string_view text) {
  // Only IPv4 passes, since brackets are refused. The parser accepts port 0, so port 0 is refused
  // here.
  const auto endpoint = parse_ipv4_endpoint(text);
  return endpoint && endpoint->port() != 0 && !is_non_lan_endpoint(text);
}

bool compare_endpoints_by_address(std::string_view a, std::string_view b) {
  const auto key = [](std::string_view text) {
    const tcp::endpoint endpoint = parse_endpoint(text).value_or(tcp::endpoint(asio::ip::address_v4(), 0));
    const auto& address = endpoint.address();
    std::array<unsigned char, 16> bytes{};
    if (address.is_v4()) {
      const auto v4 = address.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
      bytes = address.to_v6().to_bytes();
    }
    return std::tuple(address.is_v6(), bytes, endpoint.port());
  };
  return key(a) < key(b);
}

std::expected<IpRange, std::string> ip_range_from_json(const json::value& value) {
  IpRange range;
  if (const auto* array = value.if_array()) {
    // The array form is positional (host, start, end, port); the first bad element decides the
    // error.
    if (array->size() != 4) return std::unexpected("invalid length " + std::to_string(array->size()) +
                                                   ", expected struct IpRange with 4 elements");
    auto host = json_to_string((*array)[0]);
    if (!host) return std::unexpected(std::move(host.error()));
    auto start = json_to_u8((*array)[1]);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = json_to_u8((*array)[2]);
    if (!end) return std::unexpected(std::move(end.error()));
    auto port = json_to_u16((*array)[3]);
    if (!port) return std::unexpected(std::move(port.error()));
    return IpRange{std::move(*host), *start, *end, *port};
  }
  const auto* object = value.if_object();
  if (!object) return std::unexpected(json_invalid_type(value, "struct IpRange"));
  // Presence of all four keys is checked before any value is read, so a missing key is reported
  // even when another value is also wrong.
  for (std::string_view key : {"host", "start", "end", "port"}) {
    if (!object->contains(key)) return std::unexpected(json_missing_field(key));
  }
  if (auto read = json_read_field(*object, "host", range.host, json_to_string); !read)
    return std::unexpected(std::move(read.error()));
  if (auto read = json_read_field(*object, "start", range.start, json_to_u8); !read)
    return std::unexpected(std::move(read.error()));
  if (auto read = json_read_field(*object, "end", range.end, json_to_u8); !read)
    return std::unexpected(std::move(read.error()));
  if (auto read = json_read_field(*object, "port", range.port, json_to_u16); !read)
    return std::unexpected(std::move(read.error()));
  return range;
}

std::expected<std::vector<IpRange>, std::string> ip_ranges_from_json(const json::value& value) {
  const auto* array = value.if_array();
  if (!array) return std::unexpected(json_invalid_type(value, "a sequence"));
  std::vector<IpRange> ranges;
  ranges.reserve(array->size());
  for (const auto& element : *array) {
    auto range = ip_range_from_json(element);
    if (!range) return std::unexpected(std::move(range.error()));
    ranges.push_back(std::move(*range));
  }
  return ranges;
}

json::object ip_range_json(const IpRange& range) {
  // The keys are the ones ip_range_from_json reads, so the object reads back into an equal range.
  json::object out;
  out["host"] = range.host;
  out["start"] = range.start;
  out["end"] = range.end;
  out["port"] = range.port;
  return out;
}

}  // namespace zx::bridge
