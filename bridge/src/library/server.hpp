// The media file server: the pictures and videos of the shared folders over HTTP/1.1 on
// 127.0.0.1, plain or TLS on one port, whole or by one byte range, with the CORS
// answers that pages of the allowed origins need. One request per connection.
#pragma once

#include "bridge/src/library/library.hpp"
#include "common/cancel.hpp"
#include "common/guard.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

inline constexpr std::size_t kMediaHeadLimit = 16384;
inline constexpr std::size_t kMediaHeadRead = 1024;

struct MediaServerLimits {
  Clock::duration first_byte = std::chrono::seconds(10);
  Clock::duration handshake = std::chrono::seconds(10);
  Clock::duration head_read = std::chrono::seconds(10);  // each read of the head
  Clock::duration connection = std::chrono::seconds(600);
  Clock::duration shutdown = std::chrono::seconds(10);  // the TLS close at the end of a body
  Clock::duration accept_pause = std::chrono::milliseconds(50);  // after a failed accept
};

struct MediaServerConfig {
  std::shared_ptr<MediaLibrary> library;
  std::shared_ptr<const std::vector<std::string>> origins;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain only
  MediaServerLimits limits;
};

struct MediaRequest {
  std::string method;
  std::string target;
  std::optional<std::string> origin;
  std::optional<std::string> range;
};

// The request of a complete head (the bytes before the first blank line); nothing when
// its first line holds no space.
std::optional<MediaRequest> parse_media_request(std::string_view head);

// "HTTP/1.1 {status}\r\n{block1}{block2}Content-Length: 0\r\nConnection: close\r\n\r\n"
std::string http_head_text(std::string_view status, std::string_view block1, std::string_view block2);

// The accept loop; one detached task per connection on `ex`. Ends when `cancel` is
// cancelled, closing the listener.
boost::asio::awaitable<void> run_media_server(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor listener,
                                              MediaServerConfig config, CancelToken cancel);

// One connection under the whole-connection limit.
boost::asio::awaitable<void> serve_media_connection_timed(boost::asio::ip::tcp::socket socket,
                                                          MediaServerConfig config);

}  // namespace zx::bridge
