// Where the forward port sends the phones' traffic on the "usb" route: the hub's
// authority (host:port), taken from the hub address of the hub's set-up reply.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zx::bridge {

// Written by the agent set-ups, read by the forward port; empty until a set-up gives
// a hub authority. Each write replaces the last.
class ForwardTarget {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    std::shared_lock lock(target_lock_);
    return target_;
  }
  void set(std::string authority) {
    std::unique_lock lock(target_lock_);
    target_ = std::move(authority);
  }

 private:
  mutable std::shared_mutex target_lock_;  // guards `target_`
  std::optional<std::string> target_;
};

// "ws://host[:port]/..." gives "host:port" (":80" when no ':' is in the authority); a
// "wss://" address and anything else are refused with their texts.
std::expected<std::string, std::string> usb_hub_authority(std::string_view address);

// Stores the authority of `address`, or leaves the slot alone and returns the refusal.
std::expected<void, std::string> set_usb_hub_address(ForwardTarget& target, std::string_view address);

}  // namespace zx::bridge
