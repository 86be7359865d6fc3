// Which addresses count as part of the local network, and the checks that keep the
// network-phone commands on it: scan ranges, their expansion into addresses, tcpip
// requests and the order in which endpoints are listed. All pure.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

// One LAN scan range: the first three numbers of an IPv4 address and the last one's span.
struct IpRange {
  std::string host;  // e.g. "192.168.1"
  std::uint8_t start = 0;
  std::uint8_t end = 0;
  std::uint16_t port = 0;

  friend bool operator==(const IpRange&, const IpRange&) = default;
};

inline constexpr std::size_t kMaxScanRanges = 256;
inline constexpr std::size_t kMaxScanAddresses = 4096;
inline constexpr std::size_t kMaxTcpipTransports = 200;

inline constexpr std::string_view kHostText = "Nhập đủ ba số đầu của IP (vd. 192.168.1)";
inline constexpr std::string_view kPortText = "Cổng phải từ 1 đến 65535";
inline constexpr std::string_view kRangeOrderText = "IP bắt đầu không được lớn hơn IP kết thúc";
inline constexpr std::string_view kLanOnlyText =
    "Chỉ quét được dải IP mạng nội bộ (192.168.x.x, 10.x.x.x, 172.16–31.x.x)";
inline constexpr std::string_view kTransportText = "Mã máy không hợp lệ";
inline constexpr std::string_view kDuplicateTransportText = "Danh sách máy bị trùng";
std::string scan_range_count_text();     // "Chọn từ 1 đến 256 dải IP"
std::string scan_size_text();            // "Mỗi lần quét tối đa 4096 địa chỉ"
std::string tcpip_count_text();          // "Chọn từ 1 đến 200 máy đang cắm USB"

// True only for "host:port" (a 16-bit decimal port after the last colon, one leading
// '+' allowed) whose host lies outside the local network: an IPv4 address outside the
// private, loopback, shared and link-local blocks; an IPv6 address (brackets and zone
// removed) other than ::1 outside fc00::/7 and fe80::/10; or a name that is not
// "localhost", does not end in ".local" and does not hold "._adb" (ASCII case ignored).
bool is_non_lan_endpoint(std::string_view text);

// Reads one dot-separated piece of a range host: 1 to 3 ASCII digits, 0..255.
std::optional<std::uint8_t> next_ip_octet(std::string_view piece);
// The three numbers of the range's host, or the range's refusal text.
std::expected<std::array<std::uint8_t, 3>, std::string> check_ip_range(const IpRange& range);
// The host written back from its three numbers, "192.168.1".
std::string canonical_range_host(const std::array<std::uint8_t, 3>& octets);
// The addresses to probe, unique, in range order; or the first refusal text.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> expand_scan_ranges(
    const std::vector<IpRange>& ranges);

// Each transport's form, then its uniqueness; the first failing one decides.
std::expected<void, std::string> check_transport_list(const std::vector<std::string>& transports);
std::expected<std::vector<std::string>, std::string> check_tcpip_request(const std::vector<std::string>& transports,
                                                                         std::uint16_t port);

// "a.b.c.d:port", strict dotted quad and a decimal 16-bit port.
std::optional<boost::asio::ip::tcp::endpoint> parse_ipv4_endpoint(std::string_view text);
// An IPv4 endpoint as above, or "[v6]:port".
std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);
// "a.b.c.d:port" for an IPv4 endpoint.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
// A LAN IPv4 endpoint with a port other than 0: what may be remembered.
bool is_rememberable_endpoint(std::string_view text);

// Strict less-than: IPv4 before IPv6, then by address, then by port; an unparsable text
// sorts as 0.0.0.0:0.
bool compare_endpoints_by_address(std::string_view a, std::string_view b);

// One range from JSON: an object with "host" (string), "start", "end" (0..255) and
// "port" (0..65535), other keys ignored; or an array of these four values. The texts are
// the JSON reader's ("missing field `port`", "invalid value: ...").
std::expected<IpRange, std::string> ip_range_from_json(const boost::json::value& value);
std::expected<std::vector<IpRange>, std::string> ip_ranges_from_json(const boost::json::value& value);
boost::json::object ip_range_json(const IpRange& range);

}  // namespace zx::bridge
