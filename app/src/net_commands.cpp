/*
 * Handles the page's LAN and network-adb commands against the bridge held in the shell state
 * "desk". run_net_command reads and converts the JSON arguments, sends each command to its bridge
 * call, and turns the expected results into shell answers. Most commands answer with a fresh
 * network status snapshot. The scan and tcpip commands pass the handle's cancel token to their
 * bridge calls.
 */
#include "app/src/net_commands.hpp"

#include "app/src/invoke.hpp"
#include "bridge/src/otg/connect.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "bridge/src/otg/scan.hpp"
#include "bridge/src/otg/tcpip.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Returns null when the key is absent, and a present JSON null counts as present here.
const json::value* required_arg(const shell::InvokeArgs& args, std::string_view key) {
  return json_args(args).if_contains(key);
}

// An absent key and a value that fails to convert produce different error texts, both naming the
// command and the key.
template <typename T, typename Convert>
std::expected<T, std::string> read_arg(const shell::InvokeArgs& args, std::string_view command, std::string_view key,
                                       Convert convert) {
  const json::value* value = required_arg(args, key);
  if (!value) return std::unexpected(missing_key_text(command, key));
  auto converted = convert(*value);
  if (!converted) return std::unexpected(invalid_args_text(command, key, converted.error()));
  return std::move(*converted);
}

shell::Answer to_shell_answer(NetAnswer answer) {
  if (!answer) return shell::AnswerError{std::move(answer.error())};
  return std::move(*answer);
}

NetAnswer status_answer(const bridge::NetStatus& status) { return json::value(bridge::write_net_status_json(status)); }

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::expected<std::vector<bridge::IpRange>, std::string> read_ip_ranges_arg(const shell::InvokeArgs& args,
                                                                            std::string_view command) {
  return read_arg<std::vector<bridge::IpRange>>(args, command, "ranges", bridge::ip_ranges_from_json);
}

asio::awaitable<NetAnswer> bridge_net_status(std::shared_ptr<bridge::BridgeHandle> desk) {
  auto service = desk->service;
  co_return status_answer(co_await bridge::net_status(std::move(service)));
}

// Setting the ranges gives only a snapshot, and its device list is filled in before the status is
// written.
asio::awaitable<NetAnswer> bridge_net_ranges(std::shared_ptr<bridge::BridgeHandle> desk,
                                             std::vector<bridge::IpRange> ranges) {
  auto net = desk->service->net;
  auto snapshot = co_await bridge::set_scan_ranges(std::move(net), std::move(ranges));
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto service = desk->service;
  co_return status_answer(co_await bridge::fill_net_status_devices(std::move(*snapshot), std::move(service)));
}

asio::awaitable<NetAnswer> bridge_net_scan(std::shared_ptr<bridge::BridgeHandle> desk,
                                           std::vector<bridge::IpRange> ranges) {
  // Named first: g++ 12 mishandles temporaries passed by value inside co_await.
  auto net = desk->service->net;
  auto registry = desk->service->registry;
  auto cancel = desk->cancel;
  auto scanned = co_await bridge::run_lan_scan(std::move(net), std::move(registry), std::move(ranges), std::move(cancel));
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  co_return json::value(bridge::write_scan_progress_json(*scanned));
}

// The cancel is requested before the status is read, so the answer shows the state after the
// request.
asio::awaitable<NetAnswer> bridge_net_cancel(std::shared_ptr<bridge::BridgeHandle> desk) {
  bridge::cancel_lan_scan(*desk->service->net);
  auto service = desk->service;
  co_return status_answer(co_await bridge::net_status(std::move(service)));
}

asio::awaitable<NetAnswer> bridge_net_tcpip(std::shared_ptr<bridge::BridgeHandle> desk,
                                            std::vector<std::string> transports, std::uint16_t port, bool connect) {
  auto service = desk->service;
  auto cancel = desk->cancel;
  auto switched =
      co_await bridge::switch_to_network_adb(std::move(service), std::move(cancel), std::move(transports), port, connect);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return json::value(bridge::write_tcpip_results_json(*switched));
}

// The endpoint is trimmed before it is checked, forgotten, saved and disconnected. A save failure
// stops the command before adb is asked to disconnect.
asio::awaitable<NetAnswer> bridge_net_forget(std::shared_ptr<bridge::BridgeHandle> desk, std::string endpoint) {
  const std::string trimmed(trim_ws(endpoint));
  if (!bridge::is_rememberable_endpoint(trimmed)) co_return std::unexpected(std::string(kForgetRefusal));
  auto service = desk->service;
  (void)bridge::forget_endpoint(*service->net, trimmed);
  auto net = service->net;
  if (auto saved = co_await bridge::save_network_devices(net); !saved)
    co_return std::unexpected(std::move(saved.error()));
  // Whatever adb answers, the phone is no longer ours to keep connected.
  const CancelToken never;
  const device::AdbClient client = bridge::network_adb_client(service->registry->adb());
  std::string request = "host:disconnect:" + trimmed;
  (void)co_await device::adb_host_request(client, std::move(request), never);
  // The device cache is dropped before the snapshot, so the filled status reflects the disconnect.
  co_await service->registry->invalidate_device_cache();
  bridge::NetStatus snapshot = bridge::net_status_snapshot(*service->net);
  co_return status_answer(co_await bridge::fill_net_status_devices(std::move(snapshot), std::move(service)));
}

// Every command not matched above is handled as forget, so it must carry an "endpoint" string.
asio::awaitable<shell::Answer> run_net_command(shell::Shell& shell, std::string command, shell::InvokeArgs args) {
  auto desk = shell.state<bridge::BridgeHandle>("desk");
  if (!desk) co_return shell::AnswerError{shell::missing_state_text(command, "desk")};
  if (command == "bridge_net_status") co_return to_shell_answer(co_await bridge_net_status(desk));
  if (command == "bridge_net_cancel") co_return to_shell_answer(co_await bridge_net_cancel(desk));
  if (command == "bridge_net_ranges" || command == "bridge_net_scan") {
    auto ranges = read_ip_ranges_arg(args, command);
    if (!ranges) co_return shell::AnswerError{std::move(ranges.error())};
    if (command == "bridge_net_scan") co_return to_shell_answer(co_await bridge_net_scan(desk, std::move(*ranges)));
    co_return to_shell_answer(co_await bridge_net_ranges(desk, std::move(*ranges)));
  }
  if (command == "bridge_net_tcpip") {
    auto transports = read_arg<std::vector<std::string>>(args, command, "transports", json_to_string_list);
    if (!transports) co_return shell::AnswerError{std::move(transports.error())};
    auto port = read_arg<std::uint16_t>(args, command, "port", json_to_u16);
    if (!port) co_return shell::AnswerError{std::move(port.error())};
    bool connect = true;
    // A missing or null "connect" leaves the default of true, and any other value must convert to
    // a boolean.
    if (const json::value* value = required_arg(args, "connect"); value && !value->is_null()) {
      auto flag = json_to_bool(*value);
      if (!flag) co_return shell::AnswerError{invalid_args_text(command, "connect", flag.error())};
      connect = *flag;
    }
    co_return to_shell_answer(co_await bridge_net_tcpip(desk, std::move(*transports), *port, connect));
  }
  auto endpoint = read_arg<std::string>(args, command, "endpoint", json_to_string);
  if (!endpoint) co_return shell::AnswerError{std::move(endpoint.error())};
  co_return to_shell_answer(co_await bridge_net_forget(desk, std::move(*endpoint)));
}

}  // namespace zx::app
