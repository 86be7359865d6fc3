#include "bridge/src/agent/download.hpp"

#include "bridge/src/agent/local_apk.hpp"
#include "common/blocking.hpp"
#include "common/curl_url.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zx::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Bytes = std::expected<std::string, std::string>;

constexpr int kMaxRedirects = 10;
const std::string kNotConfigured = "Máy chủ chưa cấu hình APK Brvagent (BRVAGENT_APK_URL)";
const std::string kInvalidApk = "Tệp APK Brvagent không hợp lệ";
const std::string kFailedPrefix = "Không tải được APK Brvagent: ";
const std::string kUnsafeUrl = "chỉ tải qua https:// (http:// chỉ với 127.0.0.1 hoặc localhost)";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using UrlHandle = CurlUrl;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The scheme and host as libcurl itself will read them, so the rule and the request
// cannot disagree about where the request goes.
bool allowed_by_parts(const std::string& scheme, const std::string& host) {
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost");
}

// The next address of a redirect, resolved against the current one, or nothing.
std::optional<std::string> resolve(const std::string& base, const char* location) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return curl_url_part(url.get(), CURLUPART_URL);
}

struct Transfer {
  std::string body;
  bool over_limit = false;
  bool not_success = false;  // the body of a non-2xx answer is not read
  long status = 0;           // the final answer's, once its head has ended
  std::optional<std::string> location;  // that answer's first non-empty Location
  CURL* easy = nullptr;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  return value;
}

// The status is judged when the head ends: an answer that is not 2xx ends the transfer
// there, so a refusal or a redirect whose body is slow or never comes costs no waiting.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    transfer->location.reset();  // a new answer begins (after a 1xx one)
  } else if (starts_with_nocase(line, "location:")) {
    const auto value = trim_header_value(line.substr(9));
    if (!transfer->location && !value.empty()) transfer->location = std::string(value);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // 1xx heads are followed by the real answer
      transfer->status = code;
      if (code > 299) {
        transfer->not_success = true;
        return 0;
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    transfer->not_success = true;
    return 0;
  }
  const std::size_t n = size * count;
  // One byte over the limit is enough to know the answer.
  if (transfer->body.size() + n > kMaxAgentApkBytes) {
    transfer->over_limit = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

std::string curl_text(CURLcode code, const char* detail) {
  return detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// One GET after another along the redirects, each address checked before it is asked.
Bytes fetch_blocking(const std::string& first_url, std::chrono::milliseconds limit) {
  init_curl_once();
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("curl_easy_init failed"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char detail[CURL_ERROR_SIZE];
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(kFailedPrefix + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    Transfer transfer{.easy = easy.get()};
    detail[0] = '\0';
    curl_easy_reset(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
    // OpenSSL's own variable for a trusted authority file, which libcurl does not read.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca);
    const CURLcode result = curl_easy_perform(easy.get());
    if (transfer.over_limit) return std::unexpected(kInvalidApk);
    long code = transfer.status;
    if (!transfer.not_success) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK && !transfer.not_success) return std::unexpected(kFailedPrefix + curl_text(result, detail));
    if (code >= 200 && code <= 299) return std::move(transfer.body);

    // The transfer stopped at the head, so libcurl has not worked out the redirect: the
    // Location is resolved against this address here, as libcurl would.
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || !transfer.location) return std::unexpected(kFailedPrefix + "HTTP " + http_status_text(code));
    if (redirects == kMaxRedirects)
      return std::unexpected(kFailedPrefix + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    auto next = resolve(url, transfer.location->c_str());
    if (!next) return std::unexpected(kFailedPrefix + curl_easy_strerror(CURLE_URL_MALFORMAT));
    if (auto allowed = check_apk_url(*next); !allowed) return std::unexpected(std::move(allowed.error()));
    url = std::move(*next);
  }
}

// Only the newest few stay; a failure to look or to remove is no failure of the download.
void trim_cache(const fs::path& data_dir) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> cached;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("brvagent-") || !name.ends_with(".apk")) continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    if (!time_ec && entry.is_regular_file(time_ec)) cached.emplace_back(written, entry.path());
  }
  if (cached.size() <= kAgentApkCacheKeep) return;
  std::ranges::sort(cached, std::greater{});
  for (std::size_t i = kAgentApkCacheKeep; i < cached.size(); ++i) fs::remove(cached[i].second, ec);
}

Bytes download_blocking(const std::string& url, const fs::path& data_dir, std::chrono::milliseconds limit) {
  const fs::path cache = agent_apk_cache_path(data_dir, url);
  if (auto cached = read_file(cache); cached && has_zip_signature(*cached)) return std::move(*cached);

  auto body = fetch_blocking(url, limit);
  if (!body) return body;
  if (!has_zip_signature(*body)) return std::unexpected(kInvalidApk);

  // Each download writes a temporary of its own, so two phones fetching the same address
  // never write into one file; the later rename simply wins.
  std::array<unsigned char, 8> salt{};
  if (auto random = try_random_bytes(salt); !random) return std::unexpected(std::move(random.error()));
  std::string suffix = ".";
  for (unsigned char c : salt) suffix += "0123456789abcdef"[c >> 4], suffix += "0123456789abcdef"[c & 15];
  suffix += ".part";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  if (auto stored = replace_file(cache, *body,
                                 {.temp_suffix = suffix,
                                  .mode = 0644,
                                  .remove_stale_temp = false,
                                  .error_text = OsErrorText::numbered});
      !stored)
    return std::unexpected(std::move(stored.error()));
  trim_cache(data_dir);
  return body;
}

Bytes download_on_pool(const std::string& url, const fs::path& data_dir, std::chrono::milliseconds limit) {
  Bytes bytes = download_blocking(url, data_dir, limit);
  // The pool's threads live as long as the process: give back the per-thread state that
  // OpenSSL made for this transfer instead of leaving it to a thread exit that never comes.
  OPENSSL_thread_stop();
  return bytes;
}

}  // namespace

fs::path agent_apk_cache_path(const fs::path& data_dir, std::string_view url) {
  return data_dir / ("brvagent-" + sha256_hex(url) + ".apk");
}

std::expected<void, std::string> check_apk_url(std::string_view url) {
  UrlHandle parsed(curl_url());
  if (!parsed) return std::unexpected(kFailedPrefix + curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(kFailedPrefix + curl_url_strerror(rc));
  const auto scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || !allowed_by_parts(*scheme, *host)) return std::unexpected(kFailedPrefix + kUnsafeUrl);
  return {};
}

std::string http_status_text(long code) {
  namespace http = boost::beast::http;
  const auto status = code >= 0 && code <= 999 ? http::int_to_status(static_cast<unsigned>(code)) : http::status::unknown;
  if (status == http::status::unknown) return std::to_string(code) + " <unknown status code>";
  return std::to_string(code) + " " + std::string(http::obsolete_reason(status));
}

asio::awaitable<Bytes> download_agent_apk(std::string url, fs::path data_dir, std::chrono::milliseconds limit) {
  // Byte for byte: "HTTPS://" or a blank before the scheme is not an address here.
  if (!url.starts_with("https://") && !url.starts_with("http://")) co_return std::unexpected(kNotConfigured);
  if (auto allowed = check_apk_url(url); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto download = [url = std::move(url), data_dir = std::move(data_dir), limit] {
    return download_on_pool(url, data_dir, limit);
  };
  co_return co_await run_blocking(std::move(download));
}

}  // namespace zx::bridge
