// The bridge status as the page reads it: key order, nulls, and when a phone's agent
// set-up state shows.
#include "bridge/src/device_list.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/status.hpp"
#include "common/random.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace zx::bridge;

namespace {

// A service record built by hand, without starting anything.
class Status : public ::testing::Test {
 protected:
  // Each test gets its own randomly named temp directory, so a pairing saved by one test is never
  // seen by another. The service record is put together from its parts without starting anything,
  // and the name holds a non-ASCII letter and quotes to exercise escaping.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zx-status-" + zx::random_hex(6));
    fs::create_directories(dir_);
    BridgeConfig config;
    config.data_dir = dir_;
    config.name = "Bàn \"A\"";
    config.version = "0.1.8";
    // The service reads the device list through a subscription to devices_, so a devices_.send in
    // a test changes what the snapshot lists.
    service_.reset(new BridgeService{.config = std::move(config),
                                     .registry = zx::device::create_device_registry(zx::device::AdbClient{}),
                                     .relay = create_runner_relay(),
                                     .devices = devices_.subscribe()});
  }
  // remove_all also deletes any pairing file a test saved into the directory.
  void TearDown() override { fs::remove_all(dir_); }

  // The written JSON is parsed back so tests can look up single keys; as_object throws if the top
  // level is not an object.
  json::object status_json() { return json::parse(write_bridge_status_json(bridge_status_snapshot(*service_))).as_object(); }

  fs::path dir_;
  zx::WatchSender<DeviceList> devices_{DeviceList{}};
  std::shared_ptr<BridgeService> service_;
};

// A phone in state "device" over usb with no screen size, so its width and height are written as
// null.
BridgeDevice phone(std::string serial, std::string transport) {
  return BridgeDevice{std::move(serial), std::move(transport), "device", "Pixel", "14", 34, std::nullopt,
                      std::nullopt, "usb"};
}

// boost::json::object keeps insertion order, so the returned keys show the order in which the
// writer put them.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.emplace_back(key);
  return keys;
}

}  // namespace

TEST_F(Status, FreshServiceWritesEveryKeyInOrderWithNulls) {
  // The exact text pins the key order, null for each unset field, and the escaped quotes of the
  // name.
  EXPECT_EQ(write_bridge_status_json(bridge_status_snapshot(*service_)),
            R"({"version":"0.1.8","name":"Bàn \"A\"","platform":"windows","paired":false,"token_hint":null,)"
            R"("join_url":null,"connection":"unpaired","last_error":null,"bridge_id":null,"outdated":false,)"
            R"("relay_port":null,"relay_tls":false,"forward_port":null,"adb":"ok","devices":[],)"
            R"("media_url":null,"media":[]})");
}

TEST_F(Status, ShowsPairingHubLinkAndAdbError) {
  // The token is 39 characters long. The status shows only its prefix and last four characters,
  // joined by an ellipsis, and the full token must not appear anywhere in the output.
  const std::string token = "zxbr_" + std::string(30, 'k') + "WXYZ";
  ASSERT_TRUE(save_pairing(dir_, Pairing{token, "wss://hub.example/join"}));
  {
    std::unique_lock lock(service_->hub_status_lock);
    // A welcome with an empty bridge id and the outdated flag set.
    service_->hub_status = HubLinkStatus{"online", std::nullopt, Welcome{.bridge_id = "", .outdated = true}};
  }
  {
    std::unique_lock lock(service_->adb_error_lock);
    service_->adb_error = "adb server: Connection refused (os error 111)";
  }
  auto status = status_json();
  EXPECT_EQ(status.at("paired"), true);
  EXPECT_EQ(status.at("token_hint"), "zxbr_\u2026WXYZ");
  EXPECT_EQ(status.at("join_url"), "wss://hub.example/join");
  EXPECT_EQ(status.at("connection"), "online");
  EXPECT_TRUE(status.at("bridge_id").is_null());  // an empty bridge id shows as null
  EXPECT_EQ(status.at("outdated"), true);
  EXPECT_EQ(status.at("adb"), "adb server: Connection refused (os error 111)");
  EXPECT_EQ(write_bridge_status_json(bridge_status_snapshot(*service_)).find(token), std::string::npos);

  {
    std::unique_lock lock(service_->hub_status_lock);
    // Going offline with an error and no welcome: last_error carries the message, bridge_id stays
    // null and outdated drops back to false.
    service_->hub_status = HubLinkStatus{"offline", "hub đóng kết nối", std::nullopt};
  }
  status = status_json();
  EXPECT_EQ(status.at("last_error"), "hub đóng kết nối");
  EXPECT_TRUE(status.at("bridge_id").is_null());
  EXPECT_EQ(status.at("outdated"), false);
}

TEST_F(Status, AgentStateShowsOnlyForTheHubIdAndTransportItWasRecordedFor) {
  // S2 now has a network transport, and S5 is offline but reports a screen size.
  devices_.send({phone("S1", "S1"), phone("S2", "10.0.0.2:5555"), phone("S3", "S3"), phone("S4", "S4"),
                 BridgeDevice{"S5", "S5", "offline", "", "", std::nullopt, 1080, 2400, "usb"}});
  {
    std::unique_lock lock(service_->hub_device_ids_lock);
    // Hub ids are keyed by serial; S4 has none.
    service_->hub_device_ids = {{"S1", "d1"}, {"S2", "d2"}, {"S3", "d3"}, {"S5", "d5"}};
  }
  {
    std::lock_guard lock(service_->agent_setup_lock);
    // Agent state is keyed by hub id and records the transport it was seen on. A record shows only
    // when both the hub id and the transport still match; otherwise the phone reads "waiting".
    service_->agent_setup = {
        {"d1", AgentSetupState{"S1", "error", "Cài APK lỗi", {}}},
        {"d2", AgentSetupState{"S2", "ready", std::nullopt, {}}},      // recorded over USB, now over wifi
        {"dx", AgentSetupState{"S4", "ready", std::nullopt, {}}},      // S4 has no hub id
        {"d5", AgentSetupState{"S5", "installing", std::nullopt, {}}},
    };
  }
  const auto status = status_json();
  const auto& devices = status.at("devices").as_array();
  ASSERT_EQ(devices.size(), 5u);
  // The order of keys within each device object is fixed as well.
  EXPECT_EQ(keys_of(devices[0].as_object()),
            (std::vector<std::string>{"id", "serial", "transport", "model", "android", "state", "connection", "width",
                                      "height", "agent", "agent_error"}));
  struct Expect {
    json::value id;
    const char* agent;
    json::value agent_error;
  };
  // One entry per device, in the order the devices were sent. S4 has no hub id, so its id is null
  // and the record under "dx" is ignored; d5 shows "installing" even while offline.
  const std::vector<Expect> expected = {
      {"d1", "error", "Cài APK lỗi"},
      {"d2", "waiting", nullptr},
      {"d3", "waiting", nullptr},
      {nullptr, "waiting", nullptr},
      {"d5", "installing", nullptr},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& d = devices[i].as_object();
    EXPECT_EQ(d.at("id"), expected[i].id) << i;
    EXPECT_EQ(d.at("agent"), expected[i].agent) << i;
    EXPECT_EQ(d.at("agent_error"), expected[i].agent_error) << i;
  }
  EXPECT_TRUE(devices[0].at("width").is_null());
  EXPECT_EQ(devices[4].at("width"), 1080);
  EXPECT_EQ(devices[4].at("state"), "offline");
}

TEST(JsonEncodeString, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(json_encode_string(std::string("a\"b\\c\nd\x01" "e\b\f\r\t\x1f/ê")),
            "\"a\\\"b\\\\c\\nd\\u0001e\\b\\f\\r\\t\\u001f/ê\"");
}

// Only a phone in state "device" yields a transport, so the unauthorized S1 gives none. Serials
// are compared case-sensitively.
TEST_F(Status, OnlineTransportOnlyForPhonesInStateDevice) {
  devices_.send({BridgeDevice{"S1", "t-unauth", "unauthorized", "", "", std::nullopt, std::nullopt, std::nullopt, "usb"},
                 phone("S2", "t2")});
  EXPECT_EQ(find_online_device_transport(*service_, "S1"), std::nullopt);
  EXPECT_EQ(find_online_device_transport(*service_, "S2"), "t2");
  EXPECT_EQ(find_online_device_transport(*service_, "s2"), std::nullopt);
}
