// The page's media folder commands: share a folder picked in the folder dialog, list
// the shared folders, stop sharing one. All three answer the folder list with the
// media server's base address.
#pragma once

#include "bridge/src/service.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zx::app {

inline constexpr std::string_view kMediaDialogTitle = "Chọn thư mục ảnh / video cho Thư viện Zorvadex";

// The folder list, or null when the dialog was cancelled.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> bridge_media_add(
    shell::Shell& shell, std::shared_ptr<bridge::BridgeService> service);

boost::json::value bridge_media_list(const bridge::BridgeService& service);

boost::asio::awaitable<std::expected<boost::json::value, std::string>> bridge_media_remove(
    std::shared_ptr<bridge::BridgeService> service, std::string key);

}  // namespace zx::app
