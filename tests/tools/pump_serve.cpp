// The viewer pump on its own, for end-to-end tests that read its batched writes with
// real WebSocket clients:
//   pump_serve [--tls]
// Listens on 127.0.0.1 (with --tls, TLS and plain on one port, as the bridge's local
// listeners), prints one JSON line {"port", "cert"} (cert: the PEM file of a fresh
// certificate with --tls, else null) and serves until stdin closes. Each connection is a
// WebSocket upgrade of a path like /batch?sizes=0,125,126&repeat=2: for every repeat and
// every size n it queues a text message of n bytes and, when n >= 16, a binary message of
// n bytes (a 16-byte frame header and n - 16 payload bytes), all before the pump starts,
// then lets the queue end, so they go out in full batches followed by the Close frame.
// Message i's bytes: text 'a' + (i + j) % 26; binary header frame_header(i, 2, 0, 1, n),
// payload (i * 31 + j) % 251. Whatever the client sends is read (Beast answers pings).
#include "bridge/src/stream/outgoing.hpp"
#include "bridge/src/stream/protocol.hpp"
#include "bridge/src/stream/pump.hpp"
#include "bridge/src/stream/server.hpp"
#include "bridge/src/stream/session.hpp"
#include "bridge/src/tls.hpp"
#include "common/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace zx::stream;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Plan {
  std::vector<std::size_t> sizes;
  int repeat = 1;
};

Plan parse_plan(std::string_view target) {
  Plan plan;
  const auto query = target.find('?');
  if (query == std::string_view::npos) return plan;
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(pair.substr(0, eq));
    std::string value(pair.substr(eq + 1));
    if (name == "repeat") plan.repeat = std::clamp(std::atoi(value.c_str()), 1, 1000);
    if (name == "sizes") {
      std::size_t at = 0;
      while (at <= value.size() && plan.sizes.size() < 1000) {
        const auto comma = value.find(',', at);
        const std::string piece = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!piece.empty()) plan.sizes.push_back(std::min<std::size_t>(std::stoull(piece), 1 << 24));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    }
  }
  return plan;
}

std::vector<WsMessage> plan_messages(const Plan& plan) {
  std::vector<WsMessage> messages;
  std::uint32_t i = 0;
  for (int r = 0; r < plan.repeat; ++r) {
    for (const std::size_t n : plan.sizes) {
      std::string text(n, 'a');
      for (std::size_t j = 0; j < n; ++j) text[j] = static_cast<char>('a' + (i + j) % 26);
      messages.push_back(WsMessage::text_message(std::move(text)));
      ++i;
      if (n < kFrameHeaderSize) continue;
      FramePacket frame;
      frame.bytes.resize(n - kFrameHeaderSize);
      for (std::size_t j = 0; j < frame.bytes.size(); ++j) frame.bytes[j] = static_cast<std::uint8_t>((i * 31 + j) % 251);
      auto packet = share_packet(std::move(frame));
      const auto& bytes = std::get<FramePacket>(*packet).bytes;
      messages.push_back(WsMessage::binary_message(frame_header(i, kKindFrame, 0, 1, n), packet, bytes));
      ++i;
    }
  }
  return messages;
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  auto accepted = co_await zx::bridge::accept_maybe_tls(std::move(socket), tls);
  if (!accepted) co_return;
  auto ws = std::make_shared<ViewerWebSocket>(std::move(*accepted));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, kTuple);
  if (read_ec) co_return;
  ws->read_message_max(kViewerMessageMax);
  ws->auto_fragment(false);
  ws->write_buffer_bytes(kViewerWriteBuffer);
  auto [accept_ec] = co_await ws->async_accept(request, kTuple);
  if (accept_ec) co_return;

  auto messages = plan_messages(parse_plan(request.target()));
  auto [sender, receiver] = make_outgoing_queue(messages.size() + 1);
  for (auto& m : messages) (void)sender.try_send(m);
  {
    auto gone = std::move(sender);  // the queue ends once it is written
  }
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_ws_pump(std::move(receiver), ws), asio::detached);
  for (int i = 0; i < 1000000; ++i) {
    buffer.clear();
    auto [ec, got] = co_await ws->async_read(buffer, kTuple);
    if (ec) break;
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    const auto ex = socket.get_executor();
    asio::co_spawn(asio::make_strand(ex), serve(std::move(socket), tls), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zx::platform::ignore_broken_pipes();  // before any thread
  bool use_tls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tls") use_tls = true;
    else {
      std::cerr << "usage: pump_serve [--tls]\n";
      return 2;
    }
  }
  std::optional<zx::bridge::LocalTlsConfig> tls;
  json::value cert = nullptr;
  std::filesystem::path cert_dir;
  if (use_tls) {
    auto made = zx::bridge::make_local_tls_config();
    if (!made) {
      std::cerr << "pump_serve: " << made.error() << "\n";
      return 1;
    }
    tls = std::move(*made);
    std::string pattern = (std::filesystem::temp_directory_path() / "pump_serve.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    cert_dir = pattern;
    const auto pem = cert_dir / "cert.pem";
    std::ofstream(pem) << zx::bridge::certificate_pem(*tls);
    cert = json::string(pem.string());
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::co_spawn(io, accept_loop(acceptor, tls ? tls->server_config : nullptr), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&io] { io.run(); });
  std::cout << json::serialize(json::object{{"port", acceptor.local_endpoint().port()}, {"cert", cert}}) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  asio::post(io, [&] { acceptor.close(); });
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  if (!cert_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(cert_dir, ignored);
  }
  return 0;
}
