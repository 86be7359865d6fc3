// Network phones against the real adb server and fake phones: the LAN scan (checked
// against nmap on the same range), its progress and cancel, the watcher reconnecting a
// dropped phone, the switch of a phone on the cable to network adb, and forgetting.
#include "app/src/net_commands.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/scan.hpp"
#include "bridge/src/otg/tcpip.hpp"
#include "bridge/src/service.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "device/adb.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/test_lan.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::ip::tcp;
using zx::bridge::IpRange;

namespace {

// Every fake phone and the silent host listen on this one port, so each scan range below targets
// it and every expected endpoint ends in ":45555".
constexpr std::uint16_t kScanPort = 45555;

// What nmap reports open: "Host: 127.0.0.21 ()	Ports: 45555/open/tcp//...".
std::set<std::string> nmap_open(const std::string& targets, std::uint16_t port) {
  // A full TCP connect scan (-sT) with no name lookups (-n) and no host discovery (-Pn), written
  // in grepable form (-oG) to stdout; stderr is discarded so only report lines reach the pipe.
  const std::string command = "nmap -n -sT -Pn -p " + std::to_string(port) + " -oG - " + targets + " 2>/dev/null";
  std::set<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When the pipe cannot be opened the set comes back empty, which then fails the comparison with
  // the bridge's result rather than passing silently.
  if (!pipe) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    // Only per-host lines that report an open port count; nmap's comment and status lines are
    // skipped.
    if (!text.starts_with("Host: ") || text.find("/open/") == std::string::npos) continue;
    out.insert(text.substr(6, text.find(' ', 6) - 6) + ":" + std::to_string(port));
  }
  ::pclose(pipe);
  return out;
}

// The shell's command -v exits with 0 only when nmap is found on the PATH.
bool have_nmap() { return std::system("command -v nmap >/dev/null 2>&1") == 0; }

class NetworkPhones : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    // When the base fixture skips, no directory or threads are made; TearDown still runs, and the
    // empty dir_ keeps it from removing anything.
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("zx-net-" + zx::random_hex(6));
    fs::create_directories(dir_);
    // Two threads run io_ for the whole test; the work guard keeps run() from returning while the
    // context is idle between calls.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The bridge is shut down while the threads still run the context, since its shutdown is
    // itself a task on io_.
    if (desk_) run(zx::bridge::shutdown_bridge_service(desk_));
    desk_.reset();
    // The bridge's tasks unwind through their tokens; let them end before the context does.
    work_.reset();
    // Waits up to 5 s (500 rounds of 10 ms) for the context to run out of work on its own before
    // it is stopped outright.
    for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
    if (!dir_.empty()) fs::remove_all(dir_);
    PhoneTest::TearDown();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // The task runs on io_ while the test thread blocks on the future; future.get() rethrows any
    // exception the task ended with.
    auto future = zx::spawn(io_.get_executor(), std::move(task), asio::use_future);
    // Any call that does not end within 120 s turns into an exception, so a hang fails the test
    // instead of blocking it forever.
    if (future.wait_for(120s) != std::future_status::ready) throw std::runtime_error("no answer within 120 s");
    return future.get();
  }

  // The default 20 s watch period keeps the watcher out of most tests; the reconnect test passes
  // 200 ms. A zero registry cache period makes every status read the registry afresh.
  void start_bridge(std::chrono::nanoseconds watch_period = 20s) {
    zx::bridge::BridgeConfig c;
    c.data_dir = dir_;
    c.name = "net";
    c.version = "0.1.8";
    c.refresh_period = 50ms;
    c.adb_server = zx::test::adb_endpoint_from_env();
    c.manage_adb_server = false;
    c.timings.registry.cache_period = 0s;
    c.timings.network_watch_period = watch_period;
    auto started = run(zx::bridge::start_bridge_service(std::move(c)));
    // A fatal assertion here returns only from this helper; the test goes on with desk_ still
    // empty.
    ASSERT_TRUE(started.has_value()) << started.error();
    desk_ = *started;
  }

  std::string answer(asio::awaitable<zx::app::NetAnswer> call) {
    auto answered = run(std::move(call));
    // Success and failure become one string, so a single EXPECT_EQ checks either the serialized
    // JSON or the "error: " message.
    return answered ? json::serialize(*answered) : "error: " + answered.error();
  }

  json::object status() {
    auto answered = run(zx::app::bridge_net_status(desk_));
    return answered->as_object();
  }

  // The serials the adb server lists, in any state.
  std::set<std::string> adb_listed() {
    // Asks the adb server directly rather than through the bridge, so the check does not depend on
    // what the bridge believes is connected.
    zx::device::AdbClient client{.server = zx::test::adb_endpoint_from_env(), .max_output = 65536, .timeout = 15s};
    const zx::CancelToken never;
    auto listed = run(zx::device::list_adb_devices(client, never));
    std::set<std::string> out;
    if (listed)
      for (const auto& entry : *listed) out.insert(entry.serial + "/" + entry.state);
    return out;
  }

  void adb_request(const std::string& request) {
    zx::device::AdbClient client{.server = zx::test::adb_endpoint_from_env(), .max_output = 65536, .timeout = 15s};
    const zx::CancelToken never;
    (void)run(zx::device::adb_host_request(client, request, never));
  }

  // A phone the adb server does not know yet, listening on host:port.
  zx::test::Phone idle_phone(const std::string& host, std::uint16_t port, std::string mode = "device") {
    zx::test::PhoneSpec spec;
    // With attach off the phone only listens; nothing connects the adb server to it until a scan
    // or the watcher does.
    spec.attach = false;
    spec.mode = std::move(mode);
    spec.extra["host"] = host;
    spec.extra["port"] = port;
    return add(spec);
  }

  std::string file_text() {
    auto text = zx::read_file(dir_ / "network-devices.json");
    // A read error is returned in parentheses, so a failed comparison shows why the file could not
    // be read.
    return text ? *text : "(" + text.error() + ")";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  fs::path dir_;
  std::shared_ptr<zx::bridge::BridgeHandle> desk_;
};

// A listener whose accept queue is full: further SYNs are dropped, so the host is silent.
struct SilentHost {
  explicit SilentHost(const std::string& host, std::uint16_t port)
      : acceptor(io), filler(io) {
    const tcp::endpoint at(asio::ip::make_address_v4(host), port);
    acceptor.open(tcp::v4());
    acceptor.bind(at);
    // A backlog of 0 plus the one filler connection fills the accept queue; later connection
    // attempts get no answer rather than a refusal, so this address is neither open nor refused.
    acceptor.listen(0);
    // A blocking connect completes through the kernel's handshake without running io, which is
    // never run.
    filler.connect(at);
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket filler;
};

TEST_F(NetworkPhones, ScanFindsConnectsAndRemembersWhatNmapFinds) {
  start_bridge();
  const auto a = idle_phone("127.0.0.21", kScanPort);
  const auto b = idle_phone("127.0.0.25", kScanPort);
  const auto c = idle_phone("127.0.0.29", kScanPort);
  const auto locked = idle_phone("127.0.0.23", kScanPort, "unauthorized");
  SilentHost silent("127.0.0.27", kScanPort);  // .20, .22, .24, .26, .28 refuse

  // Host .20 through .29 inclusive: 10 addresses, of which .21, .23, .25 and .29 are open, giving
  // the total of 10 and the open count of 4 below.
  const std::vector<IpRange> ranges = {{"127.0.0", 20, 29, kScanPort}};
  // The quotes are escaped because the message is compared inside serialized JSON.
  const std::string auth =
      "Máy chưa cho phép gỡ lỗi từ máy tính này — cắm USB một lần và bấm \\\"Cho phép\\\" trên điện thoại";
  EXPECT_EQ(answer(zx::app::bridge_net_scan(desk_, ranges)),
            R"({"running":false,"total":10,"scanned":10,"open":4,"skipped":0,)"
            R"("connected":["127.0.0.21:45555","127.0.0.25:45555","127.0.0.29:45555"],)"
            R"("failed":[{"endpoint":"127.0.0.23:45555","error":")" + auth + R"("}],"cancelled":false,"error":null})");
  // Only the three phones that connected are written; the unauthorized .23 is not remembered after
  // this first scan.
  EXPECT_EQ(file_text(),
            "{\n  \"ranges\": [],\n  \"endpoints\": [\n    \"127.0.0.21:45555\",\n    \"127.0.0.25:45555\",\n"
            "    \"127.0.0.29:45555\"\n  ]\n}");
  const auto listed = adb_listed();
  for (const auto* phone : {&a, &b, &c}) EXPECT_TRUE(listed.contains(phone->serial + "/device")) << phone->serial;

  if (have_nmap()) {
    EXPECT_EQ(nmap_open("127.0.0.20-29", kScanPort),
              (std::set<std::string>{"127.0.0.21:45555", "127.0.0.23:45555", "127.0.0.25:45555", "127.0.0.29:45555"}));
  } else {
    // A missing nmap is reported as a failure, not a skip, so the cross-check is never quietly
    // left out.
    ADD_FAILURE() << "nmap is missing: scripts/deps.sh test";
  }

  // Connected phones are left out of the next scan. The locked phone is listed as
  // unauthorized, so it is probed again, and adb now answers "already connected".
  EXPECT_EQ(answer(zx::app::bridge_net_scan(desk_, ranges)),
            R"({"running":false,"total":7,"scanned":7,"open":1,"skipped":3,"connected":["127.0.0.23:45555"],)"
            R"("failed":[],"cancelled":false,"error":null})");
  // The unauthorized phone is appended after the three earlier endpoints once its second probe
  // connects.
  EXPECT_EQ(status().at("remembered"),
            json::array({"127.0.0.21:45555", "127.0.0.25:45555", "127.0.0.29:45555", "127.0.0.23:45555"}));
}

TEST_F(NetworkPhones, ScanReportsProgressAndStopsOnCancel) {
  zx::test::ensure_test_lan();
  start_bridge();
  // 155 silent addresses: each chunk of 32 waits out its probes. (The low ones are left
  // to the tcpip test, which puts a phone there.)
  auto scan = zx::spawn(io_.get_executor(),
                        zx::app::bridge_net_scan(desk_, {{zx::test::kTestLanPrefix, 100, 254, kScanPort}}),
                        asio::use_future);
  bool seen_running = false;
  for (int i = 0; i < 500 && !seen_running; ++i) {
    const auto progress = status().at("scan").as_object();
    // Both conditions are needed: the total of 155 (254 - 100 + 1) confirms this status comes from
    // the large scan.
    seen_running = progress.at("running").as_bool() && progress.at("total").as_uint64() == 155;
    if (!seen_running) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen_running);
  EXPECT_EQ(answer(zx::app::bridge_net_scan(desk_, {{"127.0.0", 1, 1, kScanPort}})),
            "error: Đang quét — chờ lần quét trước xong hoặc bấm Dừng");
  // This call is made while the scan still runs, yet it gets the private-range error rather than
  // the busy one, so the expected answers require the range to be checked before the running scan.
  EXPECT_EQ(answer(zx::app::bridge_net_scan(desk_, {{"8.8.8", 1, 1, kScanPort}})),
            "error: Chỉ quét được dải IP mạng nội bộ (192.168.x.x, 10.x.x.x, 172.16–31.x.x)");
  (void)run(zx::app::bridge_net_cancel(desk_));
  ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);
  const auto ended = scan.get();
  ASSERT_TRUE(ended);
  const auto& progress = ended->as_object();
  EXPECT_EQ(progress.at("running"), false);
  EXPECT_EQ(progress.at("cancelled"), true);
  EXPECT_EQ(progress.at("error"), nullptr);
  EXPECT_EQ(progress.at("open"), 0);
  // Fewer than 155 scanned shows that the cancel stopped the scan early; nothing connected, so no
  // file of endpoints is created.
  EXPECT_LT(progress.at("scanned").as_uint64(), 155u);
  EXPECT_EQ(status().at("scan"), progress);
  EXPECT_FALSE(fs::exists(dir_ / "network-devices.json"));
}

TEST_F(NetworkPhones, WatcherReconnectsARememberedPhoneThatAdbDropped) {
  const auto phone = idle_phone("127.0.0.31", kScanPort);
  // Two remembered endpoints: .31 has a listening phone, while nothing listens on .32, so it
  // refuses connections.
  ASSERT_TRUE(zx::replace_file(dir_ / "network-devices.json",
                               R"({"ranges":[],"endpoints":["127.0.0.31:45555","127.0.0.32:45555"]})"));
  start_bridge(200ms);
  const auto listed = [&] { return adb_listed().contains(phone.serial + "/device"); };
  bool back = false;
  // Up to 10 s (500 rounds of 20 ms) for the first pass to connect the phone.
  for (int i = 0; i < 500 && !(back = listed()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(back) << "the first pass runs at start";

  // The watcher's reconnect is a new adb connection to the phone, so a listing from
  // before the disconnect cannot pass for it, however late this thread looks.
  const auto connects = [&] { return phones_->adb_connects(phone.serial); };
  const auto before = connects();
  adb_request("host:disconnect:" + phone.serial);
  back = false;
  // Both must hold together: more connections than before the disconnect and a "device" listing.
  for (int i = 0; i < 500 && !(back = connects() > before && listed()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(back) << "connects: " << before << " before the disconnect, " << connects() << " now";
  // The refusing endpoint is never handed to adb, so adb never lists it, not even as offline.
  EXPECT_FALSE(adb_listed().contains("127.0.0.32:45555/offline")) << "a refusing endpoint is never handed to adb";
}

TEST_F(NetworkPhones, TcpipSwitchesAPhoneOnTheCableThenForgetDisconnects) {
  // The phone's Wi-Fi address is put on the test LAN so the network connection to it can be made.
  zx::test::add_test_lan_address("10.77.0.2");
  zx::test::PhoneSpec spec;
  spec.serialno = "ZXUSB01";
  spec.extra["usb"] = true;
  spec.extra["ip"] =
      "1: lo    inet 127.0.0.1/8 scope host lo\n"
      "3: wlan0    inet 10.77.0.2/24 brd 10.77.0.255 scope global wlan0\n"
      "4: rmnet_data1    inet 100.81.2.3/30 scope global rmnet_data1\n";
  // The half-second tcpip delay keeps the first switch running long enough for the second call
  // below to overlap it.
  spec.extra["delays"] = json::object{{"tcpip", 0.5}};
  const auto phone = add(spec);
  start_bridge();
  std::optional<std::string> transport;
  for (int i = 0; i < 500 && !(transport = zx::bridge::find_online_device_transport(*desk_->service, "ZXUSB01")); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(transport, phone.serial);

  auto first = zx::spawn(io_.get_executor(), zx::app::bridge_net_tcpip(desk_, {phone.serial}, 46001, true),
                         asio::use_future);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answer(zx::app::bridge_net_tcpip(desk_, {phone.serial}, 46001, true)),
            "error: Đang mở cổng cho máy khác — chờ xong rồi bấm lại");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  const auto switched = first.get();
  ASSERT_TRUE(switched) << switched.error();
  // Loopback is left out of the reported addresses; the connection uses the wlan0 address with the
  // requested port 46001.
  EXPECT_EQ(json::serialize(*switched),
            R"([{"serial":")" + phone.serial + R"(","ok":true,"error":null,"ips":[{"iface":"wlan0","ip":"10.77.0.2"},)"
            R"({"iface":"rmnet_data1","ip":"100.81.2.3"}],"connected":"10.77.0.2:46001"}])");
  EXPECT_TRUE(adb_listed().contains("10.77.0.2:46001/device"));
  EXPECT_EQ(status().at("remembered"), json::array({"10.77.0.2:46001"}));

  // Both transports of the same phone: the network entry says it is also on the cable.
  bool also_usb = false;
  for (int i = 0; i < 200 && !also_usb; ++i) {
    const auto now = status();
    for (const auto& d : now.at("devices").as_array())
      also_usb = also_usb || (d.at("endpoint") == "10.77.0.2:46001" && d.at("also_usb") == true);
    if (!also_usb) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(also_usb);

  // A network serial is refused, since switching needs the phone on the cable under that serial.
  EXPECT_EQ(answer(zx::app::bridge_net_tcpip(desk_, {"10.77.0.2:46001"}, 46001, true)),
            "error: Máy 10.77.0.2:46001 không còn cắm USB vào máy tính này");

  // The spaces around the endpoint are trimmed: it still matches the remembered entry, which the
  // expectations below show is removed.
  const auto forgotten = run(zx::app::bridge_net_forget(desk_, "  10.77.0.2:46001 "));
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->at("remembered"), json::array());
  EXPECT_FALSE(adb_listed().contains("10.77.0.2:46001/device"));
  EXPECT_EQ(file_text(), "{\n  \"ranges\": [],\n  \"endpoints\": []\n}");
  // The registry keeps a phone that left as offline; it is no longer remembered.
  for (const auto& d : forgotten->at("devices").as_array()) {
    if (d.at("endpoint") != "10.77.0.2:46001") continue;
    EXPECT_EQ(d.at("remembered"), false);
    EXPECT_NE(d.at("state"), "device");
  }
}

TEST_F(NetworkPhones, SavedRangesSurviveARestartAndAnUnreadableFileIsKept) {
  // A truncated JSON file: the bridge must still start, and it keeps the unreadable text aside as
  // network-devices.json.bad.
  ASSERT_TRUE(zx::replace_file(dir_ / "network-devices.json", "{\"ranges\": [oops"));
  start_bridge();
  // Earlier tests may leave phones that adb still lists; only the saved parts are compared.
  auto saved = run(zx::app::bridge_net_ranges(desk_, {{" 192.168.001 ", 1, 9, 5555}, {"192.168.1", 1, 9, 5555}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(json::serialize(saved->at("ranges")), R"([{"host":"192.168.1","start":1,"end":9,"port":5555}])");
  EXPECT_EQ(saved->at("remembered"), json::array());
  EXPECT_EQ(zx::read_file(dir_ / "network-devices.json.bad"), "{\"ranges\": [oops");
  // 257 ranges exceed the limit of 256, and the call is refused.
  EXPECT_EQ(answer(zx::app::bridge_net_ranges(desk_, std::vector<IpRange>(257, {"10.0.0", 1, 1, 5555}))),
            "error: Lưu tối đa 256 dải IP");
  // A full shutdown and a fresh start show the saved range is read back from the file.
  run(zx::bridge::shutdown_bridge_service(desk_));
  desk_.reset();
  start_bridge();
  EXPECT_EQ(status().at("ranges"), json::array({json::object{{"host", "192.168.1"}, {"start", 1}, {"end", 9}, {"port", 5555}}}));
}

}  // namespace
