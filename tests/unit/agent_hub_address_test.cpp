#include "bridge/src/agent/hub_address.hpp"

#include <gtest/gtest.h>

namespace {

using zx::bridge::ForwardTarget;

TEST(UsbHubAddress, AuthorityOrRefusal) {
  const std::string invalid = "Địa chỉ hub không hợp lệ: ";
  const std::string tls = "Hub dùng wss:// — đường USB chưa hỗ trợ, hãy dùng Wi-Fi (via=net)";
  struct Case {
    std::string address;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"ws://10.0.0.5:8443/hub?x=1", "10.0.0.5:8443"},
      {"ws://10.0.0.5/hub", "10.0.0.5:80"},
      {"ws://10.0.0.5?x=1", "10.0.0.5:80"},
      {"ws://10.0.0.5", "10.0.0.5:80"},
      {"ws://:9000", ":9000"},
      {"ws://[::1]", "[::1]"},
      {"ws://user@hub#frag", "user@hub#frag:80"},
      {"ws://", std::unexpected(invalid + "ws://")},
      {"ws:///hub", std::unexpected(invalid + "ws:///hub")},
      {"ws://?x", std::unexpected(invalid + "ws://?x")},
      {"wss://hub.zorvadex.io/bridge", std::unexpected(tls)},
      {"WS://hub:80", std::unexpected(invalid + "WS://hub:80")},
      {" ws://hub:80", std::unexpected(invalid + " ws://hub:80")},
      {"http://hub:80", std::unexpected(invalid + "http://hub:80")},
      {"", std::unexpected(invalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(zx::bridge::usb_hub_authority(c.address), c.expected);
  }
}

TEST(UsbHubAddress, TheLastAcceptedAddressStandsAndARefusalLeavesTheSlot) {
  ForwardTarget target;
  EXPECT_FALSE(target.get());
  ASSERT_TRUE(zx::bridge::set_usb_hub_address(target, "ws://10.0.0.5:8443/hub"));
  ASSERT_TRUE(zx::bridge::set_usb_hub_address(target, "ws://10.0.0.6/hub"));
  EXPECT_EQ(target.get(), "10.0.0.6:80");
  EXPECT_FALSE(zx::bridge::set_usb_hub_address(target, "wss://10.0.0.7/hub"));
  EXPECT_EQ(target.get(), "10.0.0.6:80");
}

}  // namespace
