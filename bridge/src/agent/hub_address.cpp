#include "bridge/src/agent/hub_address.hpp"

namespace zx::bridge {

std::expected<std::string, std::string> usb_hub_authority(std::string_view address) {
  const auto invalid = [&] { return std::unexpected("Địa chỉ hub không hợp lệ: " + std::string(address)); };
  // Byte for byte: "WS://" or a blank before the scheme is not a hub address.
  if (address.starts_with("ws://")) {
    std::string_view authority = address.substr(5);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (authority.empty()) return invalid();
    if (authority.find(':') != std::string_view::npos) return std::string(authority);
    return std::string(authority) + ":80";
  }
  if (address.starts_with("wss://"))
    return std::unexpected(std::string("Hub dùng wss:// — đường USB chưa hỗ trợ, hãy dùng Wi-Fi (via=net)"));
  return invalid();
}

std::expected<void, std::string> set_usb_hub_address(ForwardTarget& target, std::string_view address) {
  auto authority = usb_hub_authority(address);
  if (!authority) return std::unexpected(std::move(authority.error()));
  target.set(std::move(*authority));
  return {};
}

}  // namespace zx::bridge
