/*
 * Carries out the update check, the download and the signature verification. check_update and
 * download_update both go through http_get, which follows redirects itself so check_update_url
 * vets every address before libcurl contacts it, under one deadline for the whole chain and an
 * optional size cap enforced from the announced length and while the body streams in.
 * parse_update_offer reads the offer's JSON. prepare_installer then decodes the minisign key,
 * verifies the signature and its trusted comment, compares versions numerically and writes the
 * installer into a newly created file.
 */
#include "shell/updater.hpp"

#include "common/curl_url.hpp"
#include "common/random.hpp"

#include <boost/json/parse.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace zx::shell {

namespace {

#if defined(__x86_64__)
// The build's architecture, substituted for {{arch}}; any other architecture asks for "unknown".
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes just past the inserted text, so a replacement containing `from` is not
  // expanded again: for "a{{x}}b" with "{{x}}" to "y", the match at 1 gives "ayb" and the next
  // search starts at 2.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

using UrlHandle = CurlUrl;

// The next address of a redirect, resolved against the current one, or nothing.
std::optional<std::string> resolve_location(const std::string& base, const char* location) {
  UrlHandle url(curl_url());
  // Setting the base first makes a relative Location such as "/files/b" resolve against the
  // current address.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets a location with another scheme parse, so the next hop's
  // check_update_url refuses it with kUnsafeUpdateUrl instead of a malformed-address error.
  if (curl_url_set(url.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return curl_url_part(url.get(), CURLUPART_URL);
}

// State shared between one request and on_body through CURLOPT_WRITEDATA; a fresh one per hop
// starts each body empty.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  const ChunkProgress* progress = nullptr;
  std::optional<std::uint64_t> max_bytes;
  bool too_large = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A redirect's own body is neither the answer nor progress.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning n rather than 0 lets the redirect's transfer finish so its Location can be read.
  if (is_redirect(status)) return n;
  // An answer without a length, or one that lies about it, stops here: returning less
  // than given ends the transfer.
  if (transfer->max_bytes && transfer->body.size() + n > *transfer->max_bytes) {
    // The flag lets http_get_once tell this abort, which libcurl reports as a write error, from a
    // real failure.
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  if (transfer->progress && *transfer->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<std::uint64_t> known;
    // libcurl gives -1 when no length was announced, which becomes an empty total.
    if (total >= 0) known = static_cast<std::uint64_t>(total);
    (*transfer->progress)(n, known);
  }
  return n;
}

// Five redirects may be followed, six requests in all: a request made with redirects equal to 5
// that is redirected again ends with curl's too-many-redirects text.
constexpr int kMaxRedirects = 5;

// One GET after another along the redirects, each address checked before it is asked;
// gives the last answer's status and body.
std::expected<std::pair<long, std::string>, std::string> http_get_once(const std::string& first_url,
                                                                 std::chrono::seconds timeout,
                                                                 const ChunkProgress* progress,
                                                                 std::optional<std::uint64_t> max_bytes) {
  // A function-local static, so curl_global_init runs once per process even when pool threads
  // start transfers together, and its failure is remembered for later calls.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return std::unexpected(std::string("libcurl could not start"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("libcurl could not start"));
  // One deadline covers the whole chain: each hop gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    if (auto allowed = check_update_url(url); !allowed) return std::unexpected(allowed.error());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    Transfer transfer{curl.get(), {}, progress, max_bytes};
    char error[CURL_ERROR_SIZE] = {};
    // The handle is reused across hops; reset clears the previous hop's options.
    curl_easy_reset(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // CURLOPT_FOLLOWLOCATION is never set, so libcurl does not follow redirects; the loop does,
    // checking each address first.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    // Keeps libcurl from using signals for timeouts, which matters on threads other than the main
    // one.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "zorvadex-desktop");
    // An announced length above the limit is refused before any of the body is read.
    if (max_bytes)
      curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(*max_bytes, INT64_MAX)));
    const CURLcode done = curl_easy_perform(curl.get());
    // A body stopped by on_body and an announced length refused by libcurl give the same size
    // error.
    if (transfer.too_large || done == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected(update_too_large_text(*max_bytes));
    if (done != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(done)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // REDIRECT_URL tells where a redirect would lead without following it; it stays null when the
    // answer had no Location.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    // A non-redirect status, or a redirect without Location, is handed back with its body for the
    // caller to judge.
    if (!is_redirect(status) || !location) return std::pair{status, std::move(transfer.body)};
    if (redirects == kMaxRedirects) return std::unexpected(std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
    auto next = resolve_location(url, location);
    if (!next) return std::unexpected(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)));
    url = std::move(*next);
  }
}

// Transfers run on pool threads that live as long as the process: the TLS library's
// per-thread state is given back after each one instead of lingering on the thread.
std::expected<std::pair<long, std::string>, std::string> http_get(const std::string& url, std::chrono::seconds timeout,
                                                                 const ChunkProgress* progress,
                                                                 std::optional<std::uint64_t> max_bytes = std::nullopt) {
  auto got = http_get_once(url, timeout, progress, max_bytes);
  OPENSSL_thread_stop();
  return got;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // An upper bound on the decoded size: 4 characters give room for 6 bytes and decode to 3.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  // Characters outside the alphabet, whitespace included since none are ignored, make this fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives {"a", "b"}: a final newline adds no empty line, and empty text gives no
  // lines.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<unsigned long> version_numbers(std::string_view text) {
  std::vector<unsigned long> parts;
  unsigned long value = 0;
  bool digits = false;
  // "1.2.3" gives {1, 2, 3} and "1..2" gives {1, 0, 2}; a trailing dot, empty text or any other
  // character gives the empty list that is_newer_version rejects.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else if (c == '.') {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      return {};  // pre-release and build parts are not offered as updates
    }
  }
  if (!digits) return {};
  parts.push_back(value);
  return parts;
}

}  // namespace

std::expected<void, std::string> check_update_url(const std::string& url) {
  // The scheme and host as libcurl itself reads them, so the rule and the request
  // cannot disagree about where the request goes.
  UrlHandle parsed(curl_url());
  // A text libcurl cannot parse is refused like a disallowed address.
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const auto scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
    const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
    if (scheme == "https") return {};
    // Plain http is allowed only to these two loopback names; other loopback addresses are
    // refused.
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return {};
  }
  return std::unexpected(std::string(kUnsafeUpdateUrl));
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

std::expected<UpdateOffer, std::string> parse_update_offer(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return std::unexpected(std::string("the update service's answer is not a JSON object"));
  const auto& object = value.as_object();
  UpdateOffer offer;
  // The required fields are read in this order and the first missing or non-string one is named;
  // other members are ignored.
  for (auto [key, field] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
    const auto* found = object.if_contains(key);
    if (!found || !found->is_string())
      return std::unexpected("the update service's answer has no text `" + std::string(key) + "`");
    *field = std::string(found->as_string());
  }
  // Absent or non-string notes are left empty without failing.
  if (const auto* notes = object.if_contains("notes"); notes && notes->is_string())
    offer.notes = std::string(notes->as_string());
  return offer;
}

std::expected<std::optional<UpdateOffer>, std::string> check_update(const std::string& endpoint,
                                                                    std::string_view current_version,
                                                                    std::chrono::seconds timeout) {
  auto answer = http_get(fill_endpoint(endpoint, current_version), timeout, nullptr);
  if (!answer) return std::unexpected(answer.error());
  // 204 means no update; any status other than 200, a redirect without Location included, is an
  // error.
  if (answer->first == 204) return std::optional<UpdateOffer>();
  if (answer->first != 200)
    return std::unexpected("the update service answered with status " + std::to_string(answer->first));
  auto offer = parse_update_offer(answer->second);
  if (!offer) return std::unexpected(offer.error());
  return std::optional<UpdateOffer>(std::move(*offer));
}

std::string update_too_large_text(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The default cap, 512 MiB, reads "512 MiB"; a cap of 1000 reads "1000 bytes".
  if (max_bytes % kMiB == 0) return "the update is larger than " + std::to_string(max_bytes / kMiB) + " MiB";
  return "the update is larger than " + std::to_string(max_bytes) + " bytes";
}

std::expected<std::string, std::string> download_update(const UpdateOffer& offer, std::chrono::seconds timeout,
                                                        const ChunkProgress& progress, std::uint64_t max_bytes) {
  auto answer = http_get(offer.url, timeout, &progress, max_bytes);
  if (!answer) return std::unexpected(answer.error());
  if (answer->first != 200) return std::unexpected("the download answered with status " + std::to_string(answer->first));
  return std::move(answer->second);
}

std::expected<MinisignKey, std::string> decode_minisign_public_key(std::string_view pubkey_base64) {
  const std::string bad = "the update key is not a minisign public key";
  auto file = base64_decode(pubkey_base64);
  if (!file) return std::unexpected(bad);
  auto lines = text_lines(*file);
  // An untrusted comment line, then the key line; lines after the second are ignored.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(bad);
  auto raw = base64_decode(lines[1]);
  // 42 bytes: 2 for "Ed", 8 for the key id, 32 for the Ed25519 key, copied from offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(bad);
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_text,
                                                 const MinisignKey& key) {
  const std::string bad = "the update's signature is not valid";
  auto lines = text_lines(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Lines in order: untrusted comment, signature, trusted comment, global signature; later lines
  // are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return std::unexpected(bad);
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the Ed25519 signature at offset 10.
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(bad);
  // The key id is compared before any signature check, so another key's file gets its own message.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("the update was signed with another key"));
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);
  const auto algorithm = signature->substr(0, 2);
  int checked = -1;
  if (algorithm == "Ed") {
    checked = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  } else if (algorithm == "ED") {
    // "ED" signs the 64-byte BLAKE2b hash of the data rather than the data itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    checked = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
  }
  // An algorithm other than "Ed" and "ED" leaves checked at -1 and is refused here.
  if (checked != 0) return std::unexpected(bad);
  // The global signature covers the 64 signature bytes followed by the trusted comment, so an
  // altered comment fails even when the file signature holds.
  std::string signed_comment(signature->substr(10, 64));
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(bad);
  return {};
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto a = version_numbers(offered);
  auto b = version_numbers(running);
  // An unreadable version is never newer, and nothing is newer than an unreadable running version.
  if (a.empty() || b.empty()) return false;
  // Zero padding makes "1.2" equal "1.2.0"; vectors then compare part by part, so {0, 2, 0} beats
  // {0, 1, 8}.
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  return a > b;
}

std::expected<std::filesystem::path, std::string> prepare_installer(const UpdateOffer& offer, std::string_view bytes,
                                                                   const UpdaterPluginSettings& settings,
                                                                   std::string_view running_version,
                                                                   const std::filesystem::path& folder) {
  // libsodium must be initialised before use; a repeat call returns 1 and passes.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  auto key = decode_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  if (auto verified = verify_minisign(bytes, offer.signature, *key); !verified) return std::unexpected(verified.error());
  if (!is_newer_version(offer.version, running_version))
    return std::unexpected("the update " + offer.version + " is not newer than " + std::string(running_version));
  // A new name each time, created exclusively: nothing planted there is ever run.
  auto path = folder / ("zorvadex-installer-" + random_hex(8));
  // O_EXCL fails if the name exists and O_NOFOLLOW refuses a symbolic link; 0700 gives at most
  // owner-only access, as the umask can only remove bits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  // write may take fewer bytes than asked, so it loops, retrying calls interrupted by a signal.
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is taken before close and remove can change errno; the partial file is
      // deleted.
      const std::string text = std::strerror(errno);
      ::close(fd);
      std::filesystem::remove(path);
      return std::unexpected(text);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return path;
}

std::vector<std::string> installer_arguments(std::string_view install_mode) {
  // Any mode other than "passive", the empty one included, starts the installer with no arguments.
  if (install_mode == "passive") return {"--passive"};
  return {};
}

}  // namespace zx::shell
