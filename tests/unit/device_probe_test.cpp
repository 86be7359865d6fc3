/*
 * Checks the device probe's parsers for getprop, wm size and ip address output, then runs
 * probe_device on paths that must finish before adb is asked anything. Each parser test feeds a
 * table of raw outputs and uses the raw text as the failure label. The probe tests point an
 * AdbClient at QuietServer, run the probe coroutine through zx::test::run, flatten the ProbeResult
 * with serialize, and end by checking that the listener received no connection.
 */
#include "device/device_probe.hpp"

#include "tests/support/run.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zx::CancelToken;
using zx::device::AdbClient;
using zx::device::AdbDeviceEntry;
using zx::device::InterfaceAddress;
using zx::device::ProbeOptions;
using zx::device::ProbeResult;

using Props = std::map<std::string, std::string>;
using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The line is trimmed of blanks at both ends, must open and close with a bracket, and splits at
// the first "]: [" with its space. Everything after that up to the last bracket is the value, so
// "[ro.a]: [x]: [y]" gives key ro.a and value "x]: [y", and blanks inside the value stay.
TEST(DeviceProbe, GetpropLine) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    Pair expected;
  };
  const Case cases[] = {
      {"[ro.serialno]: [R58M123]", Pair{{"ro.serialno", "R58M123"}}},
      {" \t[a]: [b] \r", Pair{{"a", "b"}}},
      {"\xe3\x80\x80[a]: [b]\xc2\xa0", Pair{{"a", "b"}}},  // Unicode blanks trimmed
      {"[ro.a]: [x]: [y]", Pair{{"ro.a", "x]: [y"}}},
      {"[]: []", Pair{{"", ""}}},
      {"[a]: []]", Pair{{"a", "]"}}},
      {"[a [b]: [c]", Pair{{"a [b", "c"}}},
      {"[a]: [ spaced ]", Pair{{"a", " spaced "}}},
      {"[a]: [b", std::nullopt},
      {"[a]:[b]", std::nullopt},
      {"a]: [b]", std::nullopt},
      {"[a]: [", std::nullopt},
      {"[a]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::device::parse_getprop_line(c.line), c.expected) << c.line;
}

// Lines split at newlines with a trailing carriage return dropped. Lines that don't parse are
// skipped, a repeated key keeps its last value, and a value broken over two lines leaves neither
// half. The std::map result comes out sorted by key.
TEST(DeviceProbe, Getprop) {
  struct Case {
    std::string text;
    Props expected;
  };
  const Case cases[] = {
      {"[b]: [1]\n[a]: [2]\r\n[c]: [3]", Props{{"a", "2"}, {"b", "1"}, {"c", "3"}}},
      {"[a]: [1]\n[a]: [2]\n", Props{{"a", "2"}}},
      {"[ro.serialno]: []\nnoise\n\n[x]: [y]\r", Props{{"ro.serialno", ""}, {"x", "y"}}},
      {"[a]: [multi\nline]\n", Props{}},
      {"", Props{}},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::device::parse_getprop(c.text), c.expected) << c.text;
}

// The last valid size line wins, whichever label it has, but 0x0 replaces nothing: Physical then
// Override 720x1600 gives 720x1600, and the reverse order gives 1080x2400. Each side is a decimal
// up to 16384 with an optional plus. The label is case-sensitive, the separator is a lowercase x
// with no blanks, and a blank after the colon is optional.
TEST(DeviceProbe, WmSize) {
  struct Case {
    std::string text;
    Size expected;
  };
  const Case cases[] = {
      {"Physical size: 1080x2400\n", Size{{1080, 2400}}},
      {"Physical size: 1080x2400\nOverride size: 720x1600\n", Size{{720, 1600}}},
      {"Physical size: 1080x2400\nOverride size: 0x0\n", Size{{1080, 2400}}},
      {"Override size: 720x1600\nPhysical size: 1080x2400", Size{{1080, 2400}}},
      {"Physical size: 20000x2400", std::nullopt},
      {"Physical size: 1080 x 2400", std::nullopt},
      {"Physical size: 1080X2400", std::nullopt},
      {"physical size: 1080x2400", std::nullopt},
      {"  Physical size:\t+1080x+2400 \r\n", Size{{1080, 2400}}},
      {"Physical size:16384x1", Size{{16384, 1}}},
      {"Physical size: 16385x1", std::nullopt},
      {"Physical size: x2400", std::nullopt},
      {"Physical size: 1080x", std::nullopt},
      {"Physical size: 1080x2400x3", std::nullopt},
      {"Physical size: -1080x2400", std::nullopt},
      {"Physical size: 4294967297x1", std::nullopt},
      {"Physical size: 1080x+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::device::parse_wm_size(c.text), c.expected) << c.text;
}

TEST(DeviceProbe, InetInterfaces) {
  using List = std::vector<InterfaceAddress>;
  // This shared line end repeats brd, scope global and the name, so each case differs only in its
  // opening fields.
  const std::string tail = " brd 10.0.0.255 scope global wlan0\\       valid_lft forever preferred_lft forever";
  struct Case {
    std::string text;
    List expected;
  };
  const Case cases[] = {
      {"30: wlan0    inet 192.168.1.23/24" + tail, List{{"wlan0", "192.168.1.23"}}},
      {"5: wlan0@if12 inet 10.0.0.2/24" + tail, List{{"wlan0", "10.0.0.2"}}},
      {"5: wlan0:: inet 10.0.0.2/24" + tail, List{{"wlan0", "10.0.0.2"}}},
      {"5: wlan0 inet 10.0.0.2/+24" + tail, List{{"wlan0", "10.0.0.2"}}},
      {"5: wlan0\tinet\t10.0.0.2/32\tscope\tglobal x", List{{"wlan0", "10.0.0.2"}}},
      // Two addresses: numeric order, not text order; a repeated pair counts once.
      {"3: wlan0 inet 10.0.0.20/24" + tail + "\n3: wlan0 inet 10.0.0.3/24" + tail + "\r\n3: wlan0 inet 10.0.0.20/8" +
           tail,
       List{{"wlan0", "10.0.0.3"}, {"wlan0", "10.0.0.20"}}},
      {"9: wlan0 inet 10.0.0.2/24" + tail + "\n4: rmnet_data0 inet 100.64.0.1/30" + tail,
       List{{"rmnet_data0", "100.64.0.1"}, {"wlan0", "10.0.0.2"}}},
      // `scope global` may stand anywhere, also where the name would be.
      {"scope global inet 10.0.0.5/24 x y", List{{"global", "10.0.0.5"}}},
      {"scope global inet 10.0.0.5/24 x", List{}},
      {"1: lo inet 127.0.0.1/8" + tail, List{}},
      {"1: lo inet 127.1.2.3/8" + tail, List{}},
      {"2: any inet 0.0.0.0/0" + tail, List{}},
      {"2: wlan0 inet 10.0.0.2/33" + tail, List{}},
      {"2: wlan0 inet 10.0.0.2/" + tail, List{}},
      {"2: wlan0 inet 10.0.0.2/+" + tail, List{}},
      {"2: wlan0 inet 10.0.0.2" + tail, List{}},
      {"2: wlan0 inet 10.0.0.02/24" + tail, List{}},
      {"2: wlan0 inet 10.0.2/24" + tail, List{}},
      {"2: wlan0 inet 10.0.0.256/24" + tail, List{}},
      {"2: wlan0 inet6 fe80::1/64" + tail, List{}},
      {"2: wlan0 inet 10.0.0.2/24 brd 10.0.0.255 scope link wlan0", List{}},
      {"2: wlan0 inet 10.0.0.2/24 brd 10.0.0.255 global scope wlan0", List{}},
      {"2: @if3 inet 10.0.0.2/24" + tail, List{}},
      {"2: :: inet 10.0.0.2/24" + tail, List{}},
      {"", List{}},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::device::parse_inet_interfaces(c.text), c.expected) << c.text;
}

namespace {

// An adb client aimed at a listener of the test's own, to prove that no command was sent.
struct QuietServer {
  // The acceptor binds loopback at port 0 so the system picks a free port; io is never run because
  // accept is only called synchronously.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};

  AdbClient client() {
    AdbClient adb;
    adb.server = acceptor.local_endpoint();
    adb.timeout = 2s;
    return adb;
  }
  // A client connect completes in the listen backlog even with nobody accepting, so a non-blocking
  // accept that succeeds proves that a connection arrived. With none pending, accept fails with
  // would-block and this returns false.
  bool contacted() {
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    return !ec;
  }
};

// An error becomes "error: " plus its message, and a success becomes the adb serial, a space and
// the compact JSON record, so a single string compares both parts.
std::string serialize(const ProbeResult& result) {
  if (!result) return "error: " + result.error();
  return result->first + " " + boost::json::serialize(result->second);
}

}  // namespace

// The record comes from the adb entry alone: the model attribute serves as name and model,
// transport_id becomes _adbTransportId, index 3 is kept, and release and sdk are written as null.
TEST(DeviceProbe, UnauthorizedPhoneIsNotAskedAnything) {
  QuietServer server;
  const AdbDeviceEntry entry{"R58M", "unauthorized", {{"model", "SM_A515F"}, {"transport_id", "7"}}};
  const auto result = zx::test::run(zx::device::probe_device(server.client(), entry, std::nullopt,
                                                             zx::device::create_device_scheduler(48, 256),
                                                             CancelToken(), 3));
  EXPECT_EQ(serialize(result),
            R"(R58M {"serialNo":"R58M","currentDeviceId":"R58M","name":"SM_A515F","index":3,"type":"unauthorized",)"
            R"("connectionType":"usb","connectionInterfaces":[],"identityVerified":false,"_adbTransportId":"7",)"
            R"("width":null,"height":null,"model":"SM_A515F","release":null,"sdk":null})");
  EXPECT_FALSE(server.contacted());
}

// The permit held in busy for the same serial lives until co_return, so the probe waits out its
// 20ms permit_wait and then falls back to the listed record. That is the record built from the
// entry when there is no previous one, or otherwise the previous object unchanged. The first part
// stays the adb serial even when the previous serialNo differs.
TEST(DeviceProbe, BusyPhoneGetsTheListedRecord) {
  const auto previous = boost::json::parse(R"({"serialNo":"HW","index":2,"type":"device","width":1080})").as_object();
  struct Case {
    std::optional<boost::json::object> previous;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt,
       R"(10.0.0.2:5555 {"serialNo":"10.0.0.2:5555","currentDeviceId":"10.0.0.2:5555","name":"10.0.0.2:5555",)"
       R"("index":5,"type":"device","connectionType":"wifi","connectionInterfaces":[],"identityVerified":false,)"
       R"("_adbTransportId":null,"width":null,"height":null,"model":"10.0.0.2:5555"})"},
      {previous, R"(10.0.0.2:5555 {"serialNo":"HW","index":2,"type":"device","width":1080})"},
  };
  for (const auto& c : cases) {
    QuietServer server;
    const auto result = zx::test::run([](AdbClient adb, std::optional<boost::json::object> previous)
                                          -> asio::awaitable<ProbeResult> {
      auto scheduler = zx::device::create_device_scheduler(48, 256);
      CancelToken token;
      auto busy = co_await zx::device::acquire_device_permit(scheduler, "10.0.0.2:5555", token);
      EXPECT_TRUE(busy.has_value());
      const AdbDeviceEntry entry{"10.0.0.2:5555", "device", {}};
      const ProbeOptions options{.permit_wait = 20ms};
      co_return co_await zx::device::probe_device(adb, entry, std::move(previous), scheduler, token, 5, options);
    }(server.client(), c.previous));
    EXPECT_EQ(serialize(result), c.expected);
    EXPECT_FALSE(server.contacted());
  }
}

// The scheduler's refusal becomes the probe's error unchanged. A serial of one blank counts as
// empty, and a token cancelled before the call gives operation cancelled. With
// create_device_scheduler(1, 0) and a permit already held for another serial, the request is
// refused as queue is full.
TEST(DeviceProbe, SchedulerRefusalIsTheProbesError) {
  struct Case {
    std::string serial;
    bool cancelled;
    bool exhausted;
    const char* expected;
  };
  const Case cases[] = {
      {" ", false, false, "error: device id must not be empty"},
      {"R58M", true, false, "error: operation cancelled"},
      {"R58M", false, true, "error: queue is full"},
  };
  for (const auto& c : cases) {
    QuietServer server;
    const auto result = zx::test::run([](AdbClient adb, Case c) -> asio::awaitable<ProbeResult> {
      auto scheduler = zx::device::create_device_scheduler(1, 0);
      CancelToken token;
      // other keeps that permit alive until the coroutine returns, which is what leaves no room
      // for the probe.
      std::optional<std::expected<zx::device::DevicePermit, zx::device::SchedulerError>> other;
      if (c.exhausted) other = co_await zx::device::acquire_device_permit(scheduler, "other", token);
      if (c.cancelled) token.cancel();
      const AdbDeviceEntry entry{c.serial, "device", {}};
      co_return co_await zx::device::probe_device(adb, entry, std::nullopt, scheduler, token, 1);
    }(server.client(), c));
    EXPECT_EQ(serialize(result), c.expected);
    EXPECT_FALSE(server.contacted());
  }
}
