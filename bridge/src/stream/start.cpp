/*
 * Reads the scrcpy-server jar on a blocking thread and rejects an empty or oversized file. It then
 * builds a StreamConfig whose phone list is read from the device watch, and creates the hub.
 */
#include "bridge/src/stream/start.hpp"

#include "common/blocking.hpp"
#include "common/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zx::stream {

std::vector<std::string> connected_serials(const std::vector<bridge::BridgeDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& device : devices)
    if (device.state == "device") out.push_back(device.transport);
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<StreamHub>, std::string>> start_stream_hub(
    asio::any_io_executor executor, std::filesystem::path jar_path, asio::ip::tcp::endpoint adb_server,
    WatchReceiver<std::vector<bridge::BridgeDevice>> devices, CancelToken cancel) {
  auto read_jar = [jar_path] { return read_file(jar_path); };
  auto read = co_await run_blocking(std::move(read_jar));
  // A read that succeeded but is empty or larger than kMaxPushBytes becomes an error here, so the
  // next check reports it with the path, like a failed read.
  if (read && (read->empty() || read->size() > kMaxPushBytes))
    read = std::unexpected(std::string("tệp phải từ 1 byte đến 16 MiB"));
  if (!read) co_return std::unexpected("Không đọc được " + jar_path.string() + ": " + read.error());

  StreamConfig config;
  config.jar = make_scrcpy_jar(std::make_shared<const std::vector<std::uint8_t>>(read->begin(), read->end()));
  config.adb_server = adb_server;
  // The lambda owns the watch receiver and borrows its latest list on each call, so phones listed
  // after start are served.
  config.connected_phones = [devices = std::move(devices)] { return connected_serials(devices.borrow()); };
  co_return create_stream_hub(std::move(executor), std::move(config), std::move(cancel));
}

}  // namespace zx::stream
