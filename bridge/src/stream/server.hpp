// The local stream server: a small HTTP/1.1 and WebSocket server on 127.0.0.1. Its one
// route for normal use, /zxstream, upgrades a connection and hands it to a viewer
// session; in bench mode it also serves the bench page, its scripts, the device and
// encoder lists and a log sink. One request per connection; every answer closes it.
#pragma once

#include "bridge/src/device_list.hpp"
#include "bridge/src/stream/hub.hpp"
#include "bridge/src/tls.hpp"
#include "common/cancel.hpp"
#include "common/guard.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::stream {

inline constexpr std::size_t kViewerPermits = 64;
inline constexpr std::size_t kRequestReadSize = 1024;
inline constexpr std::size_t kRequestHeadLimit = 8192;
inline constexpr std::uint64_t kRequestBodyLimit = 262144;
inline constexpr std::size_t kBenchLogLines = 2000;
inline constexpr std::size_t kViewerMessageMax = 65536;
inline constexpr std::size_t kViewerWriteBuffer = 262144;

struct StreamServerLimits {
  Clock::duration request_read = std::chrono::seconds(5);  // each read of a request
  // Writing one answer and closing its sending side (the TLS close included).
  Clock::duration answer_write = std::chrono::seconds(10);
  // After a failed accept (out of descriptors, most likely), so the loop does not spin.
  Clock::duration accept_pause = std::chrono::milliseconds(50);
  bridge::TlsAcceptLimits tls;
};

// Shared by every connection; never changed once the server runs.
struct StreamServerState {
  std::vector<std::string> allowed_origins;
  std::optional<std::filesystem::path> bench_log;  // bench mode only
  bridge::DeviceListFn device_list;                // empty: none
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: the listener speaks plain TCP only
  bool bench = false;
  std::shared_ptr<StreamHub> hub;
  Semaphore viewer_permits{kViewerPermits};
  std::uint16_t port = 0;
  StreamServerLimits limits;
};

// One request as the server keeps it. Header names are trimmed and lower-cased; a later
// line with the same name replaces the earlier value.
struct StreamRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;

  [[nodiscard]] const std::string* header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Where the blank line ending the head is in what has arrived: the length of the head
// with its CR LF CR LF, or nothing when it has not arrived yet.
std::optional<std::size_t> find_head_end(std::string_view received);

// The method, path and headers of a complete head (CR LF CR LF included); nothing when
// the connection is to be closed without an answer (not UTF-8, no target).
std::optional<StreamRequest> parse_stream_head(std::string_view head);

// The announced body length: digits with one optional leading '+'; missing or
// unreadable counts as 0.
std::uint64_t parse_content_length(const std::string* value);

bool check_host_header(const StreamServerState& state, const StreamRequest& request);
bool check_origin(const StreamServerState& state, const StreamRequest& request);

enum class StreamRoute {
  upgrade,
  bench_page,
  bench_protocol_js,
  bench_client_js,
  bench_worker_js,
  bench_devices,
  bench_encoders,
  bench_log,
  not_found,
};

StreamRoute route_stream_request(const StreamServerState& state, const StreamRequest& request);

// The head of every answer but the upgrade's.
std::string status_head(std::string_view status, std::string_view content_type, std::size_t length);

// RFC 6455 section 4.2.2: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string websocket_accept_key(std::string_view key);
std::string websocket_upgrade_answer(std::string_view key);

// The text /bench/log writes: the first 2000 lines of the body, each "[bench] " + line + LF.
std::string bench_log_text(std::string_view body);

boost::json::array write_encoder_stats_json(const std::vector<std::shared_ptr<Encoder>>& encoders);

// Writes one answer, then ends the sending side (the TLS close notification first),
// all within `limit`. False on an I/O error or when the limit passed.
boost::asio::awaitable<bool> write_status_line(bridge::MaybeTlsStream& connection, std::string_view status,
                                               std::string_view content_type, std::string_view body,
                                               Clock::duration limit = std::chrono::seconds(10));

// Reads one request and answers it; for /zxstream it runs the viewer session to its end.
boost::asio::awaitable<void> handle_stream_request(bridge::MaybeTlsStream connection,
                                                   std::shared_ptr<const StreamServerState> state);

// One connection: the TLS sniff, then the request, both abandoned when `cancel` fires.
boost::asio::awaitable<void> serve_stream_connection(boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<const StreamServerState> state,
                                                     CancelToken cancel);

// The accept loop; loopback peers only. Returns when `cancel` is cancelled.
boost::asio::awaitable<void> run_stream_server(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<const StreamServerState> state, CancelToken cancel);

}  // namespace zx::stream
