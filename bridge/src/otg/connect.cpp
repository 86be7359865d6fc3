/*
 * Asks the adb server to connect one network endpoint and turns its answer into success or a text
 * for the page. connect_endpoint_task first takes the endpoint's device permit from the scheduler
 * and then calls adb_connect. adb_connect sends "host:connect:", checks the reply with
 * is_connect_success_reply and words failures through connect_reply_error.
 */
#include "bridge/src/otg/connect.hpp"

#include "bridge/src/otg/addresses.hpp"
#include "common/text.hpp"

#include <algorithm>

namespace zx::bridge {

namespace asio = boost::asio;

device::AdbClient network_adb_client(const device::AdbClient& registry_client) {
  // Only the server comes from the registry client; the output cap and the 15-second timeout are
  // set here.
  return device::AdbClient{.server = registry_client.server, .max_output = 65536, .timeout = std::chrono::seconds(15)};
}

bool is_connect_success_reply(std::string_view reply, std::string_view endpoint) {
  const std::string_view trimmed = trim_ws(reply);
  // After trimming, the reply must equal one of the two phrases with this exact endpoint text;
  // anything else counts as failure.
  return trimmed == "connected to " + std::string(endpoint) || trimmed == "already connected to " + std::string(endpoint);
}

std::string connect_reply_error(std::string_view reply) {
  const std::string_view trimmed = trim_ws(reply);
  std::string lower(trimmed);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // Authorization wording is matched before "refused", ignoring case. Any other nonempty reply is
  // shown, decoded lossily as UTF-8 and cut by utf8_prefix to 160.
  if (lower.find("authenticate") != std::string::npos || lower.find("unauthorized") != std::string::npos)
    return "Máy chưa cho phép gỡ lỗi từ máy tính này — cắm USB một lần và bấm \"Cho phép\" trên điện thoại";
  if (lower.find("refused") != std::string::npos) return "Máy từ chối kết nối — mở lại cổng (cắm USB, bấm Kích hoạt)";
  if (!trimmed.empty()) {
    const std::string text = utf8_lossy(trimmed);
    return "ADB không nối được: " + std::string(utf8_prefix(text, 160));
  }
  return "ADB không xác nhận kết nối";
}

asio::awaitable<std::expected<void, std::string>> adb_connect(device::AdbClient client, std::string endpoint,
                                                              const CancelToken& cancel) {
  std::string request = "host:connect:" + endpoint;
  auto reply = co_await device::adb_host_request(client, std::move(request), cancel);
  if (reply) {
    if (is_connect_success_reply(*reply, endpoint)) co_return std::expected<void, std::string>();
    co_return std::unexpected(connect_reply_error(*reply));
  }
  using Kind = device::AdbError::Kind;
  switch (reply.error().kind) {
    // A rejected request carries the server's text in detail, which is worded like a plain reply.
    case Kind::Rejected: co_return std::unexpected(connect_reply_error(reply.error().detail));
    case Kind::TimedOut: co_return std::unexpected(std::string("Hết giờ chờ adb nối máy"));
    case Kind::Cancelled: co_return std::unexpected(std::string(kStoppedText));
    default: co_return std::unexpected("adb server: " + device::format_adb_error(reply.error()));
  }
}

asio::awaitable<ConnectResult> connect_endpoint_task(asio::ip::tcp::endpoint address, device::AdbClient client,
                                                     CancelToken cancel,
                                                     std::shared_ptr<device::DeviceScheduler> scheduler) {
  std::string endpoint = endpoint_text(address);
  auto permit = co_await device::acquire_device_permit(std::move(scheduler), endpoint, cancel);
  // A permit failure still yields the endpoint with its error, so each address gives one result.
  if (!permit) co_return ConnectResult{std::move(endpoint), std::unexpected(device::format_scheduler_error(permit.error()))};
  auto outcome = co_await adb_connect(client, endpoint, cancel);
  co_return ConnectResult{std::move(endpoint), std::move(outcome)};
}

}  // namespace zx::bridge
