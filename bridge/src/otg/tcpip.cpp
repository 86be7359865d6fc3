/*
 * Switches phones plugged in over USB to network adb and can then connect to them over the LAN.
 * switch_to_network_adb checks that every transport is still a ready USB device, validates the
 * request and takes the single tcpip permit. It then runs open_network_port for kTcpipBatch
 * transports at a time. Each call lists the phone's addresses with a device job, takes that
 * transport's scheduler permit, and sends "tcpip:<port>" through the adb server, reading one reply
 * line. When asked to connect and some switch succeeded, it waits a pause and then tries each
 * phone's endpoints best first, remembering those that connect. The results are sorted by serial
 * for write_tcpip_results_json.
 */
#include "bridge/src/otg/tcpip.hpp"

#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/otg/addresses.hpp"
#include "bridge/src/otg/connect.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/service.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/task_set.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <set>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

using Switched = std::optional<std::string>;  // nothing, or why the switch failed

asio::awaitable<Switched> switch_exchange(tcp::endpoint adb_server, std::string transport, std::uint16_t port,
                                          CancelToken cancel) {
  std::string service = "tcpip:" + std::to_string(port);
  auto opened = co_await device::open_device_stream(adb_server, std::move(transport), std::move(service), cancel);
  // A failure to open the stream is mapped to the page's text by adb_stream_error_text.
  if (!opened) co_return adb_stream_error_text(opened.error());
  tcp::socket socket = std::move(*opened);
  std::string line;
  // Reads one byte at a time until a newline or EOF, so a reply without a final newline is still
  // judged. The line is capped at kTcpipMaxReplyLine bytes.
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) co_return platform::error_code_text(ec);
    // A zero-length read without an error is simply retried.
    if (n == 0) continue;
    if (byte == '\n') break;
    if (line.size() == kTcpipMaxReplyLine) co_return std::string("Máy trả lời quá dài");
    line.push_back(byte);
  }
  // Success needs the exact reply for this port, e.g. "restarting in TCP mode port: 5555" for port
  // 5555; anything else becomes an error text.
  co_return tcpip_reply_error(line, port);
}

asio::awaitable<bool> pause(std::chrono::nanoseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
  // Returns true only after the timer fires; callers treat a failed run_guarded as a stop.
  co_return true;
}

}  // namespace

std::string adb_stream_error_text(const device::AdbMediaError& error) {
  using Kind = device::AdbMediaError::Kind;
  switch (error.kind) {
    case Kind::Io: return "Không nối được adb server: " + error.detail;
    case Kind::Protocol: return "adb server trả lời sai giao thức";
    case Kind::TimedOut: return "Máy không trả lời";
    case Kind::Cancelled: return std::string(kStoppedText);
    case Kind::InvalidArgument: return std::string(kTransportText);
    case Kind::Rejected: return "Máy chưa sẵn sàng — mở khoá điện thoại và bấm \"Cho phép gỡ lỗi USB\"";
  }
  // Reached only for a kind value outside the listed cases.
  return "adb server trả lời sai giao thức";
}

std::optional<std::string> tcpip_reply_error(std::string_view line, std::uint16_t port) {
  // The lossy conversion keeps invalid bytes from the phone out of the message, and utf8_prefix
  // caps the quoted reply at 160 units.
  const std::string decoded = utf8_lossy(line);
  const std::string_view trimmed = trim_ws(decoded);
  if (trimmed == "restarting in TCP mode port: " + std::to_string(port)) return std::nullopt;
  if (trimmed.empty()) return std::string("Máy không xác nhận mở cổng mạng");
  return "Máy không mở được cổng: " + std::string(utf8_prefix(trimmed, 160));
}

asio::awaitable<TcpipResult> open_network_port(std::string transport, tcp::endpoint adb_server,
                                               std::shared_ptr<device::DeviceRegistry> registry, CancelToken cancel,
                                               std::uint16_t port) {
  TcpipResult result;
  result.serial = transport;
  std::string command(kPhoneAddressCommand);
  auto listing = co_await run_device_job(registry, transport, std::move(command), std::chrono::seconds(10));
  // A failed listing is not fatal: ips stays empty and the switch still goes ahead, but a later
  // connect has no endpoint to try for this phone.
  if (listing) result.ips = parse_phone_addresses(*listing);

  auto scheduler = registry->scheduler();
  // The per-transport permit from the scheduler is held through the switch exchange, so it does
  // not overlap other scheduled work on the same transport.
  auto permit = co_await device::acquire_device_permit(std::move(scheduler), transport, cancel);
  if (!permit) {
    result.error = device::format_scheduler_error(permit.error());
    co_return result;
  }
  auto switched = co_await run_guarded(switch_exchange(adb_server, transport, port, cancel), &cancel,
                                       Clock::now() + std::chrono::seconds(15));
  // Within the 15-second deadline, a stop gives the stop text and running out of time gives its
  // own message.
  if (!switched) {
    result.error = switched.error() == GuardEnd::cancelled ? std::string(kStoppedText)
                                                            : std::string("Mở cổng quá lâu không xong");
  } else {
    result.error = std::move(*switched);
  }
  // ok is true exactly when no error text was set.
  result.ok = !result.error;
  co_return result;
}

asio::awaitable<std::expected<std::vector<TcpipResult>, std::string>> switch_to_network_adb(
    std::shared_ptr<BridgeService> service, CancelToken service_cancel, std::vector<std::string> transports,
    std::uint16_t port, bool connect, TcpipTimings timings) {
  {
    // Only ready transports without ':' count as USB. A single requested transport missing from
    // that set fails the whole request before any work is done.
    std::set<std::string, std::less<>> usb;
    for (const auto& device : clone_bridge_devices(service->devices)) {
      if (device.state == "device" && device.transport.find(':') == std::string::npos) usb.insert(device.transport);
    }
    for (const auto& transport : transports) {
      if (!usb.contains(transport)) co_return std::unexpected("Máy " + transport + " không còn cắm USB vào máy tính này");
    }
  }
  auto work = check_tcpip_request(transports, port);
  if (!work) co_return std::unexpected(std::move(work.error()));
  // The busy check comes after validation, so invalid requests report their own error; a
  // concurrent switch fails at once instead of waiting.
  auto permit = service->net->tcpip_permit.try_acquire();
  if (!permit) co_return std::unexpected(std::string(kTcpipBusyText));

  const auto registry = service->registry;
  const tcp::endpoint adb_server = registry->adb().server;
  std::vector<TcpipResult> results;
  for (std::size_t start = 0; start < work->size(); start += kTcpipBatch) {
    // Cancellation is checked before and after each batch, and results gathered so far are
    // discarded on a stop.
    if (service_cancel.cancelled()) co_return std::unexpected(std::string(kStoppedText));
    const std::size_t end = std::min(work->size(), start + kTcpipBatch);
    std::vector<asio::awaitable<TcpipResult>> tasks;
    for (std::size_t i = start; i < end; ++i)
      tasks.push_back(open_network_port((*work)[i], adb_server, registry, service_cancel, port));
    auto batch = co_await run_task_set(std::move(tasks));
    if (service_cancel.cancelled()) co_return std::unexpected(std::string(kStoppedText));
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    for (auto& result : *batch) results.push_back(std::move(result));
  }

  const bool any_ok = std::ranges::any_of(results, &TcpipResult::ok);
  if (connect && any_ok) {
    // The pause comes before the first connect. Its deadline is the maximum time point, so only
    // cancellation ends it early.
    if (!co_await run_guarded(pause(timings.connect_pause), &service_cancel, Clock::time_point::max()))
      co_return std::unexpected(std::string(kStoppedText));
    const device::AdbClient client = network_adb_client(registry->adb());
    std::vector<std::string> connected;
    for (auto& result : results) {
      if (!result.ok) continue;
      // With wlan0 and eth0 addresses, the wlan endpoint gets up to three attempts, and eth is
      // tried only if all of them fail. The first success ends this phone.
      for (const std::string& endpoint : phone_endpoints(result.ips, port)) {
        for (int attempt = 0; attempt < 3 && !result.connected; ++attempt) {
          // The pause runs only between attempts, not before the first; a stop during it abandons
          // this endpoint.
          if (attempt > 0 &&
              !co_await run_guarded(pause(timings.connect_pause), &service_cancel, Clock::time_point::max()))
            break;
          std::expected<void, std::string> outcome;
          {
            // Released as soon as the connect returns, before any pause.
            auto scheduler = registry->scheduler();
            auto endpoint_permit = co_await device::acquire_device_permit(std::move(scheduler), endpoint, service_cancel);
            // Without the endpoint permit (for instance on a stop), this endpoint is given up and
            // the next one is tried.
            if (!endpoint_permit) break;
            outcome = co_await adb_connect(client, endpoint, service_cancel);
          }
          if (outcome) {
            connected.push_back(endpoint);
            result.connected = endpoint;
          }
        }
        if (result.connected) break;
      }
    }
    if (!connected.empty()) {
      auto net = service->net;
      co_await remember_endpoints(std::move(net), connected);
      co_await registry->invalidate_device_cache();
    }
  }
  // Sorting by serial makes the reply order independent of batch order.
  std::ranges::sort(results, {}, &TcpipResult::serial);
  co_return results;
}

json::array write_tcpip_results_json(const std::vector<TcpipResult>& results) {
  json::array out;
  for (const auto& result : results) {
    json::object entry;
    entry["serial"] = result.serial;
    entry["ok"] = result.ok;
    // Absent error and connected values are written as null, so every entry carries all five keys.
    entry["error"] = result.error ? json::value(*result.error) : json::value(nullptr);
    json::array ips;
    for (const auto& address : result.ips) ips.emplace_back(phone_address_json(address));
    entry["ips"] = std::move(ips);
    entry["connected"] = result.connected ? json::value(*result.connected) : json::value(nullptr);
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace zx::bridge
