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
  if (!ws.is_open()) co_return true;
  auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return true;
}

// Everything the pump shares; lives on the tunnel's frame.
struct Pump {
  Ws& phone;
  Ws& hub;
  RunnerRelay& relay;
  const std::string& phone_id;
  Channel<PhoneItem>& to_phone;
};

// Never ends by itself: a side that has done its part waits here for the others.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> phone_to_hub(Pump& p) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await p.phone.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) {
      // The phone's close goes on to the hub as it came.
      (void)co_await run_with_timeout(close_ws(p.hub, p.phone.reason()), kCloseWait);
      co_return;
    }
    if (ec) co_return;
    std::string data = beast::buffers_to_string(buffer.data());
    const bool text = p.phone.got_text();
    if (text && relay_device_frame(p.relay, p.phone_id, data)) continue;
    p.hub.text(text);
    auto [write_ec, written] = co_await p.hub.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return;
  }
}

asio::awaitable<void> hub_to_phone(Pump& p) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await p.hub.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) {
      if (!p.to_phone.try_send(boost::system::error_code{}, PhoneItem{CloseMessage{p.hub.reason()}})) co_return;
      co_await park();  // the phone writer ends the tunnel once the close is out
    }
    if (ec) co_return;
    Message message{p.hub.got_text(), beast::buffers_to_string(buffer.data())};
    if (!p.to_phone.try_send(boost::system::error_code{}, PhoneItem{std::move(message)})) co_return;  // overflow
  }
}

asio::awaitable<void> relay_to_phone(Pump& p, RunnerTextReceiver& texts) {
  for (;;) {
    auto text = co_await texts.receive();
    if (!text) co_return;
    if (!p.to_phone.try_send(boost::system::error_code{}, PhoneItem{Message{true, std::move(*text)}})) co_return;
  }
}

asio::awaitable<void> phone_writer(Pump& p) {
  for (;;) {
    auto [ec, item] = co_await p.to_phone.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto* close = std::get_if<CloseMessage>(&item)) {
      (void)co_await run_with_timeout(close_ws(p.phone, close->reason), kCloseWait);
      co_return;
    }
    auto& message = std::get<Message>(item);
    p.phone.text(message.text);
    auto [write_ec, written] = co_await p.phone.async_write(asio::buffer(message.data), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return;
  }
}

asio::awaitable<bool> pump(Pump& p, RunnerTextReceiver& texts) {
  co_await (phone_to_hub(p) || hub_to_phone(p) || relay_to_phone(p, texts) || phone_writer(p));
  co_return true;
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
  Channel<PhoneItem> to_phone(co_await asio::this_coro::executor, limits.phone_queue);
  Pump p{phone, hub_ws, *relay, phone_id, to_phone};
  (void)co_await run_guarded(pump(p, texts), cancel, Deadline::max());
  relay_unsubscribe(*relay, phone_id, number);

  (void)co_await run_with_timeout(close_ws(phone, websocket::close_reason()), kCloseWait);
  (void)co_await run_with_timeout(close_ws(hub_ws, websocket::close_reason()), kCloseWait);
}

}  // namespace zx::bridge
