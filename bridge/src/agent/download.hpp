// The agent APK from the address the hub gives, kept in a small cache in the data
// directory so that later set-ups (and later runs) fetch nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zx::bridge {

inline constexpr std::chrono::milliseconds kAgentApkDownloadLimit = std::chrono::seconds(180);
// Cache files kept after a new one is stored, newest first.
inline constexpr std::size_t kAgentApkCacheKeep = 3;

// "brvagent-{sha256 of the URL's exact bytes}.apk" in `data_dir`.
[[nodiscard]] std::filesystem::path agent_apk_cache_path(const std::filesystem::path& data_dir, std::string_view url);

// Only https, or plain http to 127.0.0.1 or localhost: code that will be installed on a
// phone never travels in the clear over a network. Redirects are held to the same rule.
// Fails with the text the download gives for such an address.
std::expected<void, std::string> check_apk_url(std::string_view url);

// "{code} {reason}" with the standard reason phrase, or "<unknown status code>".
[[nodiscard]] std::string http_status_text(long code);

// The APK bytes from the cache or the network; `limit` covers the whole transfer.
boost::asio::awaitable<std::expected<std::string, std::string>> download_agent_apk(
    std::string url, std::filesystem::path data_dir, std::chrono::milliseconds limit = kAgentApkDownloadLimit);

}  // namespace zx::bridge
