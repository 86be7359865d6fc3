// The phone-side steps of the agent set-up that do not talk to the hub: pushing the APK
// to a temporary file on the phone, installing it with the package manager, the
// permission script, and reading the installed version code.
#pragma once

#include "device/adb_stream.hpp"
#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zx::bridge {

// 37 bytes; every asset pushed for the agent lives under it.
inline constexpr std::string_view kAssetPrefix = "/data/local/tmp/zorvadex-asset-agent-";
inline constexpr std::size_t kAssetNameLength = 17;
inline constexpr std::uint32_t kAssetMode = 33152;  // regular file, rw for the owner only

// The prefix, a name of ASCII letters, digits, '_' or '-', then ".apk" or ".bin"; at
// most 160 bytes.
[[nodiscard]] bool is_asset_path(std::string_view path);

// A phone path of its own for one install, so two installs never share a file; fails
// only when the system's random source does.
std::expected<std::string, std::string> new_agent_phone_path();

// Pushes 1 to 32 MiB to an asset path within 60 s.
boost::asio::awaitable<std::expected<void, device::AdbMediaError>> push_device_asset(
    boost::asio::ip::tcp::endpoint server, std::string serial, std::string path, std::string_view data,
    const CancelToken& cancel);

boost::asio::awaitable<std::expected<void, std::string>> install_agent_apk(
    std::shared_ptr<device::DeviceRegistry> registry, std::string transport, std::string bytes);

// One line that grants the runtime permissions and app-ops, whitelists the agent for
// idle and allows its notification listener; it always ends with success.
[[nodiscard]] std::string agent_permission_script(std::string_view package);

// The digits after the first "versionCode=", as an unsigned 64-bit number.
[[nodiscard]] std::optional<std::uint64_t> parse_version_code(std::string_view text);

}  // namespace zx::bridge
