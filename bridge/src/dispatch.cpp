#include "bridge/src/dispatch.hpp"

#include "bridge/src/agent_guard.hpp"
#include "bridge/src/agent_jobs.hpp"
#include "bridge/src/device_list.hpp"
#include "common/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <string>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kEmptyCommand = "Lệnh trống.";
constexpr std::string_view kFolderRemoved = "Thư mục đã bị gỡ khỏi Zorvadex Desktop";
constexpr double kDefaultShellSeconds = 30;

// A missing key, a params value that is no object, or a non-string value: the empty text.
std::string text_param(const json::value& params, std::string_view key) {
  const auto* object = params.if_object();
  if (!object) return {};
  const auto* value = object->if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

double seconds_param(const json::value& params, std::string_view key, double fallback) {
  const auto* object = params.if_object();
  if (!object) return fallback;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_number()) return fallback;
  return value->to_number<double>();
}

std::chrono::nanoseconds shell_limit(double seconds) {
  const double clamped = std::clamp(seconds, 1.0, 300.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
}

// The media library's refusal for a share key and a relative path. No media library is
// part of this build yet, so no folder is shared and every key is unknown, the empty
// one included; media_read and media_push answer with it before touching any file.
std::string refuse_media_file(std::string_view key, std::string_view rel) {
  (void)key;
  (void)rel;
  return std::string(kFolderRemoved);
}

asio::awaitable<json::object> adb_shell(const std::shared_ptr<BridgeService>& service, std::string_view id,
                                        const json::value& params) {
  const std::string serial = text_param(params, "serial");
  std::string command = text_param(params, "command");
  const double seconds = seconds_param(params, "timeout", kDefaultShellSeconds);

  if (trim_ws(command).empty()) co_return build_error_message(id, kEmptyCommand);
  if (const auto reason = check_dangerous_command(command, kProtectedPackage, false))
    co_return build_error_message(id, command_refusal_text(*reason));
  auto transport = find_online_device_transport(*service, serial);
  if (!transport) co_return build_error_message(id, kDeviceGone);

  auto output = co_await run_device_job(service->registry, std::move(*transport), std::move(command),
                                        shell_limit(seconds));
  if (!output) co_return build_error_message(id, output.error());
  json::object result;
  result.emplace("output", std::move(*output));
  result.emplace("exit_code", nullptr);
  co_return build_result_message(id, std::move(result));
}

json::object media_read(std::string_view id, const json::value& params) {
  return build_error_message(id, refuse_media_file(text_param(params, "key"), text_param(params, "rel")));
}

json::object media_push(std::string_view id, const json::value& params) {
  return build_error_message(id, refuse_media_file(text_param(params, "key"), text_param(params, "rel")));
}

}  // namespace

asio::awaitable<json::object> handle_hub_request(std::shared_ptr<BridgeService> service, std::string_view id,
                                                 std::string_view method, const json::value& params) {
  if (method == "adb_shell") co_return co_await adb_shell(service, id, params);
  if (method == "media_read") co_return media_read(id, params);
  if (method == "media_push") co_return media_push(id, params);
  co_return build_error_message(id, "App desktop chưa hỗ trợ lệnh " + std::string(method) + " — hãy cập nhật app.");
}

asio::awaitable<void> run_hub_request_task(HubRequest request, std::shared_ptr<BridgeService> service,
                                           HubSender sender) {
  json::value reply = co_await handle_hub_request(service, request.id, request.method, request.params);
  // A closed queue means the connection has ended: the answer has nobody to go to.
  (void)co_await sender.send(std::move(reply));
}

}  // namespace zx::bridge
