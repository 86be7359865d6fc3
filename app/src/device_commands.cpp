/*
 * Runs the page's phone commands against a device chosen by serial. bridge_adb trims and screens
 * the command line, looks up the phone's online transport, and hands the line to the bridge's job
 * runner under the limit from adb_job_limit. bridge_screencap looks up the transport, takes a
 * cancel token from the registry and calls capture_screenshot. That runs open_and_read under a
 * guard that stops it at the deadline or on cancel. open_and_read opens a device stream on the
 * screencap service, and read_screenshot reads it to its end, bounded in size and checked for a
 * PNG start.
 */
#include "app/src/device_commands.hpp"

#include "bridge/src/agent/guard.hpp"
#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/device_list.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"
#include "device/adb_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zx::app {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kScreencapService = "exec:screencap -p";
constexpr std::string_view kScreencapFailed = "Không chụp được màn hình: ";

using Capture = std::expected<shell::Bytes, std::string>;

// Reads to the end of the stream, one byte past the bound at most, so an oversized
// image is noticed without holding more than the bound.
asio::awaitable<Capture> read_screenshot(tcp::socket& socket) {
  shell::Bytes image;
  image.reserve(kScreencapReserveBytes);
  for (;;) {
    const std::size_t had = image.size();
    // At the top of the loop had never exceeds the bound, since a larger image returns below, so
    // room is at least 1. For example, with had = max - 100000, room = min(262144, 100001) =
    // 100001.
    const std::size_t room = std::min(kScreencapReadBytes, kScreencapMaxBytes + 1 - had);
    image.resize(had + room);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(image.data() + had, room), asio::as_tuple(asio::use_awaitable));
    // Shrinks the buffer back to what was read, so unread room never stays in the image. This runs
    // before the end-of-stream check, so bytes that arrive with it are kept.
    image.resize(had + n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(std::string(kScreencapFailed) + ec.message());
    // Reaching max + 1 bytes is the only way to exceed the bound, and it is refused.
    if (image.size() > kScreencapMaxBytes) co_return std::unexpected(std::string("Ảnh màn hình lớn bất thường"));
  }
  constexpr std::uint8_t kPngStart[] = {0x89, 0x50, 0x4E, 0x47};
  // Checked only after the full read: fewer than four bytes, or any other start, is refused.
  if (image.size() < 4 || !std::equal(std::begin(kPngStart), std::end(kPngStart), image.begin()))
    co_return std::unexpected(std::string("Máy không trả về ảnh PNG"));
  co_return image;
}

asio::awaitable<Capture> open_and_read(tcp::endpoint adb_server, std::string transport, CancelToken cancel) {
  std::string service(kScreencapService);
  auto opened = co_await device::open_device_stream(adb_server, std::move(transport), std::move(service), cancel);
  // A stream that does not open is reported in the media error's wording, and no read is
  // attempted.
  if (!opened) co_return std::unexpected(std::string(kScreencapFailed) + device::format_adb_media_error(opened.error()));
  co_return co_await read_screenshot(*opened);
}

}  // namespace

std::chrono::nanoseconds adb_job_limit(std::optional<double> timeout_seconds) {
  double seconds = timeout_seconds.value_or(30.0);
  // The negated test also sends NaN to 1 s. For example, 0.5 gives 1 s, 2.5 stays 2.5 s, and 450
  // or infinity gives 300 s.
  if (!(seconds >= 1.0)) seconds = 1.0;
  if (seconds > 300.0) seconds = 300.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

asio::awaitable<std::expected<std::string, std::string>> bridge_adb(std::shared_ptr<bridge::BridgeService> service,
                                                                    std::string serial, std::string command,
                                                                    std::optional<double> timeout_seconds) {
  // Empty command, guard, device, job: a refused command never looks at the phone.
  const std::string trimmed(trim_ws(command));
  // Checked on the trimmed text, so a command of only whitespace is refused as empty.
  if (trimmed.empty()) co_return std::unexpected(std::string("Lệnh trống."));
  if (auto reason = bridge::check_dangerous_command(trimmed, kProtectedPackage, /*reboot_allowed=*/true))
    co_return std::unexpected(bridge::command_refusal_text(*reason));
  auto transport = bridge::find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  const auto limit = adb_job_limit(timeout_seconds);
  // The trimmed line, not the one received, is what runs.
  co_return co_await bridge::run_device_job(service->registry, std::move(*transport), trimmed, limit);
}

asio::awaitable<Capture> bridge_screencap(std::shared_ptr<bridge::BridgeService> service, std::string serial) {
  auto transport = bridge::find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  // A child of the registry's root: the bridge's shut-down ends the capture.
  const CancelToken token = service->registry->issue_cancel_token();
  const tcp::endpoint adb_server = service->registry->adb().server;
  co_return co_await capture_screenshot(adb_server, std::move(*transport), token);
}

asio::awaitable<Capture> capture_screenshot(tcp::endpoint adb_server, std::string transport, CancelToken cancel,
                                            std::chrono::steady_clock::duration limit) {
  // The deadline is fixed when the guard starts, so it covers opening the stream as well as
  // reading it.
  auto ended = co_await run_guarded(open_and_read(adb_server, std::move(transport), cancel), &cancel,
                                    Clock::now() + limit);
  if (!ended) {
    // A timeout gets its own text, and every other early end is reported as a cancelled media
    // error.
    if (ended.error() == GuardEnd::timed_out) co_return std::unexpected(std::string("Chụp màn hình quá 20 giây"));
    co_return std::unexpected(std::string(kScreencapFailed) +
                              device::format_adb_media_error({device::AdbMediaError::Kind::Cancelled, {}}));
  }
  // A finished capture passes on unchanged, including its own failure text.
  co_return std::move(*ended);
}

}  // namespace zx::app
