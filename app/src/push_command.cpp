#include "app/src/push_command.hpp"

#include "app/src/device_commands.hpp"
#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/agent/push.hpp"
#include "bridge/src/device_list.hpp"
#include "common/text.hpp"
#include "device/adb.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using PushAnswer = std::expected<json::value, std::string>;

constexpr std::string_view kDownloadFolder = "/sdcard/Download";
constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::chrono::nanoseconds kInstallLimit = 300s;
constexpr std::chrono::nanoseconds kCleanupLimit = 10s;
constexpr std::chrono::nanoseconds kMediaScanLimit = 10s;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body is sent from where it lies: a copy of a file of up to 512 MiB would double
// the memory the call holds.
asio::awaitable<bridge::PushResult> push_body(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                              std::string phone_path, std::uint32_t mode, std::string_view body) {
  if (auto too_large = bridge::memory_push_size_error(body.size())) co_return std::unexpected(std::move(*too_large));
  const bridge::PushSource source = body;
  co_return co_await bridge::sync_send_to_phone(std::move(registry), std::move(transport), std::move(phone_path), mode,
                                                body.size(), source);
}

asio::awaitable<PushAnswer> install_apk(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                        std::string_view body) {
  if (!body.starts_with(kZipSignature)) co_return std::unexpected(std::string("Tệp này không phải APK"));
  const std::string staged = staged_apk_path(std::chrono::system_clock::now());
  auto pushed = co_await push_body(registry, transport, staged, bridge::kPushModeStaged, body);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  const std::string install = "pm install -r -g " + staged;
  auto installed = co_await bridge::run_device_job(registry, transport, install, kInstallLimit);
  // Removed whatever the install did; a leftover in /data/local/tmp is harmless.
  const std::string cleanup = "rm -f " + staged;
  (void)co_await bridge::run_device_job(registry, transport, cleanup, kCleanupLimit);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return install_answer(staged, *installed);
}

asio::awaitable<PushAnswer> push_plain_file(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                            std::string name, std::string_view body) {
  const std::string phone_path = std::string(kDownloadFolder) + "/" + bridge::safe_push_file_name(name);
  auto pushed = co_await push_body(registry, transport, phone_path, bridge::kPushModeUserFile, body);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // The file is there either way; the scan only makes it show up in galleries sooner.
  const std::string scan = "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d " +
                           device::shell_quote("file://" + phone_path);
  (void)co_await bridge::run_device_job(registry, transport, scan, kMediaScanLimit);
  co_return json::value(json::object{{"path", phone_path}, {"output", ""}});
}

}  // namespace

std::optional<std::string> readable_header(const shell::Headers& headers, std::string_view name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  const bool readable = std::ranges::all_of(found->second, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  if (!readable) return std::nullopt;
  return found->second;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string staged_apk_path(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since > system_clock::duration::zero()) {
    const auto whole = duration_cast<seconds>(since);
    const auto rest = duration_cast<nanoseconds>(since - whole);
    nanos = static_cast<unsigned __int128>(whole.count()) * 1000000000u + static_cast<unsigned>(rest.count());
  }
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  } while (nanos != 0);
  return "/data/local/tmp/zorvadex-install-" + hex + ".apk";
}

std::expected<json::value, std::string> install_answer(const std::string& staged_path, std::string_view output) {
  const std::string_view trimmed = trim_ws(output);
  if (output.find("Success") != std::string_view::npos)
    return json::value(json::object{{"path", staged_path}, {"output", trimmed}});
  // Characters, not bytes: the output is valid UTF-8, so count the bytes that start one.
  std::size_t end = 0;
  for (std::size_t kept = 0; end < trimmed.size(); ++end) {
    if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) continue;
    if (kept == kInstallOutputChars) break;
    ++kept;
  }
  return std::unexpected("Cài APK lỗi: " + std::string(trimmed.substr(0, end)));
}

asio::awaitable<PushAnswer> bridge_push(std::shared_ptr<bridge::BridgeService> service, shell::InvokeArgs args) {
  const auto* raw = std::get_if<shell::RawBody>(&args);
  if (!raw) co_return std::unexpected(std::string("Thiếu nội dung tệp"));
  std::string name = utf8_lossy(percent_decode(readable_header(raw->headers, "x-name").value_or("")));
  const std::string serial = readable_header(raw->headers, "x-serial").value_or("");
  const std::string kind = readable_header(raw->headers, "x-kind").value_or("");

  auto transport = bridge::find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  const std::string_view body(reinterpret_cast<const char*>(raw->bytes.data()), raw->bytes.size());
  if (kind == "apk") co_return co_await install_apk(service->registry, std::move(*transport), body);
  co_return co_await push_plain_file(service->registry, std::move(*transport), std::move(name), body);
}

}  // namespace zx::app
