#include "bridge/src/forward/tunnel.hpp"

#include "bridge/src/relay.hpp"
#include "common/channel.hpp"
#include "common/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <variant>

namespace zx::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Ws = websocket::stream<beast::tcp_stream>;

constexpr std::size_t kMessageLimit = 64u * 1024 * 1024;
constexpr std::size_t kReadBuffer = 8192;
// Closing does not wait for the peer's answer longer than this.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void apply_settings(Ws& ws) {
  ws.read_message_max(kMessageLimit);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kReadBuffer);
}

struct Message {
  bool text = false;
  std::string data;
};
struct CloseMessage {
  websocket::close_reason reason;
};
using PhoneItem = std::variant<Message, CloseMessage>;

struct HubUrl {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

std::optional<HubUrl> hub_url(const std::string& hub, const std::string& target) {
  const std::string text = "ws://" + hub + target;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->host().empty()) return std::nullopt;
  HubUrl out;
  out.host = url->host_address();
  out.port = url->has_port() ? std::string(url->port()) : "80";
  out.host_header = std::string(url->encoded_host_and_port());
  out.target = std::string(url->encoded_resource());
  if (out.target.empty()) out.target = "/";
  return out;
}

struct Connected {
  std::unique_ptr<Ws> ws;
  unsigned status = 0;  // the hub's refusal; 0 with no ws: unreachable
};

asio::awaitable<Connected> connect_hub(HubUrl url, websocket::request_type extra) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return Connected{};
  auto ws = std::make_unique<Ws>(ex);
  auto [connect_ec, used] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)used;
  if (connect_ec) co_return Connected{};
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), connect_ec);
  apply_settings(*ws);
  ws->set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::request_type& request) {
    for (const auto& field : extra) request.set(field.name_string(), field.value());
  }));
  websocket::response_type response;
  auto [ec] = co_await ws->async_handshake(response, url.host_header, url.target, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) co_return Connected{nullptr, response.result_int()};
  if (ec) co_return Connected{};
  co_return Connected{std::move(ws), 101};
}

asio::awaitable<bool> close_ws(Ws& ws, websocket::close_reason reason) {
  auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return true;
}

// One side of the tunnel. Its WebSocket operations are not cancelled while the tunnel
// ends: in Beast the first failed or cancelled operation leaves a stream that can send
// nothing more, not even its close. The sockets are shut only once the closes are out.
// (A write to a phone that stopped reading is cancelled at its limit: that phone would
// never take a close either.)
struct Side {
  Ws& ws;
  bool close_started = false;  // also set when the side can be sent nothing more
  std::optional<websocket::close_reason> reason;  // the close to send; none: without status
};

// Everything the pump shares; lives on the tunnel's frame, used on its strand only.
struct Pump {
  Side phone;
  Side hub;
  RunnerRelay& relay;
  const std::string& phone_id;
  Channel<PhoneItem>& to_phone;
  const std::size_t phone_queue;  // messages the phone's queue takes; one more slot is the hub's close
  const Clock::duration phone_write;  // the limit of each write to the phone
  std::size_t queued = 0;
  bool ending = false;
  CancelToken ended;  // cancelled when the tunnel begins to end
};

// Begins the end once, whichever source saw it first.
void end(Pump& p) {
  if (p.ending) return;
  p.ending = true;
  p.to_phone.close();
  p.ended.cancel();
}

// Sends the side's close where none has gone out yet and the stream can still send;
// does not wait for the peer's answer longer than kCloseWait.
asio::awaitable<void> send_close(Side& side) {
  if (side.close_started || !side.ws.is_open()) co_return;
  side.close_started = true;
  const websocket::close_reason reason = side.reason.value_or(websocket::close_reason());
  (void)co_await run_with_timeout(close_ws(side.ws, reason), kCloseWait);
}

bool queue_for_phone(Pump& p, Message message) {
  if (p.queued >= p.phone_queue) return false;
  if (!p.to_phone.try_send(boost::system::error_code{}, PhoneItem{std::move(message)})) return false;
  ++p.queued;
  return true;
}

asio::awaitable<void> phone_to_hub(Pump& p) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await p.phone.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (p.ending) co_return;
    if (ec == websocket::error::closed) {
      // The phone's close goes on to the hub as it came.
      p.hub.reason = p.phone.ws.reason();
      end(p);
      co_return;
    }
    if (ec) {
      end(p);
      co_return;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    const bool text = p.phone.ws.got_text();
    if (text && relay_device_frame(p.relay, p.phone_id, data)) continue;
    if (!p.hub.ws.is_open()) continue;  // the hub has closed; its close is on the way to the phone
    p.hub.ws.text(text);
    auto [write_ec, written] = co_await p.hub.ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) {
      end(p);
      co_return;
    }
  }
}

asio::awaitable<void> hub_to_phone(Pump& p) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await p.hub.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (p.ending) co_return;
    if (ec == websocket::error::closed) {
      // The close goes to the phone after what is queued before it: the queue keeps a
      // slot for it, so a full queue never loses it.
      p.phone.reason = p.hub.ws.reason();
      if (!p.to_phone.try_send(boost::system::error_code{}, PhoneItem{CloseMessage{*p.phone.reason}})) end(p);
      co_return;
    }
    if (ec) {
      end(p);
      co_return;
    }
    if (!queue_for_phone(p, Message{p.hub.ws.got_text(), beast::buffers_to_string(buffer.data())})) {
      end(p);  // the phone does not keep up
      co_return;
    }
  }
}

asio::awaitable<void> relay_to_phone(Pump& p, RunnerTextReceiver& texts) {
  for (;;) {
    auto text = co_await texts.receive();
    if (!text) co_return;
    if (!queue_for_phone(p, Message{true, std::move(*text)})) co_return;
  }
}

// True when the whole message was written.
asio::awaitable<bool> write_message(Ws& ws, const Message& message) {
  auto [ec, written] = co_await ws.async_write(asio::buffer(message.data), asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return !ec;
}

asio::awaitable<void> phone_writer(Pump& p) {
  for (;;) {
    auto [ec, item] = co_await p.to_phone.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || p.ending) co_return;
    if (auto* close = std::get_if<CloseMessage>(&item)) {
      p.phone.reason = close->reason;
      co_await send_close(p.phone);
      end(p);
      co_return;
    }
    --p.queued;
    auto& message = std::get<Message>(item);
    p.phone.ws.text(message.text);
    const auto written = co_await run_with_timeout(write_message(p.phone.ws, message), p.phone_write);
    if (!written) {
      // The write was cancelled halfway: the phone's stream can send nothing more, its
      // close included.
      p.phone.close_started = true;
      end(p);
      co_return;
    }
    if (!*written) {
      end(p);
      co_return;
    }
  }
}

asio::awaitable<void> wait_token(const CancelToken& token) { co_await wait_cancelled(&token); }

// The sources whose waits may be cancelled freely: the relay's texts and the shut-down.
// Whichever ends first, or the end begun elsewhere, ends the tunnel.
asio::awaitable<void> watch(Pump& p, RunnerTextReceiver& texts, const CancelToken& cancel) {
  co_await (relay_to_phone(p, texts) || wait_token(cancel) || wait_token(p.ended));
  end(p);
}

// Once the end has begun: the phone's close, then the hub's, then both sockets shut,
// which ends the reads and writes still pending.
asio::awaitable<void> closer(Pump& p) {
  co_await wait_token(p.ended);
  co_await send_close(p.phone);
  co_await send_close(p.hub);
  boost::system::error_code ignored;
  beast::get_lowest_layer(p.phone.ws).socket().close(ignored);
  beast::get_lowest_layer(p.hub.ws).socket().close(ignored);
}

asio::awaitable<void> pump(Pump& p, RunnerTextReceiver& texts, const CancelToken& cancel) {
  co_await (watch(p, texts, cancel) && phone_to_hub(p) && hub_to_phone(p) && phone_writer(p) && closer(p));
}

asio::awaitable<bool> accept_phone(Ws& phone) {
  auto [ec] = co_await phone.async_accept(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

asio::awaitable<void> tunnel_hub_join(tcp::socket phone_socket, std::string hub, HttpRequestHead head,
                                      std::string phone_id, std::shared_ptr<RunnerRelay> relay, CancelToken cancel,
                                      TunnelLimits limits) {
  auto url = hub_url(hub, head.target);
  if (!url) co_return;

  // Only the phone's own authorization, user-agent and x- headers go on, each after the
  // filter; a name sent twice goes once, with its last value.
  websocket::request_type extra;
  for (const auto& [name, value] : head.headers)
    if (passes_header_filter(name, value)) extra.set(name, value);

  auto connected = co_await run_with_timeout(connect_hub(std::move(*url), std::move(extra)), limits.connect);
  if (!connected || !connected->ws) {
    const unsigned status = connected ? connected->status : 0;
    const std::string answer =
        status ? "HTTP/1.1 " + std::to_string(status) + " Hub\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               : std::string(kBadGateway);
    (void)co_await asio::async_write(phone_socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    phone_socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  Ws& hub_ws = *connected->ws;

  Ws phone(std::move(phone_socket));
  apply_settings(phone);
  if (!co_await accept_phone(phone)) co_return;

  auto [number, texts] = relay_subscribe(*relay, phone_id);
  Channel<PhoneItem> to_phone(co_await asio::this_coro::executor, limits.phone_queue + 1);
  Pump p{.phone = Side{phone}, .hub = Side{hub_ws}, .relay = *relay, .phone_id = phone_id, .to_phone = to_phone,
         .phone_queue = limits.phone_queue,
         .phone_write = std::chrono::duration_cast<Clock::duration>(limits.phone_write)};
  co_await pump(p, texts, cancel);
  relay_unsubscribe(*relay, phone_id, number);
}

}  // namespace zx::bridge
