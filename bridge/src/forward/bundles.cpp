#include "bridge/src/forward/bundles.hpp"

#include "common/blocking.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace zx::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kLocalFault = 500;
constexpr std::uint16_t kBadGateway = 502;

bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The cached bundle, only when its content still matches its name: a file changed on
// disk is removed and fetched again, never served.
std::optional<std::string> read_verified(const fs::path& path, std::string_view sha256) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (same_hex(sha256_hex(*bytes), sha256)) return std::move(*bytes);
  std::error_code ignored;
  fs::remove(path, ignored);
  return std::nullopt;
}

struct Download {
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (download.body.size() + n > kBundleSizeLimit) {
    download.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  download.body.append(data, n);
  return n;
}

struct DownloadResult {
  std::expected<std::string, std::uint16_t> body;  // the body, or the status for the phone
  std::string sha256;
};

// Blocking: runs on the pool. No redirects and plain HTTP only: the hub's authority is
// the one place a bundle may come from.
DownloadResult download_blocking(const std::string& url, const std::optional<std::string>& authorization,
                                 std::chrono::milliseconds limit) {
  CURL* curl = curl_easy_init();
  if (!curl) return {std::unexpected(kLocalFault), {}};
  Download download;
  curl_slist* headers = nullptr;
  if (authorization) headers = curl_slist_append(headers, ("authorization: " + *authorization).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  // A refusal's status is all the phone gets; its body is not read.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code == CURLE_HTTP_RETURNED_ERROR && status >= 100 && status <= 999)
    return {std::unexpected(static_cast<std::uint16_t>(status)), {}};
  if (code != CURLE_OK) return {std::unexpected(kBadGateway), {}};
  if (status < 200 || status > 299) return {std::unexpected(static_cast<std::uint16_t>(status)), {}};
  auto sha = sha256_hex(download.body);
  return {std::move(download.body), std::move(sha)};
}

// Keeps the `kBundlesKept` newest ".zip" files; failures leave files in place.
void clean_up_blocking(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> zips;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "zip") continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(path, time_ec);
    if (!time_ec) zips.emplace_back(time, path);
  }
  if (ec) ec.clear();
  std::ranges::stable_sort(zips, std::greater<>{}, &std::pair<fs::file_time_type, fs::path>::first);
  for (std::size_t i = kBundlesKept; i < zips.size(); ++i) fs::remove(zips[i].second, ec);
}

// Stores a verified body; a directory or file that cannot be written leaves the bundle
// served but not kept.
void store_blocking(const fs::path& dir, const fs::path& zip, std::string_view body) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  if (!replace_file(zip, body, ReplaceOptions{.temp_suffix = ".part"})) return;
  clean_up_blocking(dir);
}

}  // namespace

fs::path bundle_cache_path(const BundleCache& cache, std::string_view sha256) {
  return cache.dir / (std::string(sha256) + ".zip");
}

asio::awaitable<std::expected<std::string, std::uint16_t>> fetch_runner_bundle(std::shared_ptr<BundleCache> cache,
                                                                               std::string hub, HttpRequestHead head,
                                                                               std::string sha256) {
  const fs::path zip = bundle_cache_path(*cache, sha256);
  // Work on the pool owns what it reads: a cancelled request stops waiting, not the work.
  auto read_cached = [zip, sha256] { return read_verified(zip, sha256); };
  if (auto cached = co_await run_blocking(read_cached)) co_return std::move(*cached);

  Semaphore lock(1);
  {
    std::lock_guard guard(cache->locks_lock);
    lock = cache->locks.try_emplace(sha256, 1).first->second;
  }
  auto permit = co_await lock.async_acquire(asio::use_awaitable);
  if (auto cached = co_await run_blocking(read_cached)) co_return std::move(*cached);

  const std::string url = "http://" + hub + head.target;
  std::optional<std::string> authorization = find_header(head, "authorization");
  if (authorization && !passes_header_filter("authorization", *authorization)) authorization.reset();
  const auto limit = cache->download_limit;
  auto download = [url, authorization, limit] { return download_blocking(url, authorization, limit); };
  auto result = co_await run_blocking(std::move(download));
  if (!result.body) co_return std::unexpected(result.body.error());
  if (result.sha256 != sha256) co_return std::unexpected(kBadGateway);
  auto body = std::make_shared<std::string>(std::move(*result.body));
  auto store = [dir = cache->dir, zip, body] { store_blocking(dir, zip, *body); };
  co_await run_blocking(std::move(store));
  co_return std::move(*body);
}

}  // namespace zx::bridge
