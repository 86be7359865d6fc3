/*
 * Serves one HTTP/1.1 request per loopback connection and, for a /zxstream upgrade, hands the
 * connection to a viewer session. run_stream_server accepts sockets and spawns
 * serve_stream_connection for each one. That function does the TLS-or-plain accept and calls
 * handle_stream_request, which reads the request through read_stream_request, picks a route with
 * route_stream_request, and then either writes one answer through write_status_line or runs
 * run_upgrade. Every connection shares the same read-only StreamServerState: its limits bound each
 * read and each answer, and its viewer_permits cap how many viewer sessions run at once.
 */
#include "bridge/src/stream/server.hpp"

#include "bridge/src/stream/bench_files.hpp"
#include "bridge/src/stream/session.hpp"
#include "common/blocking.hpp"
#include "common/task.hpp"
#include "common/task_set.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace zx::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;
using bridge::MaybeTlsStream;

namespace {

// Completion token that returns the error code alongside the results instead of throwing, so each
// I/O failure below is handled as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Case-insensitive ASCII comparison where a length mismatch fails at once: "WebSocket" equals
// "websocket", but "websockets" does not.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// One read of at most 1024 bytes within the read limit: the bytes, an empty string at
// the end of the stream, or nothing on an error or time-out.
asio::awaitable<std::optional<std::string>> read_piece(MaybeTlsStream& connection, Clock::duration limit) {
  // The read is wrapped in a lambda coroutine so run_with_timeout can bound it as a whole. A TLS
  // stream cut with no bytes is treated like a clean end, while a truncated read that did deliver
  // bytes counts as an error.
  auto read = [&]() -> asio::awaitable<std::optional<std::string>> {
    std::array<char, kRequestReadSize> buffer{};
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof || (ec == asio::ssl::error::stream_truncated && n == 0)) co_return std::string();
    if (ec) co_return std::nullopt;
    co_return std::string(buffer.data(), n);
  };
  auto op = read();
  // When the limit passes first, got is empty and the caller closes without answering.
  auto got = co_await run_with_timeout(std::move(op), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// The whole request, or nothing when the connection is to be closed without an answer.
asio::awaitable<std::optional<StreamRequest>> read_stream_request(MaybeTlsStream& connection,
                                                                  Clock::duration limit) {
  // The head is collected piece by piece until its blank line appears; only then is the body read
  // up to the announced length.
  std::string received;
  std::optional<std::size_t> head_end;
  while (!head_end) {
    auto piece = co_await read_piece(connection, limit);
    if (!piece || piece->empty()) co_return std::nullopt;
    received += *piece;
    // The search reruns over everything received so far, so a terminator split across two pieces
    // is still found.
    head_end = find_head_end(received);
    // Only a head that is still incomplete past kRequestHeadLimit (8192 bytes) is refused; a head
    // completed within the same piece passes even when received is larger.
    if (!head_end && received.size() > kRequestHeadLimit) co_return std::nullopt;
  }
  auto request = parse_stream_head(std::string_view(received).substr(0, *head_end));
  if (!request) co_return std::nullopt;
  // A missing or unreadable Content-Length counts as 0, so such a request keeps only the body
  // bytes that arrived together with the head.
  const std::uint64_t length = parse_content_length(request->header("content-length"));
  if (length > kRequestBodyLimit) co_return std::nullopt;
  // Bytes that arrived after the head in the same piece start the body.
  request->body = received.substr(*head_end);
  // Each piece has its own time-out, so a slow sender keeps the connection open as long as every
  // single read finishes within limit.
  while (request->body.size() < length) {
    auto piece = co_await read_piece(connection, limit);
    if (!piece) co_return std::nullopt;
    if (piece->empty()) break;  // the client closed its side: the body is what came
    request->body += *piece;
  }
  co_return request;
}

// Standard error in one write, then the bench log file, off the run time's threads.
void write_bench_log(const std::string& text, const std::optional<std::filesystem::path>& path) {
  // Loops over partial writes and retries on EINTR; any other failure, or a zero-byte write, stops
  // that output quietly.
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // The file is opened in append mode on each call, created with mode 0644 when missing, and
  // closed again; empty text never touches the file.
  if (path && !text.empty()) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      at = 0;
      while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
}

// An unset callback, a null result or a thrown exception all answer an empty JSON array, so
// /bench/devices always returns valid JSON.
std::string device_list_body(const StreamServerState& state) {
  if (!state.device_list) return "[]";
  try {
    const json::value list = state.device_list();
    if (list.is_null()) return "[]";
    return json::serialize(list);
  } catch (const std::exception&) {
    return "[]";
  }
}

// Opens Beast's WebSocket state on a connection whose upgrade answer has already gone
// out: Beast's accept runs on a request that passes its checks, and its own answer is
// discarded. Nothing is read from the client.
asio::awaitable<bool> open_server_websocket(ViewerWebSocket& ws) {
  // This fixed key only has to satisfy Beast's checks; the client's real key was already answered
  // by websocket_upgrade_answer.
  beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/zxstream", 11};
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::connection, "Upgrade");
  request.set(beast::http::field::upgrade, "websocket");
  request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(beast::http::field::sec_websocket_version, "13");
  ws.next_layer().discard_writes(true);
  auto [ec] = co_await ws.async_accept(request, kTuple);
  // Writes are turned back on whatever accept returned, so the session's frames reach the client.
  ws.next_layer().discard_writes(false);
  co_return !ec;
}

asio::awaitable<void> run_upgrade(MaybeTlsStream connection, const StreamServerState& state,
                                  const StreamRequest& request) {
  // Each refusal below writes its status line within the answer-write limit, and write_status_line
  // then closes the sending side.
  const Clock::duration limit = state.limits.answer_write;
  // The checks run in the order origin, key, permit, so a refused request never takes a viewer
  // slot.
  if (!check_origin(state, request)) {
    (void)co_await write_status_line(connection, "403 Forbidden", "text/plain", "origin", limit);
    co_return;
  }
  const std::string* key = request.header("sec-websocket-key");
  if (!key) {
    (void)co_await write_status_line(connection, "400 Bad Request", "text/plain", "key", limit);
    co_return;
  }
  // Held until the session ends, whatever way this coroutine leaves.
  std::optional<SemaphorePermit> permit = state.viewer_permits.try_acquire();
  // When all kViewerPermits (64) slots are taken, the client gets 503 at once rather than waiting.
  if (!permit) {
    (void)co_await write_status_line(connection, "503 Service Unavailable", "text/plain", "busy", limit);
    co_return;
  }
  // The answer carries the accept value derived from the client's key; if it cannot be written
  // within limit, the connection is dropped without a session.
  const std::string answer = websocket_upgrade_answer(*key);
  auto write = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(connection, asio::buffer(answer), kTuple);
    co_return !ec;
  };
  auto write_op = write();
  auto written = co_await run_with_timeout(std::move(write_op), limit);
  if (!written || !*written) co_return;

  // The connection moves into the shared WebSocket, so it must not be used here afterward; the
  // shared pointer lets both the session and its pump hold the stream.
  auto ws = std::make_shared<ViewerWebSocket>(std::move(connection));
  // Each incoming message is capped at kViewerMessageMax (65536 bytes). With auto-fragment off,
  // each outgoing message is not split into fragments by the stream, and writes are buffered up to
  // kViewerWriteBuffer.
  ws->read_message_max(kViewerMessageMax);
  ws->auto_fragment(false);
  ws->write_buffer_bytes(kViewerWriteBuffer);
  if (!co_await open_server_websocket(*ws)) co_return;
  // The permit stays alive across this await, so the slot is held for the whole session.
  auto session = run_viewer_session(std::move(ws), state.hub);
  co_await std::move(session);
}

}  // namespace

bool check_host_header(const StreamServerState& state, const StreamRequest& request) {
  const std::string* host = request.header("host");
  if (!host) return false;
  const std::string port = std::to_string(state.port);
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
}

bool check_origin(const StreamServerState& state, const StreamRequest& request) {
  const std::string* origin = request.header("origin");
  if (!origin) return true;
  if (std::ranges::find(state.allowed_origins, *origin) != state.allowed_origins.end()) return true;
  if (!state.bench) return false;
  const std::string port = std::to_string(state.port);
  for (const std::string_view base : {"http://127.0.0.1:", "http://localhost:", "https://127.0.0.1:", "https://localhost:"})
    if (*origin == std::string(base) + port) return true;
  return false;
}

StreamRoute route_stream_request(const StreamServerState& state, const StreamRequest& request) {
  const std::string* upgrade = request.header("upgrade");
  // The upgrade is chosen on path and Upgrade header alone, in any mode and without the Host
  // check; run_upgrade applies its own checks.
  if (request.path == "/zxstream" && upgrade && ascii_iequals(*upgrade, "websocket")) return StreamRoute::upgrade;
  // Outside bench mode, or with a Host other than this port's loopback names, every other request
  // is not found.
  if (!state.bench || !check_host_header(state, request)) return StreamRoute::not_found;
  if (request.method == "GET") {
    const std::string& p = request.path;
    if (p == "/bench" || p == "/bench/") return StreamRoute::bench_page;
    if (p == "/bench/protocol.js") return StreamRoute::bench_protocol_js;
    if (p == "/bench/client.js") return StreamRoute::bench_client_js;
    if (p == "/bench/worker.js") return StreamRoute::bench_worker_js;
    if (p == "/bench/devices") return StreamRoute::bench_devices;
    if (p == "/bench/encoders") return StreamRoute::bench_encoders;
  }
  // A POST to any other path, or any other method, falls through to not_found.
  if (request.method == "POST" && request.path == "/bench/log") return StreamRoute::bench_log;
  return StreamRoute::not_found;
}

// Every answer says Connection: close and no-store. For example, ("404 Not Found", "text/plain",
// 0) gives a head ending in "Content-Length: 0" followed by the blank line.
std::string status_head(std::string_view status, std::string_view content_type, std::size_t length) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(length));
  out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  return out;
}

// Key and GUID are joined as text, hashed to a 20-byte SHA-1 digest, then Base64-encoded.
std::string websocket_accept_key(std::string_view key) {
  std::string joined(key);
  joined += kWebSocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  // Size: 4 * ((20 + 2) / 3) = 28 encoded characters, plus one for the terminator EVP_EncodeBlock
  // writes; n is 28 and excludes the terminator.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string websocket_upgrade_answer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept_key(key) + "\r\n\r\n";
}

// Builds one object per encoder in input order (serial, tier text, running flag, nested stats).
// Each pointer is dereferenced, so the vector must hold no null entries.
json::array write_encoder_stats_json(const std::vector<std::shared_ptr<Encoder>>& encoders) {
  json::array out;
  out.reserve(encoders.size());
  for (const auto& encoder : encoders) {
    const EncoderStats s = encoder_stats(*encoder);
    json::object stats;
    stats["frames"] = s.frames;
    stats["bytes"] = s.bytes;
    stats["starts"] = s.starts;
    stats["start_ms"] = s.start_ms;
    stats["key_requests"] = s.key_requests;
    stats["width"] = s.width;
    stats["height"] = s.height;
    json::object o;
    o["serial"] = encoder->serial;
    o["tier"] = tier_text(encoder->tier);
    o["running"] = encoder->running.load();
    o["stats"] = std::move(stats);
    out.emplace_back(std::move(o));
  }
  return out;
}

asio::awaitable<bool> write_status_line(MaybeTlsStream& connection, std::string_view status,
                                        std::string_view content_type, std::string_view body,
                                        Clock::duration limit) {
  // Head and body go out in one gathered write; only after that succeeds is the sending side shut
  // down.
  const std::string head = status_head(status, content_type, body.size());
  auto write = [&]() -> asio::awaitable<bool> {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(connection, buffers, kTuple);
    if (ec) co_return false;
    auto [shutdown_ec] = co_await connection.async_shutdown(kTuple);
    // The peer may close at once after reading the answer, before its own close notification.
    co_return !shutdown_ec || shutdown_ec == asio::error::eof || shutdown_ec == asio::ssl::error::stream_truncated;
  };
  auto op = write();
  auto done = co_await run_with_timeout(std::move(op), limit);
  // An empty optional means the limit passed; either that or a failed write or shutdown yields
  // false.
  co_return done && *done;
}

asio::awaitable<void> handle_stream_request(MaybeTlsStream connection, std::shared_ptr<const StreamServerState> state) {
  // A request that fails to arrive or parse gets no answer; the connection just closes when this
  // coroutine returns.
  auto request = co_await read_stream_request(connection, state->limits.request_read);
  if (!request) co_return;
  const Clock::duration limit = state->limits.answer_write;
  constexpr std::string_view kScript = "text/javascript; charset=utf-8";
  switch (route_stream_request(*state, *request)) {
    case StreamRoute::upgrade:
    {
      // The connection moves into run_upgrade, which owns it from here until the viewer session
      // ends.
      auto upgrade = run_upgrade(std::move(connection), *state, *request);
      co_await std::move(upgrade);
      co_return;
    }
    case StreamRoute::bench_page:
      (void)co_await write_status_line(connection, "200 OK", "text/html; charset=utf-8", bench_page_html(), limit);
      co_return;
    case StreamRoute::bench_protocol_js:
      (void)co_await write_status_line(connection, "200 OK", kScript, bench_protocol_js(), limit);
      co_return;
    case StreamRoute::bench_client_js:
      (void)co_await write_status_line(connection, "200 OK", kScript, bench_client_js(), limit);
      co_return;
    case StreamRoute::bench_worker_js:
      (void)co_await write_status_line(connection, "200 OK", kScript, bench_worker_js(), limit);
      co_return;
    case StreamRoute::bench_devices: {
      const std::string body = device_list_body(*state);
      (void)co_await write_status_line(connection, "200 OK", "application/json", body, limit);
      co_return;
    }
    case StreamRoute::bench_encoders: {
      // Without a hub the encoder list is empty rather than an error.
      std::string body = "[]";
      if (state->hub) body = json::serialize(write_encoder_stats_json(list_encoders(*state->hub)));
      (void)co_await write_status_line(connection, "200 OK", "application/json", body, limit);
      co_return;
    }
    case StreamRoute::bench_log: {
      // Only pages the viewers' route would accept may write to the log.
      if (!check_origin(*state, *request)) {
        (void)co_await write_status_line(connection, "403 Forbidden", "text/plain", "origin", limit);
        co_return;
      }
      // The text and path are copied into the closure, so the write owns them while run_blocking
      // runs it off the I/O threads. The answer waits until the write has finished.
      auto write = [text = bench_log_text(request->body), path = state->bench_log] { write_bench_log(text, path); };
      co_await run_blocking(std::move(write));
      (void)co_await write_status_line(connection, "204 No Content", "text/plain", "", limit);
      co_return;
    }
    case StreamRoute::not_found:
      (void)co_await write_status_line(connection, "404 Not Found", "text/plain", "", limit);
      co_return;
  }
}

asio::awaitable<void> serve_stream_connection(tcp::socket socket, std::shared_ptr<const StreamServerState> state,
                                              CancelToken cancel) {
  // A failed TLS or plain accept ends the connection without an answer.
  auto work = [&]() -> asio::awaitable<bool> {
    auto accepted = co_await bridge::accept_maybe_tls(std::move(socket), state->tls, state->limits.tls);
    if (!accepted) co_return false;
    auto handle = handle_stream_request(std::move(*accepted), state);
    co_await std::move(handle);
    co_return true;
  };
  try {
    // run_guarded abandons the whole connection when cancel fires, with no overall deadline; the
    // catch below keeps a thrown error to this one connection.
    auto op = work();
    (void)co_await run_guarded(std::move(op), &cancel, Deadline::max());
  } catch (const std::exception&) {
    // One connection lost; the server goes on.
  }
}

asio::awaitable<void> run_stream_server(tcp::acceptor listener, std::shared_ptr<const StreamServerState> state,
                                        CancelToken cancel) {
  // Connections get the plain executor, so each one's strand spreads over the threads.
  const auto ex = unwrap_strand(co_await asio::this_coro::executor);
  // The loop ends only when cancel abandons an accept or a pause; an accept error leads to a pause
  // and a retry.
  for (;;) {
    auto accept = [&]() -> asio::awaitable<std::optional<tcp::socket>> {
      auto [ec, socket] = co_await listener.async_accept(ex, kTuple);
      if (ec) co_return std::nullopt;
      co_return std::move(socket);
    };
    auto op = accept();
    // An empty outer optional means cancel fired, while an empty inner one means the accept itself
    // failed.
    auto accepted = co_await run_guarded(std::move(op), &cancel, Deadline::max());
    if (!accepted) break;
    if (!*accepted) {
      // Out of descriptors, most likely: retrying at once would spin.
      asio::steady_timer timer(ex, state->limits.accept_pause);
      // The timer's own result is ignored; only cancellation, through run_guarded, stops the loop
      // during the pause.
      auto wait = [&]() -> asio::awaitable<bool> {
        (void)co_await timer.async_wait(kTuple);
        co_return true;
      };
      auto pause = wait();
      if (!co_await run_guarded(std::move(pause), &cancel, Deadline::max())) break;
      continue;
    }
    tcp::socket socket = std::move(**accepted);
    error_code ec;
    // Peers that are not loopback, or whose address cannot be read, are closed at once without an
    // answer.
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      socket.close(ec);
      continue;
    }
    // Nagle's delay is turned off so small answers and frames go out at once; a failure to set it
    // is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Each connection runs detached with its own copies of state and cancel; the loop does not
    // wait for it.
    zx::spawn(ex, serve_stream_connection(std::move(socket), state, cancel), asio::detached);
  }
  error_code ignored;
  // The listener is closed once the loop ends; any error from closing is ignored.
  listener.close(ignored);
}

}  // namespace zx::stream
