// The hub's requests for shared files: a piece of a file (media_read) and a whole file
// pushed to a phone (media_push). Both open the file through the library's checks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zx::bridge {

struct BridgeService;

inline constexpr std::uint64_t kMediaReadMaxBytes = 524288;
// The most a request waits for a shared folder's file to open and, for media_read, be
// read, and media_push for each block of the file it reads: a share whose server has
// stalled is answered with an error instead.
inline constexpr std::chrono::seconds kMediaFileWait{30};

// {"data": Base64 of the bytes, "size": the whole file's size}
boost::asio::awaitable<std::expected<boost::json::object, std::string>> media_read(
    std::shared_ptr<BridgeService> service, std::string key, std::string rel, std::uint64_t offset,
    std::uint64_t length, std::chrono::nanoseconds limit = kMediaFileWait);

// {"size": the file's size}
boost::asio::awaitable<std::expected<boost::json::object, std::string>> media_push(
    std::shared_ptr<BridgeService> service, std::string key, std::string rel, std::string serial,
    std::string phone_path, std::chrono::nanoseconds limit = kMediaFileWait);

}  // namespace zx::bridge
