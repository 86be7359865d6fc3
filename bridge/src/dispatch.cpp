#include "bridge/src/dispatch.hpp"

#include "bridge/src/agent/guard.hpp"
#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/library/hub_media.hpp"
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

// A non-negative integer, else the fallback (absent, negative, fractional, no number).
std::uint64_t count_param(const json::value& params, std::string_view key, std::uint64_t fallback) {
  const auto* object = params.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (!value) return fallback;
  if (const auto* u = value->if_uint64()) return *u;
  if (const auto* i = value->if_int64()) return *i >= 0 ? static_cast<std::uint64_t>(*i) : fallback;
  if (const auto* d = value->if_double()) {
    if (*d >= 0 && *d < 18446744073709551616.0 && *d == static_cast<double>(static_cast<std::uint64_t>(*d)))
      return static_cast<std::uint64_t>(*d);
  }
  return fallback;
}

json::object to_message(std::string_view id, std::expected<json::object, std::string> answer) {
  if (!answer) return build_error_message(id, answer.error());
  return build_result_message(id, std::move(*answer));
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

asio::awaitable<json::object> media_read_request(std::shared_ptr<BridgeService> service, std::string_view id,
                                                 const json::value& params) {
  auto answer = co_await media_read(std::move(service), text_param(params, "key"), text_param(params, "rel"),
                                    count_param(params, "offset", 0),
                                    count_param(params, "length", kMediaReadMaxBytes));
  co_return to_message(id, std::move(answer));
}

asio::awaitable<json::object> media_push_request(std::shared_ptr<BridgeService> service, std::string_view id,
                                                 const json::value& params) {
  auto answer = co_await media_push(std::move(service), text_param(params, "key"), text_param(params, "rel"),
                                    text_param(params, "serial"), text_param(params, "path"));
  co_return to_message(id, std::move(answer));
}

}  // namespace

asio::awaitable<json::object> handle_hub_request(std::shared_ptr<BridgeService> service, std::string_view id,
                                                 std::string_view method, const json::value& params) {
  if (method == "adb_shell") co_return co_await adb_shell(service, id, params);
  if (method == "media_read") co_return co_await media_read_request(service, id, params);
  if (method == "media_push") co_return co_await media_push_request(service, id, params);
  co_return build_error_message(id, "App desktop chưa hỗ trợ lệnh " + std::string(method) + " — hãy cập nhật app.");
}

asio::awaitable<void> run_hub_request_task(HubRequest request, std::shared_ptr<BridgeService> service,
                                           HubSender sender) {
  json::value reply = co_await handle_hub_request(service, request.id, request.method, request.params);
  // A closed queue means the connection has ended: the answer has nobody to go to.
  (void)co_await sender.send(std::move(reply));
}

}  // namespace zx::bridge
