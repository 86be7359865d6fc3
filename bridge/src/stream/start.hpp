// Streaming's part of the bridge start: the scrcpy-server jar read once, and the stream
// hub created under the service's token, serving the phones the bridge lists.
#pragma once

#include "bridge/src/protocol.hpp"
#include "bridge/src/stream/hub.hpp"
#include "common/cancel.hpp"
#include "common/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zx::stream {

// The adb serials of the phones in state "device".
std::vector<std::string> connected_serials(const std::vector<bridge::BridgeDevice>& devices);

// Reads the jar (1 byte to 16 MiB) off the run time's threads and creates the hub. Fails
// with "Không đọc được {}: {}" (the path, the reason).
// Encoder tasks and the sweep run on `executor`.
boost::asio::awaitable<std::expected<std::shared_ptr<StreamHub>, std::string>> start_stream_hub(
    boost::asio::any_io_executor executor, std::filesystem::path jar_path, boost::asio::ip::tcp::endpoint adb_server,
    WatchReceiver<std::vector<bridge::BridgeDevice>> devices, CancelToken cancel);

}  // namespace zx::stream
