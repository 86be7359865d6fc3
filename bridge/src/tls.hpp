// TLS for the local listeners. When it is switched on, every start makes a fresh
// self-signed certificate, and each accepted connection is sniffed: a TLS handshake
// record as its first byte gets the TLS server, anything else is served as plain TCP
// on the same port, so pages loaded over either scheme reach the same server.
#pragma once

#include "common/guard.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <utility>
#include <variant>

namespace zx::bridge {

struct LocalTlsConfig {
  // Read-only once made; every TLS connection starts its own state from it.
  std::shared_ptr<boost::asio::ssl::context> server_config;
  // The certificate's DER encoding, and its SHA-256.
  std::vector<unsigned char> cert_der;
  std::array<unsigned char, 32> cert_sha256{};
};

inline constexpr const char* kCertificateName = "Zorvadex Desktop (127.0.0.1)";

// A new P-256 key and a certificate self-signed with it, naming 127.0.0.1 and
// localhost, and a server configuration for TLS 1.2 and 1.3 built from them. The key
// lives only in memory. Fails with a text naming the step that failed.
std::expected<LocalTlsConfig, std::string> make_local_tls_config();

// The configuration's certificate in PEM form, for clients told to trust it.
std::string certificate_pem(const LocalTlsConfig& config);

// One accepted connection, plain or with a completed TLS server handshake, read and
// written as one byte stream either way. It meets Beast's AsyncStream requirements, and
// the teardown functions below let Beast's WebSocket stream close it.
class MaybeTlsStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using TlsLayer = boost::asio::ssl::stream<tcp::socket>;
  using executor_type = tcp::socket::executor_type;

  // Plain: the connection itself, nothing consumed from it.
  explicit MaybeTlsStream(tcp::socket socket) : stream_(std::in_place_index<0>, std::move(socket)) {}
  // Tls: `layer` has finished its handshake; `config` is kept as long as the layer lives.
  MaybeTlsStream(std::shared_ptr<boost::asio::ssl::context> config, TlsLayer layer)
      : config_(std::move(config)), stream_(std::in_place_index<1>, std::move(layer)) {}

  [[nodiscard]] bool is_tls() const { return stream_.index() == 1; }
  // The TLS layer; only on a Tls stream.
  TlsLayer& tls_layer() { return std::get<1>(stream_); }

  tcp::socket& socket() {
    return is_tls() ? std::get<1>(stream_).next_layer() : std::get<0>(stream_);
  }
  tcp::socket& next_layer() { return socket(); }
  tcp::socket& lowest_layer() { return socket(); }

  executor_type get_executor() { return socket().get_executor(); }

  template <typename MutableBufferSequence,
            typename Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  // While on, writes complete at once and send nothing. A server that writes its own
  // WebSocket upgrade answer turns it on around Beast's accept, which then only opens
  // its state and its own answer goes nowhere.
  void discard_writes(bool on) { discard_writes_ = on; }

  // Writes go out whole and one at a time: a write completes only once all its bytes
  // are written, and one issued while another is under way starts after it. So a writer
  // that makes its own WebSocket frames (the viewer pump) shares the stream with Beast's
  // own writes (pongs, the close) without their bytes ever interleaving. Issue writes on
  // one strand.
  template <typename ConstBufferSequence,
            typename Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return async_write_whole(buffers, nullptr, std::forward<Token>(token));
  }

  // One whole write in its turn. `ready` (may be empty) is asked when the turn comes;
  // false completes the write with operation_aborted, nothing written.
  template <typename ConstBufferSequence,
            typename Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_whole(const ConstBufferSequence& buffers, std::function<bool()> ready, Token&& token = {}) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WholeWrite<ConstBufferSequence>{*this, buffers, std::move(ready)}, token, get_executor());
  }

  // Ends the sending side: a TLS close_notify on a Tls stream (waiting for the peer's
  // answer), a TCP half-close on a Plain one. Writes complete as they are issued, so
  // there is nothing to flush.
  template <typename Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (is_tls()) {
            std::get<1>(stream_).async_shutdown(std::move(handler));
            return;
          }
          boost::system::error_code ec;
          std::get<0>(stream_).shutdown(tcp::socket::shutdown_send, ec);
          boost::asio::post(get_executor(), boost::asio::append(std::move(handler), ec));
        },
        token);
  }

 private:
  template <typename ConstBufferSequence>
  struct WholeWrite {
    MaybeTlsStream& stream;
    ConstBufferSequence buffers;
    std::function<bool()> ready;
    enum class Step { start, turn, written, refused } step = Step::start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (stream.discard_writes_) {
            step = Step::refused;
            boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code(),
                                                  boost::asio::buffer_size(buffers)));
            return;
          }
          step = Step::turn;
          if (stream.writing_) {
            // Woken through a post, so the turn's previous holder finishes first.
            stream.write_turns_.emplace_back(
                [self = std::move(self)]() mutable { boost::asio::post(std::move(self)); });
            return;
          }
          stream.writing_ = true;
          [[fallthrough]];
        case Step::turn:
          step = Step::written;
          if (ready && !ready()) {
            stream.pass_write_turn();
            step = Step::refused;  // completed through a post: never inside the initiation
            boost::asio::post(boost::asio::append(std::move(self), boost::asio::error::operation_aborted, 0));
            return;
          }
          std::visit([&](auto& s) { boost::asio::async_write(s, buffers, std::move(self)); }, stream.stream_);
          return;
        case Step::written:
          stream.pass_write_turn();
          self.complete(ec, n);
          return;
        case Step::refused:  // or discarded
          self.complete(ec, n);
          return;
      }
    }
  };

  void pass_write_turn() {
    if (write_turns_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(write_turns_.front());
    write_turns_.pop_front();
    next();  // the turn stays taken: it passes to `next`
  }

  friend void teardown(boost::beast::role_type role, MaybeTlsStream& stream, boost::system::error_code& ec) {
    std::visit(
        [&](auto& s) {
          using boost::beast::teardown;  // the ssl::stream overload
          using boost::beast::websocket::teardown;
          teardown(role, s, ec);
        },
        stream.stream_);
  }

  template <typename TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, MaybeTlsStream& stream, TeardownHandler&& handler) {
    std::visit(
        [&](auto& s) {
          using boost::beast::async_teardown;  // the ssl::stream overload
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s, std::forward<TeardownHandler>(handler));
        },
        stream.stream_);
  }

  std::shared_ptr<boost::asio::ssl::context> config_;  // outlives the layer: declared first
  std::variant<tcp::socket, TlsLayer> stream_;
  bool discard_writes_ = false;
  bool writing_ = false;  // a whole write holds the turn
  std::deque<std::move_only_function<void()>> write_turns_;  // writes waiting for it
};

// The error of one sniff or handshake. Only the one connection is lost; callers drop
// it without telling anyone.
struct TlsAcceptError {
  enum class Kind { TimedOut, UnexpectedEof, Other };
  Kind kind;
  boost::system::error_code code;
  // The named text for the time limits and the early close, else the error's own text.
  std::string text;
};

// Each wait counts from its own start: the first byte from the sniff's start, the
// handshake from the moment the first byte was seen.
struct TlsAcceptLimits {
  Clock::duration first_byte = std::chrono::seconds(10);
  Clock::duration handshake = std::chrono::seconds(10);
};

// Without `server_config` (TLS off) the connection comes back Plain at once. Otherwise the first byte is
// peeked without consuming it: 0x16 (a TLS handshake record) runs the server handshake,
// anything else, or a peer that closed without sending, gives Plain.
boost::asio::awaitable<std::expected<MaybeTlsStream, TlsAcceptError>> accept_maybe_tls(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> server_config,
    TlsAcceptLimits limits = {});

}  // namespace zx::bridge
