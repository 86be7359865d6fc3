// The hub's requests for shared files: a piece of a file (media_read) and a whole file
// pushed to a phone (media_push). Both open the file through the library's checks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zx::bridge {

struct BridgeService;

inline constexpr std::uint64_t kMediaReadMaxBytes = 524288;

// {"data": Base64 of the bytes, "size": the whole file's size}
boost::asio::awaitable<std::expected<boost::json::object, std::string>> media_read(
    std::shared_ptr<BridgeService> service, std::string key, std::string rel, std::uint64_t offset,
    std::uint64_t length);

// {"size": the file's size}
boost::asio::awaitable<std::expected<boost::json::object, std::string>> media_push(
    std::shared_ptr<BridgeService> service, std::string key, std::string rel, std::string serial,
    std::string phone_path);

}  // namespace zx::bridge
