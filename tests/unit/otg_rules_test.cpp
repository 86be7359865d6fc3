// Network phones, the pure parts: the address rules and request checks, the phone's
// address listing, the wording of adb's connect and tcpip answers, the file form of the
// saved lists and the status records.
#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/otg/connect.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/net_status.hpp"
#include "bridge/src/otg/phone_addresses.hpp"
#include "bridge/src/otg/tcpip.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = boost::json;
using namespace zx::bridge;

namespace {

// Tests the network-phone rules that do no I/O: address checks, range expansion, request checks,
// parsing of adb and phone output, error wording and the JSON forms. Most tests are tables of
// input against exact output, and the texts compared are the user-facing messages themselves.
// Several tests also show the order in which checks run, because an input that breaks two rules
// reveals which rule fires first. `addresses_text` joins expanded endpoints with single spaces
// through `endpoint_text`, so an expansion's order can be compared as one string.
std::string addresses_text(const std::vector<boost::asio::ip::tcp::endpoint>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : " ") + endpoint_text(e);
  return out;
}

// Only hosts outside the local network count: private, shared, link-local and loopback
// addresses, local names and adb's own service names are the LAN.
TEST(OtgAddresses, LanTestOfEndpoints) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20:5555", false}, {"100.64.3.4:5555", false}, {"169.254.9.9:5555", false},
      {"[fe80::1%eth0]:5555", false}, {"[::1]:5555", false}, {"LOCALHOST:5555", false}, {"phone.local:5555", false},
      {"adb-X._adb-tls-connect._tcp:5555", false}, {"8.8.8.8:5555", true}, {"100.128.0.1:5555", true},
      {"172.32.0.1:5555", true}, {"[2001:db8::1]:5555", true}, {"example:5555", true}, {":5555", true},
      {"8.8.8.8:+5555", true}, {"192.168.001.5:5555", true}, {"8.8.8.8:0005555", true}, {"8.8.8.8", false},
      {"8.8.8.8:", false}, {"8.8.8.8:70000", false}, {"8.8.8.8:+", false}, {"8.8.8.8:-1", false}, {"[::]:5555", true},
      {"[::ffff:10.0.0.1]:5555", true}, {"10.1.2.3:5555", false}, {"127.0.0.2:40000", false},
      {"172.16.0.1:5555", false}, {"172.31.255.255:5555", false}, {"192.169.0.1:5555", true},
      {"100.64.0.1:5555", false}, {"100.127.255.255:5555", false}, {"169.254.3.4:5555", false},
      {"[fd12::5]:5555", false}, {"[fc00::1]:5555", false}, {"[fe80::1]:5555", false}, {"[febf::1]:5555", false},
      {"[fec0::1]:5555", true}, {"2001:db8::1:5555", true}, {"localhost:5555", false}, {"LocalHost:5555", false},
      {"Phone.LOCAL:5555", false}, {"adb-R5C._adb-tls-connect._tcp:5555", false},
      {"adb-R5C._ADB-tls-connect._tcp:5555", false}, {"phone.example.com:5555", true}, {"8.8.8.8:65535", true},
      {"8.8.8.8:65536", false}, {"8.8.8.8:55a", false}, {"R5CT1234", false}, {"adb-R5C._adb-tls-connect._tcp", false},
  };
  // Streams the endpoint into the failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_non_lan_endpoint(text), expected) << text;
}

TEST(OtgAddresses, RangeChecksInTheirOrder) {
  struct Case {
    IpRange range;
    std::string expected;  // the canonical host, or the refusal
  };
  // The host is trimmed, including non-breaking spaces and tabs, and an octet of up to three
  // digits loses its leading zeros ("001" becomes "1"). Four digits, a plus sign or an inner space
  // is refused. {9, 2, 0} returns the port text rather than the order text, which shows that the
  // checks run in this order: host, port, start ≤ end, then LAN only.
  const Case cases[] = {
      {{" 192.168.1 ", 1, 2, 5555}, "192.168.1"},
      {{"192.168.001", 1, 2, 5555}, "192.168.1"},
      {{"127.0.0", 1, 2, 5555}, "127.0.0"},
      {{"\u00a010.0.0\t", 0, 255, 1}, "10.0.0"},
      {{"192.168", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.1.0", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.1.", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.256", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.+1", 1, 2, 5555}, std::string(kHostText)},
      {{"192. 168.1", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.0001", 1, 2, 5555}, std::string(kHostText)},
      {{"192.168.1", 9, 2, 0}, std::string(kPortText)},
      {{"192.168.1", 9, 2, 5555}, std::string(kRangeOrderText)},
      {{"8.8.8", 1, 2, 5555}, std::string(kLanOnlyText)},
      {{"100.64.0", 1, 2, 5555}, "100.64.0"},
      {{"169.254.1", 1, 1, 5555}, "169.254.1"},
  };
  for (const auto& c : cases) {
    auto checked = check_ip_range(c.range);
    EXPECT_EQ(checked ? canonical_range_host(*checked) : checked.error(), c.expected) << c.range.host;
  }
}

TEST(OtgAddresses, ExpansionKeepsFirstOccurrencesAndItsLimits) {
  // 1..254 gives 254 endpoints, in ascending order.
  auto one = expand_scan_ranges({{"192.168.1", 1, 254, 5555}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 254u);
  EXPECT_EQ(endpoint_text(one->front()), "192.168.1.1:5555");
  EXPECT_EQ(endpoint_text(one->back()), "192.168.1.254:5555");
  // With the same port, duplicates are dropped: 1–10 and 5–20 give 20 distinct endpoints. With a
  // different port nothing overlaps, so the count is 10 + 16 = 26.
  EXPECT_EQ(expand_scan_ranges({{"10.0.0", 1, 10, 5555}, {"10.0.0", 5, 20, 5555}})->size(), 20u);
  EXPECT_EQ(expand_scan_ranges({{"10.0.0", 1, 10, 5555}, {"10.0.0", 5, 20, 5556}})->size(), 26u);
  // Each endpoint keeps the place of its first occurrence: 7 is listed first, and the second range
  // only adds 6 and 8.
  EXPECT_EQ(addresses_text(*expand_scan_ranges({{"10.0.0", 7, 7, 5555}, {"10.0.0", 6, 8, 5555}})),
            "10.0.0.7:5555 10.0.0.6:5555 10.0.0.8:5555");
  std::vector<IpRange> full;
  // 17 full ranges of 256 make 4352 endpoints, which is over the 4096 limit. Dropping one leaves
  // exactly 4096, which is allowed.
  for (int i = 0; i < 17; ++i) full.push_back({"10.0." + std::to_string(i), 0, 255, 5555});
  EXPECT_EQ(expand_scan_ranges(full).error(), "Mỗi lần quét tối đa 4096 địa chỉ");
  full.pop_back();
  EXPECT_EQ(expand_scan_ranges(full)->size(), 4096u);
  EXPECT_EQ(expand_scan_ranges({}).error(), "Chọn từ 1 đến 256 dải IP");
  EXPECT_EQ(expand_scan_ranges(std::vector<IpRange>(257, {"10.0.0", 1, 1, 5555})).error(), "Chọn từ 1 đến 256 dải IP");
  // A single non-LAN range fails the whole expansion.
  EXPECT_EQ(expand_scan_ranges({{"10.0.0", 1, 1, 5555}, {"8.8.8", 1, 1, 5555}}).error(), kLanOnlyText);
}

TEST(OtgAddresses, TcpipRequestChecksInTheirOrder) {
  const std::vector<std::string> many(201, "x");
  std::vector<std::string> distinct;
  for (int i = 0; i < 201; ++i) distinct.push_back("p" + std::to_string(i));
  struct Case {
    std::vector<std::string> transports;
    std::uint16_t port;
    std::string expected;
  };
  // The port is checked first (an empty list with port 0 gives the port text), then the count of
  // 1..200, then each name in turn. Names may contain ':', '[', ']', '.' and '-', and matching is
  // case-sensitive, so "A" and "a" are both allowed. A space, '!', an empty name or 257 characters
  // is refused. In the last case the duplicate "x" is reported before "bad one" is reached.
  const Case cases[] = {
      {{}, 0, std::string(kPortText)},
      {{}, 5555, "Chọn từ 1 đến 200 máy đang cắm USB"},
      {distinct, 5555, "Chọn từ 1 đến 200 máy đang cắm USB"},
      {{"emulator-5554", "192.168.1.5:5555", "[fe80::1]:5"}, 5555, ""},
      {{"A", "a"}, 5555, ""},
      {{"R58 M"}, 5555, std::string(kTransportText)},
      {{"R58!"}, 5555, std::string(kTransportText)},
      {{""}, 5555, std::string(kTransportText)},
      {{std::string(257, 'a')}, 5555, std::string(kTransportText)},
      {{"x", "x", "bad one"}, 5555, std::string(kDuplicateTransportText)},
  };
  for (const auto& c : cases) {
    auto checked = check_tcpip_request(c.transports, c.port);
    EXPECT_EQ(checked ? "" : checked.error(), c.expected);
    if (checked) {
      // On success the list comes back unchanged and in its order.
      EXPECT_EQ(*checked, c.transports);
    }
  }
}

TEST(OtgAddresses, EndpointOrder) {
  std::vector<std::string> list = {"[::1]:5555", "192.168.1.5:5556", "10.0.0.10:5555", "junk",
                                   "192.168.1.5:5555", "10.0.0.2:5555", "[fe80::1]:5555"};
  // An unparsable entry sorts first. IPv4 is compared as numbers (.2 before .10) and the port
  // breaks ties. IPv6 comes after IPv4.
  std::ranges::stable_sort(list, compare_endpoints_by_address);
  EXPECT_EQ(list, (std::vector<std::string>{"junk", "10.0.0.2:5555", "10.0.0.10:5555", "192.168.1.5:5555",
                                            "192.168.1.5:5556", "[::1]:5555", "[fe80::1]:5555"}));
}

TEST(OtgAddresses, RangesFromJsonWithTheReadersTexts) {
  // Ranges are read from objects or from four-item arrays, and unknown keys are ignored. Each
  // failure gives the reader's text naming the field, the value or the type that did not fit.
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"host":"192.168.1","start":1,"end":9,"port":5555,"x":1}])", "192.168.1/1/9/5555"},
      {R"([["10.0.0",1,2,5555]])", "10.0.0/1/2/5555"},
      {R"([{"host":"192.168.1","start":1,"end":9}])", "missing field `port`"},
      {R"([{"host":"192.168.1","start":300,"end":9,"port":1}])", "invalid value: integer `300`, expected u8"},
      {R"([{"host":"192.168.1","start":1,"end":9,"port":70000}])", "invalid value: integer `70000`, expected u16"},
      {R"([{"host":1,"start":1,"end":9,"port":1}])", "invalid type: integer `1`, expected a string"},
      {R"({"host":"192.168.1"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = ip_ranges_from_json(json::parse(text));
    std::string seen;
    if (read) {
      for (const auto& r : *read)
        seen += r.host + "/" + std::to_string(r.start) + "/" + std::to_string(r.end) + "/" + std::to_string(r.port);
    } else {
      seen = read.error();
    }
    EXPECT_EQ(seen, expected) << text;
  }
}

TEST(OtgPhoneAddresses, ParsingAndRanking) {
  const std::string output =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\r\n"
      "3: wlan0    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\r\n"
      "4: rmnet_data0    inet 100.70.1.2/30 scope global rmnet_data0\n"
      "5: eth0@if9:    inet 10.0.0.5/24 scope global eth0\n"
      "6: wlan0    inet 192.168.1.23/24 again\n"
      "7: br0 inet 172.16.0.9\n"
      "8: wlan1 inet 10.1.1.1/8\n"
      "9: ap0 inet 192.168.43.1/24\n"
      "10: eth1 inet 8.8.8.8/24\n"
      "11: x inet 10.0.0.01/24\n"
      "12: y inet 10.0.0.1.5/24\n"
      "13: z inet\n"
      "inet\n"
      "14: ::: inet 10.9.9.9/24\n";
  const std::vector<PhoneAddress> expected = {{"wlan0", "192.168.1.23"}, {"rmnet_data0", "100.70.1.2"},
                                              {"eth0", "10.0.0.5"},      {"br0", "172.16.0.9"},
                                              {"wlan1", "10.1.1.1"},     {"ap0", "192.168.43.1"},
                                              {"eth1", "8.8.8.8"}};
  const auto parsed = parse_phone_addresses(output);
  EXPECT_EQ(parsed, expected);
  EXPECT_EQ(phone_endpoints(parsed, 5555),
            (std::vector<std::string>{"192.168.1.23:5555", "10.1.1.1:5555", "10.0.0.5:5555", "172.16.0.9:5555"}));
  EXPECT_TRUE(parse_phone_addresses("").empty());
  EXPECT_TRUE(phone_endpoints({}, 5555).empty());
}

TEST(OtgConnect, RepliesAndTheirTexts) {
  const std::string auth =
      "Máy chưa cho phép gỡ lỗi từ máy tính này — cắm USB một lần và bấm \"Cho phép\" trên điện thoại";
  const std::string refused = "Máy từ chối kết nối — mở lại cổng (cắm USB, bấm Kích hoạt)";
  // Success needs "connected to" followed by exactly this endpoint, after trimming. "already
  // connected" counts too, and the match is case-sensitive.
  EXPECT_TRUE(is_connect_success_reply(" connected to 10.0.0.2:5555\n", "10.0.0.2:5555"));
  EXPECT_TRUE(is_connect_success_reply("already connected to 10.0.0.2:5555", "10.0.0.2:5555"));
  EXPECT_FALSE(is_connect_success_reply("connected to 10.0.0.2:5556", "10.0.0.2:5555"));
  EXPECT_FALSE(is_connect_success_reply("Connected to 10.0.0.2:5555", "10.0.0.2:5555"));
  const std::string long_reply(200, 'x');
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "é";
  // "authenticate" or "unauthorized" maps to the permission text and "refused" to the port text,
  // matched regardless of case. Any other reply is trimmed, prefixed and cut at 160 characters,
  // not bytes: 160 "é" take 320 bytes. A blank reply gets its own text.
  const std::pair<std::string, std::string> cases[] = {
      {"failed to authenticate to 10.0.0.2:5555", auth},
      {"device UNAUTHORIZED, also refused", auth},
      {"cannot connect to 10.0.0.2:5555: Connection REFUSED (111)", refused},
      {"  Connected to 10.0.0.2:5555 \n", "ADB không nối được: Connected to 10.0.0.2:5555"},
      {long_reply, "ADB không nối được: " + std::string(160, 'x')},
      {accents, "ADB không nối được: " + accents.substr(0, 320)},
      {" \n\t", "ADB không xác nhận kết nối"},
      {"", "ADB không xác nhận kết nối"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(connect_reply_error(reply), expected) << reply;
}

TEST(OtgTcpip, ReplyLinesAndStreamErrors) {
  // The trimmed reply must name the requested port. Any other reply is prefixed and cut at 160
  // characters, and an invalid UTF-8 byte becomes U+FFFD.
  EXPECT_EQ(tcpip_reply_error("restarting in TCP mode port: 5555", 5555), std::nullopt);
  EXPECT_EQ(tcpip_reply_error("  restarting in TCP mode port: 5555\r", 5555), std::nullopt);
  EXPECT_EQ(tcpip_reply_error("restarting in TCP mode port: 5556", 5555),
            "Máy không mở được cổng: restarting in TCP mode port: 5556");
  EXPECT_EQ(tcpip_reply_error(" \t", 5555), "Máy không xác nhận mở cổng mạng");
  EXPECT_EQ(tcpip_reply_error(std::string(300, 'y'), 5555), "Máy không mở được cổng: " + std::string(160, 'y'));
  EXPECT_EQ(tcpip_reply_error("\xff", 5555), "Máy không mở được cổng: \xEF\xBF\xBD");
  using Kind = zx::device::AdbMediaError::Kind;
  // Each stream error kind has a fixed text, and only Io appends the underlying message.
  const std::string rejected = adb_stream_error_text({Kind::Rejected, {}});
  EXPECT_EQ(rejected, "Máy chưa sẵn sàng — mở khoá điện thoại và bấm \"Cho phép gỡ lỗi USB\"");
  EXPECT_EQ(adb_stream_error_text({Kind::Io, "Connection refused (os error 111)"}),
            "Không nối được adb server: Connection refused (os error 111)");
  EXPECT_EQ(adb_stream_error_text({Kind::Cancelled, {}}), "Đã dừng.");
  EXPECT_EQ(adb_stream_error_text({Kind::InvalidArgument, {}}), "Mã máy không hợp lệ");

  // Fields are, in order: serial, ok, error, ips, connected. An absent optional is written as JSON
  // null.
  TcpipResult ok{"R58M", true, std::nullopt, {{"wlan0", "192.168.1.5"}}, "192.168.1.5:5555"};
  TcpipResult failed{"X", false, "Máy không trả lời", {}, std::nullopt};
  EXPECT_EQ(json::serialize(write_tcpip_results_json({ok, failed})),
            R"([{"serial":"R58M","ok":true,"error":null,"ips":[{"iface":"wlan0","ip":"192.168.1.5"}],)"
            R"("connected":"192.168.1.5:5555"},{"serial":"X","ok":false,"error":"Máy không trả lời","ips":[],)"
            R"("connected":null}])");
  EXPECT_EQ(json::serialize(write_tcpip_results_json({})), "[]");
}

TEST(OtgSaved, FileFormByteForByte) {
  // The file uses two-space indents and a fixed key order, with no trailing newline, and quotes in
  // a host are escaped.
  EXPECT_EQ(write_saved_json({}), "{\n  \"ranges\": [],\n  \"endpoints\": []\n}");
  const Saved saved{{{"192.168.1", 1, 254, 5555}, {"10.0.\"0", 0, 0, 1}}, {"192.168.1.5:5555", "10.0.0.7:5555"}};
  const std::string text = write_saved_json(saved);
  EXPECT_EQ(text,
            "{\n  \"ranges\": [\n    {\n      \"host\": \"192.168.1\",\n      \"start\": 1,\n      \"end\": 254,\n"
            "      \"port\": 5555\n    },\n    {\n      \"host\": \"10.0.\\\"0\",\n      \"start\": 0,\n"
            "      \"end\": 0,\n      \"port\": 1\n    }\n  ],\n  \"endpoints\": [\n    \"192.168.1.5:5555\",\n"
            "    \"10.0.0.7:5555\"\n  ]\n}");
}

TEST(OtgSaved, ReadingDropsOnlyTheEntriesThatFail) {
  struct Case {
    std::string text;
    std::optional<Saved> expected;
  };
  const Case cases[] = {
      {R"({"ranges":[{"host":"8.8.8","start":1,"end":2,"port":5555},{"host":" 192.168.01 ","start":1,"end":2,"port":5555},
          {"host":"10.0.0","start":300,"end":2,"port":5555},{"host":"10.0.0","start":1,"end":2}],
          "endpoints":["192.168.1.5:0","[fe80::1]:5555","8.8.8.8:5555","phone.local:5555","10.0.0.7:5555",
                       "100.64.1.2:5555",7,"10.0.0.7:5555"],"other":1})",
       Saved{{{" 192.168.01 ", 1, 2, 5555}}, {"10.0.0.7:5555", "100.64.1.2:5555", "10.0.0.7:5555"}}},
      {R"([[["10.0.0",1,2,5555]]])", Saved{{{"10.0.0", 1, 2, 5555}}, {}}},
      {R"({"endpoints":"10.0.0.7:5555"})", Saved{}},
      {" \r\n{}\t", Saved{}},
      {R"({"ranges":[]} x)", std::nullopt},
      {R"({"ranges":[],"ranges":[]})", std::nullopt},
      // Only the keys that are read may not repeat.
      {R"({"endpoints":["10.0.0.7:5555"],"other":1,"other":{"a":1,"a":2}})", Saved{{}, {"10.0.0.7:5555"}}},
      {R"({"ranges":[{"host":"10.0.0","start":1,"end":2,"port":5555,"x":1,"x":2}]})",
       Saved{{{"10.0.0", 1, 2, 5555}}, {}}},
      {R"({"endpoints":[],"endpoints":[]})", std::nullopt},
      {R"({"ranges":[{"host":"10.0.0","start":1,"end":2,"port":5555,"port":5556}]})", std::nullopt},
      {R"([[{"host":"10.0.0","host":"10.0.1","start":1,"end":2,"port":5555}]])", std::nullopt},
      {"nonsense", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved(c.text), c.expected) << c.text;

  std::string many = R"({"ranges":[)";
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + R"({"host":"10.0.0","start":1,"end":2,"port":5555})";
  many += R"(],"endpoints":[)";
  for (int i = 0; i < 1500; ++i)
    many += std::string(i ? "," : "") + "\"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":5555\"";
  many += "]}";
  const auto read = parse_saved(many);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ranges.size(), 256u);
  EXPECT_EQ(read->endpoints.size(), 1024u);
  EXPECT_EQ(read->endpoints.back(), "10.0.4.23:5555");
}

TEST(OtgStatus, DevicesFromOneListingAndTheirJson) {
  // Builds a listing entry with model "Pixel" and every other field empty or absent.
  auto device = [](std::string serial, std::string transport, std::string state, std::string connection) {
    return BridgeDevice{std::move(serial), std::move(transport), std::move(state), "Pixel", "", std::nullopt,
                        std::nullopt, std::nullopt, std::move(connection)};
  };
  const std::vector<BridgeDevice> listing = {
      device("S1", "10.0.0.10:5555", "device", "wifi"), device("S1", "R58M", "device", "usb"),
      device("S2", "10.0.0.2:5555", "offline", "otg"),  device("S2", "R59M", "unauthorized", "usb"),
      device("S3", "[fe80::1]:5555", "device", "usb"),  device("S4", "adb-x._adb-tls-connect._tcp", "device", "wifi"),
  };
  // The output is sorted by address. Remembered endpoints missing from the listing appear once
  // each as "waiting", with an empty connection. USB-only and mDNS transports are left out. S1's
  // USB transport sets also_usb, but S2's unauthorized one does not. The fe80 entry listed as
  // "usb" comes out as "wifi".
  const std::vector<std::string> remembered = {"10.0.0.2:5555", "10.0.0.9:5555", "10.0.0.9:5555", "10.0.0.1:5555"};
  const auto built = build_net_devices(listing, remembered);
  std::vector<std::string> seen;
  for (const auto& d : built)
    seen.push_back(d.endpoint + " " + d.state + " " + d.connection + (d.also_usb ? " usb" : "") +
                   (d.remembered ? " kept" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:5555 waiting  kept", "10.0.0.2:5555 offline otg kept",
                                            "10.0.0.9:5555 waiting  kept", "10.0.0.10:5555 device wifi usb",
                                            "[fe80::1]:5555 device wifi"}));

  NetStatus status;
  status.ranges = {{"192.168.1", 1, 2, 5555}};
  status.remembered = {"10.0.0.2:5555"};
  status.scan.failed = {{"10.0.0.3:5555", "ADB không xác nhận kết nối"}};
  status.devices = {built[1]};
  // Scan fields never set are written as zeros, false, empty lists and null, and the keys follow
  // this fixed order.
  EXPECT_EQ(json::serialize(write_net_status_json(status)),
            R"({"ranges":[{"host":"192.168.1","start":1,"end":2,"port":5555}],"remembered":["10.0.0.2:5555"],)"
            R"("scan":{"running":false,"total":0,"scanned":0,"open":0,"skipped":0,"connected":[],)"
            R"("failed":[{"endpoint":"10.0.0.3:5555","error":"ADB không xác nhận kết nối"}],"cancelled":false,"error":null},)"
            R"("devices":[{"endpoint":"10.0.0.2:5555","state":"offline","model":"Pixel","connection":"otg",)"
            R"("also_usb":false,"remembered":true}]})");
}

}  // namespace
