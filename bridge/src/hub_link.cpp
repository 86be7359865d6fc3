#include "bridge/src/hub_link.hpp"

#include "bridge/src/device_list.hpp"
#include "bridge/src/dispatch.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/library/publisher.hpp"
#include "bridge/src/relay.hpp"
#include "bridge/src/setup_coordination.hpp"
#include "common/channel.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zx::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ConnectionResult = std::expected<HubConnectionEnd, std::string>;

constexpr std::string_view kRejectedText = "Mã ghép bị từ chối hoặc đã thu hồi — ghép lại máy tính này trên web";
constexpr std::string_view kBadTokenText = "Mã ghép không hợp lệ";
constexpr std::string_view kConnectTimeoutText = "Nối máy chủ quá 20 giây";
constexpr std::uint16_t kRejectCloseCode = 4401;
// One event waits for the loop; meanwhile the reader reads no further.
constexpr std::size_t kEventSlots = 1;

std::string bad_address_text(std::string_view why) { return "Địa chỉ nối sai: " + std::string(why); }
std::string connect_failed_text(std::string_view why) { return "Không nối được máy chủ: " + std::string(why); }

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::system_error_text(ec.value());
  return ec.message();
}

// ---- Opening the link ------------------------------------------------------------------

// Where and how to reach the hub, from the pairing's address.
struct HubTarget {
  bool tls = false;
  std::string host;         // for resolving and for the certificate check: no brackets
  bool host_is_ip = false;  // an address literal is checked as an address and gets no SNI
  std::string port;
  std::string host_header;  // host and port as written in the address
  std::string target;       // path and query
};

std::expected<HubTarget, std::string> hub_target(std::string_view join_url) {
  auto parsed = urls::parse_uri(join_url);
  if (!parsed) return std::unexpected(bad_address_text(parsed.error().message()));
  const urls::url_view url = *parsed;

  HubTarget t;
  if (url.scheme_id() == urls::scheme::wss) {
    t.tls = true;
  } else if (url.scheme_id() != urls::scheme::ws) {
    return std::unexpected(bad_address_text("URL scheme not supported"));
  }
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(bad_address_text("no host name in the URL"));
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      t.host = url.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = url.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = url.host_name();
      break;
    default:
      return std::unexpected(bad_address_text("unsupported host"));
  }
  const bool has_port = url.has_port() && !url.port().empty();
  if (has_port && (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535))
    return std::unexpected(bad_address_text("invalid port"));
  t.port = has_port ? std::string(url.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(url.encoded_host());
  if (has_port) t.host_header += ":" + t.port;
  t.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) t.target += "?" + std::string(url.encoded_query());
  return t;
}

// The header value, or nothing when a byte could split or end the header line.
std::optional<std::string> bearer_value(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  for (const unsigned char byte : value)
    if ((byte < 32 && byte != 9) || byte == 127) return std::nullopt;
  return value;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The socket of one connection, shared by the connection, its reader and its writer.
template <typename Ws>
struct HubSocket {
  std::shared_ptr<ssl::context> tls;  // outlives `ws`: declared first
  Ws ws;

  explicit HubSocket(const asio::any_io_executor& ex)
    requires std::is_same_v<Ws, PlainWs>
      : ws(ex) {}
  HubSocket(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> context)
    requires std::is_same_v<Ws, TlsWs>
      : tls(std::move(context)), ws(ex, *tls) {}
};

enum class Opened { open, rejected };
using OpenResult = std::expected<Opened, std::string>;
using Endpoints = std::vector<tcp::endpoint>;

// Name lookup cannot be cancelled, so it runs detached and hands its answer over a
// channel: a connection that is stopped or times out need not wait for it.
asio::awaitable<std::expected<Endpoints, std::string>> resolve_hub(const HubTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  if (target.host_is_ip) {
    error_code ec;
    const auto address = asio::ip::make_address(target.host, ec);
    if (ec) co_return std::unexpected(error_text(ec));
    co_return Endpoints{tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(target.port)))};
  }
  auto answer = std::make_shared<Channel<Endpoints>>(ex, 1);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Channel<Endpoints>> answer, std::string host, std::string port) -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        answer->try_send(ec, std::move(endpoints));
      }(answer, target.host, target.port),
      asio::detached);
  auto [ec, endpoints] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(error_text(ec));
  co_return std::move(endpoints);
}

std::string tls_failure_text(TlsWs& ws, const error_code& ec) {
  const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
  if (verify != X509_V_OK) return ec.message() + ": " + X509_verify_cert_error_string(verify);
  return error_text(ec);
}

// TCP, TLS for wss://, then the upgrade. Runs under the connection's limits.
template <typename Ws>
asio::awaitable<OpenResult> open_hub_socket(HubSocket<Ws>& socket, const HubTarget& target,
                                            const std::string& authorization) {
  Ws& ws = socket.ws;
  auto endpoints = co_await resolve_hub(target);
  if (!endpoints) co_return std::unexpected(connect_failed_text(endpoints.error()));
  if (endpoints->empty()) co_return std::unexpected(connect_failed_text("no address for the host name"));
  {
    auto [ec, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(connect_failed_text(error_text(ec)));
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* handle = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(handle);
    bool ready = false;
    if (target.host_is_ip) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(check, target.host.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ready = SSL_set_tlsext_host_name(handle, target.host.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(check, target.host.data(), target.host.size()) == 1;
    }
    if (!ready) co_return std::unexpected(connect_failed_text("TLS: cannot check the host name"));
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(connect_failed_text(tls_failure_text(ws, ec)));
  }

  // The standard handshake headers and the authorization, nothing else.
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.erase(http::field::authorization);
    request.insert("authorization", authorization);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header, target.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Opened::open;
  const unsigned status = response.result_int();
  if (status == 401 || status == 403) co_return Opened::rejected;
  if (ec == websocket::error::upgrade_declined && status != 0)
    co_return std::unexpected(
        connect_failed_text("HTTP error: " + std::to_string(status) + " " + std::string(response.reason())));
  co_return std::unexpected(connect_failed_text(error_text(ec)));
}

template <typename Ws>
asio::awaitable<error_code> write_text(Ws& ws, const std::string& text) {
  auto [ec, size] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// ---- The reading half and the writer --------------------------------------------------

// What the connection's loop acts on, one at a time and in the order they come: a frame
// or the end of the stream from the reader, a new device list, the link token.
struct LinkEvent {
  enum class Kind { text, close, ended, devices, devices_closed, stopped };
  Kind kind = Kind::ended;
  std::string text;
  std::uint16_t close_code = 0;  // 0: a close frame without a code
  std::optional<CancelToken> seen;  // devices: cancelled once the loop has taken the list
};
// Every source waits its turn in the channel, so none has priority over another, and
// the loop takes each event with a single wait.
using LinkEvents = Channel<LinkEvent>;

// Keeps one read outstanding and hands each text frame, and how the stream ended, to the
// connection's loop. Binary frames are dropped; pings are answered by the WebSocket layer.
template <typename Ws>
asio::awaitable<void> read_hub_frames(std::shared_ptr<HubSocket<Ws>> socket, std::shared_ptr<LinkEvents> out) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await socket->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    LinkEvent event;
    if (ec == websocket::error::closed) {
      event.kind = LinkEvent::Kind::close;
      event.close_code = socket->ws.reason().code;
    } else if (ec) {
      event.kind = LinkEvent::Kind::ended;
    } else if (!socket->ws.got_text()) {
      continue;
    } else {
      event.kind = LinkEvent::Kind::text;
      event.text = beast::buffers_to_string(buffer.data());
    }
    const bool last = event.kind != LinkEvent::Kind::text;
    // With room in the channel the next read starts at once; try_send leaves the event
    // alone when it cannot take it.
    if (!out->try_send(error_code{}, std::move(event))) {
      auto [send_error] = co_await out->async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
      if (send_error) co_return;
    }
    if (last) co_return;
  }
}

// Tells the loop that the device list has changed (at once for the first pass), then
// waits until the loop has taken the list before it looks again: several changes
// between two passes give one devices message, with the latest list.
asio::awaitable<void> watch_devices(std::shared_ptr<WatchReceiver<DeviceList>> devices,
                                    std::shared_ptr<LinkEvents> out, CancelToken connection) {
  for (;;) {
    auto change = devices->changed();
    auto changed = co_await run_guarded(std::move(change), &connection, Deadline::max());
    if (!changed) co_return;
    LinkEvent event;
    event.kind = *changed ? LinkEvent::Kind::devices : LinkEvent::Kind::devices_closed;
    // A child, so that the end of the connection also ends this wait.
    const CancelToken seen = connection.child();
    event.seen = seen;
    auto [send_error] = co_await out->async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
    if (send_error || !*changed) co_return;
    co_await wait_cancelled(&seen);
  }
}

// The connection's one wait on its token. When it is cancelled (the link's token is its
// parent), the writer's wait for a value is ended, and the loop is told if it was the
// link that was stopped.
asio::awaitable<void> watch_connection(CancelToken link, CancelToken connection, std::shared_ptr<HubQueue> queue,
                                       std::shared_ptr<LinkEvents> out) {
  co_await wait_cancelled(&connection);
  queue->cancel();
  if (!link.cancelled()) co_return;
  LinkEvent event;
  event.kind = LinkEvent::Kind::stopped;
  (void)co_await out->async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
}

// The only writer of the socket after the hello: queue order is wire order. It waits on
// the queue alone: the connection's watcher ends that wait when the token is cancelled,
// and both run on the connection's strand, so the check at the top of each pass and the
// wait that follows it cannot miss the cancellation.
template <typename Ws>
asio::awaitable<void> run_hub_writer(std::shared_ptr<HubQueue> queue, std::shared_ptr<HubSocket<Ws>> socket,
                                     CancelToken connection) {
  while (!connection.cancelled()) {
    json::value value;
    if (!queue->try_receive([&value](error_code, json::value v) { value = std::move(v); })) {
      auto [receive_error, received] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      // Closed, or the connection's end. A value taken together with the cancellation
      // still goes out.
      if (receive_error) break;
      value = std::move(received);
    }
    const std::string text = json::serialize(value);
    auto [write_error, size] = co_await socket->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
  }
  queue->close();
  // A close frame without a status code; whatever comes of it is of no interest.
  co_await socket->ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
}

// ---- The connection --------------------------------------------------------------------

// Detached work (hub requests, set-ups) spreads over the context's threads instead of
// queueing behind the connection on its strand.
asio::any_io_executor without_strand(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// Completes when `finished` is cancelled, which its task does as it ends.
asio::awaitable<bool> task_ended(CancelToken finished) {
  auto [ec] = co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Only a limit or a token ends it: the supervisor's wait between attempts.
asio::awaitable<bool> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

template <typename Ws>
class HubConnection {
 public:
  HubConnection(std::shared_ptr<BridgeService> service, const CancelToken& link, asio::any_io_executor ex,
                std::shared_ptr<HubSocket<Ws>> socket)
      : service_(std::move(service)),
        link_(link),
        ex_(std::move(ex)),
        work_ex_(without_strand(ex_)),
        socket_(std::move(socket)),
        queue_(make_hub_queue(ex_)),
        sender_(queue_),
        connection_(link_.child()),
        events_(std::make_shared<LinkEvents>(ex_, kEventSlots)),
        devices_(std::make_shared<WatchReceiver<DeviceList>>(service_->devices)) {}

  // Also covers a connection dropped before it finished: its token and socket go with it.
  ~HubConnection() {
    connection_.cancel();
    if (media_index_task_) media_index_task_->abort();
    // The reader and the watchers may be waiting to hand over an event: a close alone
    // would not wake them.
    events_->cancel();
    events_->close();
    error_code ignored;
    beast::get_lowest_layer(socket_->ws).socket().close(ignored);
  }

  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  asio::awaitable<HubConnectionEnd> run() {
    asio::co_spawn(ex_, run_hub_writer(queue_, socket_, connection_),
                   [done = writer_done_](std::exception_ptr) { done.cancel(); });
    asio::co_spawn(ex_, read_hub_frames(socket_, events_), asio::detached);
    asio::co_spawn(ex_, watch_connection(link_, connection_, queue_, events_), asio::detached);
    // The first pass sends the current list without waiting for a change.
    devices_->mark_changed();
    asio::co_spawn(ex_, watch_devices(devices_, events_, connection_), asio::detached);

    const HubConnectionEnd end = co_await loop();

    if (service_->relay) relay_set_upstream(*service_->relay, std::nullopt);
    connection_.cancel();
    if (media_index_task_) media_index_task_->abort();
    (void)co_await run_with_timeout(task_ended(writer_done_), service_->config.timings.hub_writer_wait);
    co_return end;
  }

 private:
  asio::awaitable<HubConnectionEnd> loop() {
    for (;;) {
      LinkEvent event;
      // An event already waiting is taken without a round through the scheduler.
      if (!events_->try_receive([&event](error_code, LinkEvent e) { event = std::move(e); })) {
        auto [ec, received] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
        // Only an abort of the link task ends this wait with an error.
        if (ec) co_return HubConnectionEnd::stopped;
        event = std::move(received);
      }
      if (const auto end = co_await on_event(std::move(event))) co_return *end;
    }
  }

  asio::awaitable<std::optional<HubConnectionEnd>> on_event(LinkEvent event) {
    switch (event.kind) {
      case LinkEvent::Kind::ended:
        co_return HubConnectionEnd::closed;
      case LinkEvent::Kind::close:
        co_return event.close_code == kRejectCloseCode ? HubConnectionEnd::rejected : HubConnectionEnd::closed;
      case LinkEvent::Kind::text:
        std::visit([this](auto&& message) { this->on_message(std::move(message)); }, parse_hub_message(event.text));
        co_return std::nullopt;
      case LinkEvent::Kind::devices: {
        const DeviceList list = devices_->borrow_and_mark_seen();
        event.seen->cancel();
        co_return co_await on_devices(list);
      }
      case LinkEvent::Kind::devices_closed:
      case LinkEvent::Kind::stopped:
        co_return HubConnectionEnd::stopped;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<HubConnectionEnd>> on_devices(const DeviceList& list) {
    json::value message = build_devices_message(list);
    if (!co_await sender_.send(std::move(message), &link_))
      co_return link_.cancelled() ? HubConnectionEnd::stopped : HubConnectionEnd::closed;
    auto_setup_agents(work_ex_, service_, list, sender_, waiters_, limit_, welcome_);
    co_return std::nullopt;
  }

  void on_message(Welcome welcome) {
    {
      // One step: a status read never shows "online" without the welcome it came with.
      std::unique_lock lock(service_->hub_status_lock);
      service_->hub_status.connection = "online";
      service_->hub_status.last_error.reset();
      service_->hub_status.welcome = welcome;
    }
    if (service_->relay)
      relay_set_upstream(*service_->relay, welcome.runner_relay ? std::optional<HubSender>(sender_) : std::nullopt);
    welcome_ = std::move(welcome);
    if (!media_index_task_ && service_->media_library)
      media_index_task_ = spawn_task(work_ex_, run_media_index_task(service_, sender_, connection_.child()));
  }

  void on_message(DevicesAck ack) {
    {
      std::unique_lock lock(service_->hub_device_ids_lock);
      service_->hub_device_ids.clear();
      for (auto& [serial, id] : ack.pairs) service_->hub_device_ids[std::move(serial)] = std::move(id);
    }
    const DeviceList list = clone_bridge_devices(service_->devices);
    auto_setup_agents(work_ex_, service_, list, sender_, waiters_, limit_, welcome_);
  }

  void on_message(AgentSetup reply) { (void)deliver_agent_setup_reply(*waiters_, std::move(reply)); }

  void on_message(MediaAck ack) {
    if (service_->media_library) set_media_folder_id(*service_->media_library, ack.key, std::move(ack.folder_id));
  }

  void on_message(HubRequest request) {
    zx::spawn(work_ex_, run_hub_request_task(std::move(request), service_, sender_), asio::detached);
  }

  void on_message(Runner runner) {
    if (service_->relay) relay_deliver_from_hub(*service_->relay, runner.items);
  }

  void on_message(Ignored) {}

  std::shared_ptr<BridgeService> service_;
  const CancelToken& link_;
  asio::any_io_executor ex_;
  asio::any_io_executor work_ex_;
  std::shared_ptr<HubSocket<Ws>> socket_;
  std::shared_ptr<HubQueue> queue_;
  HubSender sender_;
  CancelToken connection_;
  CancelToken writer_done_;
  std::shared_ptr<LinkEvents> events_;
  std::shared_ptr<WatchReceiver<DeviceList>> devices_;
  std::shared_ptr<AgentSetupWaiters> waiters_ = make_agent_setup_waiters();
  AgentSetupLimit limit_{kAgentSetupLimit};
  Welcome welcome_;
  std::optional<TaskHandle> media_index_task_;  // started at the first welcome
};

template <typename Ws>
asio::awaitable<ConnectionResult> run_connection(std::shared_ptr<BridgeService> service, const CancelToken& link,
                                                 const HubTarget& target, const std::string& authorization,
                                                 std::shared_ptr<HubSocket<Ws>> socket) {
  const auto& timings = service->config.timings;
  auto opened = co_await run_guarded(open_hub_socket(*socket, target, authorization), &link,
                                     Clock::now() + timings.hub_connect_limit);
  if (!opened)
    co_return opened.error() == GuardEnd::cancelled ? ConnectionResult(HubConnectionEnd::stopped)
                                                    : std::unexpected(std::string(kConnectTimeoutText));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  if (**opened == Opened::rejected) co_return HubConnectionEnd::rejected;

  // The hello goes out before the writer exists, so it is always the first frame.
  socket->ws.text(true);
  const std::string hello = json::serialize(build_hello_message(
      service->config.version, service->config.name, "windows", std::span<const std::string_view>(kHubCapabilities)));
  auto sent = co_await run_guarded(write_text(socket->ws, hello), &link, Deadline::max());
  if (!sent) co_return HubConnectionEnd::stopped;
  if (*sent) co_return std::unexpected(error_text(*sent));

  HubConnection<Ws> connection(service, link, co_await asio::this_coro::executor, std::move(socket));
  co_return co_await connection.run();
}

}  // namespace

void set_hub_link_status(BridgeService& service, std::string_view state, std::optional<std::string> error) {
  std::unique_lock lock(service.hub_status_lock);
  HubLinkStatus& status = service.hub_status;
  status.connection = state;
  if (error || state == "online" || state == "unpaired") status.last_error = std::move(error);
  if (state != "online") status.welcome.reset();
}

asio::awaitable<std::expected<HubConnectionEnd, std::string>> run_hub_connection(std::shared_ptr<BridgeService> service,
                                                                                 const Pairing& pairing,
                                                                                 const CancelToken& link) {
  auto target = hub_target(pairing.join_url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto authorization = bearer_value(pairing.token);
  if (!authorization) co_return std::unexpected(std::string(kBadTokenText));

  auto ex = co_await asio::this_coro::executor;
  if (!target->tls)
    co_return co_await run_connection(service, link, *target, *authorization, std::make_shared<HubSocket<PlainWs>>(ex));

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, like every other OpenSSL client here.
  context->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(connect_failed_text(error_text(ec)));
  context->set_verify_mode(ssl::verify_peer);
  co_return co_await run_connection(service, link, *target, *authorization,
                                    std::make_shared<HubSocket<TlsWs>>(ex, std::move(context)));
}

asio::awaitable<void> run_hub_link(std::shared_ptr<BridgeService> service, Pairing pairing, CancelToken link) {
  const auto& timings = service->config.timings;
  auto backoff = timings.hub_backoff_first;
  for (;;) {
    set_hub_link_status(*service, "connecting", std::nullopt);
    const auto result = co_await run_hub_connection(service, pairing, link);
    if (!result) {
      set_hub_link_status(*service, "offline", result.error());
    } else if (*result == HubConnectionEnd::stopped) {
      co_return;
    } else if (*result == HubConnectionEnd::rejected) {
      set_hub_link_status(*service, "rejected", std::string(kRejectedText));
      co_return;
    } else {
      set_hub_link_status(*service, "offline", std::nullopt);
      backoff = timings.hub_backoff_first;
    }
    const auto wait = timings.hub_backoff_pace ? timings.hub_backoff_pace(backoff) : backoff;
    auto waited = co_await run_guarded(forever(), &link, Clock::now() + wait);
    if (!waited && waited.error() == GuardEnd::cancelled) co_return;
    backoff = std::min(backoff * 2, timings.hub_backoff_max);
  }
}

}  // namespace zx::bridge
