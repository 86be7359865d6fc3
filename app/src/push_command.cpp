/*
 * Handles a file dropped on a phone from the page. bridge_push reads the raw body and its x-name,
 * x-serial and x-kind headers, finds the online device's transport for the serial, then branches.
 * An "apk" kind goes to install_apk, which checks the zip signature, pushes the bytes to a staged
 * temporary path, runs the install, removes the staged file and turns the output into an answer.
 * Any other kind goes to push_plain_file, which pushes into the Download folder and asks the media
 * scanner to index the file. Both push through push_body, and each device command runs under its
 * own time limit.
 */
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

// Non-APK files land here, under the name that safe_push_file_name gives them.
constexpr std::string_view kDownloadFolder = "/sdcard/Download";
// An APK is a zip archive, so its body must begin with these four bytes.
constexpr std::string_view kZipSignature = "PK\x03\x04";
// The install gets a long limit; the cleanup and the media scan are best-effort, and their results
// are discarded.
constexpr std::chrono::nanoseconds kInstallLimit = 300s;
constexpr std::chrono::nanoseconds kCleanupLimit = 10s;
constexpr std::chrono::nanoseconds kMediaScanLimit = 10s;

// The body is sent from where it lies: a copy of a file of up to 512 MiB would double
// the memory the call holds.
asio::awaitable<bridge::PushResult> push_body(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                              std::string phone_path, std::uint32_t mode, std::string_view body) {
  // The size check runs before any transfer, so an oversized body fails without touching the
  // device.
  if (auto too_large = bridge::memory_push_size_error(body.size())) co_return std::unexpected(std::move(*too_large));
  // The source is a view over body, so the bytes must stay alive across the await; bridge_push's
  // args keeps them alive.
  const bridge::PushSource source = body;
  co_return co_await bridge::sync_send_to_phone(std::move(registry), std::move(transport), std::move(phone_path), mode,
                                                body.size(), source);
}

asio::awaitable<PushAnswer> install_apk(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                        std::string_view body) {
  // A non-zip body is refused before anything is staged or sent.
  if (!body.starts_with(kZipSignature)) co_return std::unexpected(std::string("Tệp này không phải APK"));
  // The name comes from the current time in nanoseconds, so installs at different instants use
  // different files.
  const std::string staged = staged_apk_path(std::chrono::system_clock::now());
  auto pushed = co_await push_body(registry, transport, staged, bridge::kPushModeStaged, body);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // The staged path holds only fixed text and hex digits, so it needs no shell quoting.
  const std::string install = "pm install -r -g " + staged;
  // The result is kept but judged only after the cleanup, so the staged file is removed even when
  // the install failed.
  auto installed = co_await bridge::run_device_job(registry, transport, install, kInstallLimit);
  // Removed whatever the install did; a leftover in /data/local/tmp is harmless.
  const std::string cleanup = "rm -f " + staged;
  (void)co_await bridge::run_device_job(registry, transport, cleanup, kCleanupLimit);
  // A job that did not run (an error from run_device_job) is reported as is; a job that ran is
  // judged on its output.
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return install_answer(staged, *installed);
}

asio::awaitable<PushAnswer> push_plain_file(std::shared_ptr<device::DeviceRegistry> registry, std::string transport,
                                            std::string name, std::string_view body) {
  // The raw name is never used directly; it always passes through safe_push_file_name first.
  const std::string phone_path = std::string(kDownloadFolder) + "/" + bridge::safe_push_file_name(name);
  auto pushed = co_await push_body(registry, transport, phone_path, bridge::kPushModeUserFile, body);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // The file is there either way; the scan only makes it show up in galleries sooner.
  const std::string scan = "am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d " +
                           device::shell_quote("file://" + phone_path);
  (void)co_await bridge::run_device_job(registry, transport, scan, kMediaScanLimit);
  // The same {path, output} shape as an install answer, with an empty output.
  co_return json::value(json::object{{"path", phone_path}, {"output", ""}});
}

}  // namespace

// Only a RawBody argument is accepted; any other argument form is refused.
asio::awaitable<PushAnswer> bridge_push(std::shared_ptr<bridge::BridgeService> service, shell::InvokeArgs args) {
  const auto* raw = std::get_if<shell::RawBody>(&args);
  if (!raw) co_return std::unexpected(std::string("Thiếu nội dung tệp"));
  // The name header is percent-decoded and made valid UTF-8, so "a%20b.txt" becomes "a b.txt". A
  // missing or unreadable header gives an empty name.
  std::string name = utf8_lossy(percent_decode(readable_header(raw->headers, "x-name").value_or("")));
  const std::string serial = readable_header(raw->headers, "x-serial").value_or("");
  const std::string kind = readable_header(raw->headers, "x-kind").value_or("");

  // The serial must match a device that is online now; otherwise the call fails with kDeviceGone.
  auto transport = bridge::find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  // The view points into raw->bytes, which lives in args for the whole coroutine.
  const std::string_view body(reinterpret_cast<const char*>(raw->bytes.data()), raw->bytes.size());
  // Only an exact "apk" installs; a missing or different kind pushes a plain file.
  if (kind == "apk") co_return co_await install_apk(service->registry, std::move(*transport), body);
  co_return co_await push_plain_file(service->registry, std::move(*transport), std::move(name), body);
}

}  // namespace zx::app
