// The runner bundle cache: zip files named by the SHA-256 of their content, fetched
// from the hub once and kept in "runner-bundles" of the data directory, the three
// newest after each download. Every byte handed to a phone has been checked against
// the bundle's name, whether it comes from the hub or from the cache.
#pragma once

#include "bridge/src/forward/heads.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zx::bridge {

inline constexpr std::size_t kBundleSizeLimit = 256u * 1024 * 1024;
inline constexpr std::size_t kBundlesKept = 3;

struct BundleCache {
  explicit BundleCache(std::filesystem::path d, std::chrono::milliseconds limit = std::chrono::seconds(120))
      : dir(std::move(d)), download_limit(limit) {}

  std::filesystem::path dir;
  std::chrono::milliseconds download_limit;  // one download, body included

  std::mutex locks_lock;  // guards `locks`; held only to find or add an entry
  std::map<std::string, Semaphore, std::less<>> locks;  // one download at a time per bundle
};

[[nodiscard]] std::filesystem::path bundle_cache_path(const BundleCache& cache, std::string_view sha256);

// The bundle's bytes, or the HTTP status for the phone (the hub's refusal, 502 when the
// hub cannot be reached or sends other bytes than the name promises, 500 for a local
// fault).
boost::asio::awaitable<std::expected<std::string, std::uint16_t>> fetch_runner_bundle(
    std::shared_ptr<BundleCache> cache, std::string hub, HttpRequestHead head, std::string sha256);

}  // namespace zx::bridge
