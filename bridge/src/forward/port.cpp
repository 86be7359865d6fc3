#include "bridge/src/forward/port.hpp"

#include "bridge/src/forward/tunnel.hpp"
#include "bridge/src/relay.hpp"
#include "common/guard.hpp"
#include "common/socket_owner.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <tuple>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kHeadReadPiece = 4096;
constexpr std::size_t kPipeBuffer = 262144;
constexpr int kPiecesPerWake = 16;

bool is_loopback(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// A page that probes for the port, or one kept reloading, knocks many times a second:
// one log line per burst of refusals, with their count.
class RefusalLog {
 public:
  void refused() {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kQuiet) return;
    std::fprintf(stderr, "[zorvadex-bridge] cổng USB từ chối %zu kết nối không qua máy chủ adb\n", count_);
    count_ = 0;
    last_ = now;
  }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(10);
  std::size_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

asio::awaitable<std::size_t> read_some(tcp::socket& socket, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

// Peeks until the bytes hold a whole head; nothing is taken out of the connection.
asio::awaitable<std::optional<HttpRequestHead>> peek_head(tcp::socket& socket, std::chrono::nanoseconds poll) {
  std::string buffer(kHeadLimit, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    const std::string_view seen(buffer.data(), n);
    if (seen.find("\r\n\r\n") != std::string_view::npos) co_return parse_http_request_head(seen);
    if (n == kHeadLimit) co_return std::nullopt;
    co_await sleep_for(poll);
  }
}

asio::awaitable<std::optional<tcp::socket>> connect_hub(std::string target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = target.substr(colon + 1);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::nullopt;
  tcp::socket socket(ex);
  auto [connect_ec, used] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)used;
  if (connect_ec) co_return std::nullopt;
  co_return std::move(socket);
}

// One direction of the pipe; the end of its stream is passed on as a half close. True
// when it ended that way, false at a read or write error.
// The sockets are non-blocking: a piece is read and written directly, and only a socket
// with nothing to give or no room makes the direction wait. The waits are the reactor's
// own read and write, never a bare readiness wait: the reactor watches edges, and an
// edge that lands between a read that found nothing and the start of a readiness wait
// would be lost, stalling the pipe; its read and write retry at once when readiness
// came in between. After a run of pieces the direction waits anyway, so that a
// cancellation gets its turn.
asio::awaitable<bool> copy_one_way(tcp::socket& from, tcp::socket& to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPipeBuffer);
  const asio::mutable_buffer whole(buffer.get(), kPipeBuffer);
  boost::system::error_code ec;
  // A read that gave less than it asked for emptied the socket: the next one waits
  // straight away rather than asking again first.
  bool emptied = true;
  int pieces = 0;
  for (;;) {
    std::size_t n = 0;
    if (!emptied && pieces < kPiecesPerWake) {
      n = from.read_some(whole, ec);
      ++pieces;
    } else {
      ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, n) = co_await from.async_read_some(whole, asio::as_tuple(asio::use_awaitable));
      pieces = 0;
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return true;
    }
    if (ec) co_return false;
    emptied = n < kPipeBuffer;
    const std::size_t written = to.write_some(asio::buffer(buffer.get(), n), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (written < n) {
      auto [write_ec, ignored] = co_await asio::async_write(to, asio::buffer(buffer.get() + written, n - written),
                                                            asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return false;
    }
  }
}

// Both connections of a pipe and the connection's slot, shared by its two directions:
// the last direction to end closes both connections and gives the slot back.
//
// Each direction runs on a runner of its own, so the two directions of one busy
// connection copy at the same time. A direction reads one connection and writes the
// other through a duplicate descriptor of it that lives on its own runner: `phone` and
// `hub_out` on the first runner (towards the hub), `hub` and `phone_out` on the second
// (towards the phone). Without duplicates (no descriptor left) both directions share
// one runner and the two sockets.
struct PipeEnds {
  tcp::socket phone;
  tcp::socket hub;
  SemaphorePermit permit;
  std::optional<tcp::socket> hub_out;
  std::optional<tcp::socket> phone_out;
};

// One direction as a task of its own. Each socket has one reader or one writer, or on a
// shared runner one of each (the two directions, taking turns on its one thread). A
// read or write error cancels `stop`, which ends the other direction too; a direction
// that passed on its end of stream leaves the other one running.
asio::awaitable<void> run_direction(std::shared_ptr<PipeEnds> ends, bool towards_hub, CancelToken stop) {
  tcp::socket& from = towards_hub ? ends->phone : ends->hub;
  tcp::socket& to = towards_hub ? (ends->hub_out ? *ends->hub_out : ends->hub)
                                : (ends->phone_out ? *ends->phone_out : ends->phone);
  auto finished = co_await run_guarded(copy_one_way(from, to), stop, Deadline::max());
  if (!finished || !*finished) stop.cancel();
}

// `fd`, a descriptor of a connection whose local end is `local`, as a non-blocking
// socket served by `io`; none when that fails (the descriptor is then closed).
std::optional<tcp::socket> adopt_on(asio::io_context& io, const tcp::endpoint& local, int fd) {
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return socket;
}

// A second descriptor of the same connection, served by `io`; none when the system has
// no descriptor left.
std::optional<tcp::socket> duplicate_on(asio::io_context& io, tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return adopt_on(io, local, fd);
}

// The same connection, now served by `io`; none when it cannot be moved (it is then closed).
std::optional<tcp::socket> move_to(asio::io_context& io, tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const int fd = socket.release(ec);
  if (ec) return std::nullopt;
  return adopt_on(io, local, fd);
}

// Hands the connection over to its two directions, each on a runner of its own, and
// returns; they hold the slot.
asio::awaitable<void> pipe_to_hub(tcp::socket phone, SemaphorePermit permit, const std::string& target,
                                  const ForwardContext& context, const CancelToken& cancel) {
  auto hub = co_await run_with_timeout(connect_hub(target), context.timings.connect_limit);
  if (!hub || !*hub) co_return;
  boost::system::error_code ignored;
  (*hub)->set_option(tcp::no_delay(true), ignored);
  asio::io_context* to_hub = &context.pipes->next();
  asio::io_context* to_phone = &context.pipes->next();
  std::optional<tcp::socket> hub_out, phone_out;
  if (to_hub != to_phone) {
    hub_out = duplicate_on(*to_hub, **hub);
    phone_out = duplicate_on(*to_phone, phone);
    if (!hub_out || !phone_out) {
      // Both directions on one runner, with the two sockets as they are.
      hub_out.reset();
      phone_out.reset();
      to_hub = to_phone;
    }
  }
  auto phone_moved = move_to(*to_hub, phone);
  auto hub_moved = move_to(*to_phone, **hub);
  if (!phone_moved || !hub_moved) co_return;
  auto ends = std::make_shared<PipeEnds>(PipeEnds{std::move(*phone_moved), std::move(*hub_moved), std::move(permit),
                                                  std::move(hub_out), std::move(phone_out)});
  // The pipe's own token: cancelled with the service's, or when either direction fails.
  const CancelToken stop = cancel.child();
  asio::co_spawn(*to_hub, run_direction(ends, true, stop), asio::detached);
  asio::co_spawn(*to_phone, run_direction(std::move(ends), false, stop), asio::detached);
}

// Takes the head out of the connection: the bundle route answers it itself.
asio::awaitable<bool> read_head_out(tcp::socket& socket, std::chrono::nanoseconds per_read) {
  std::string buffer;
  std::array<char, kHeadReadPiece> piece;
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() < kHeadLimit) {
    auto n = co_await run_with_timeout(read_some(socket, asio::buffer(piece)), per_read);
    if (!n || *n == 0) co_return false;
    buffer.append(piece.data(), *n);
  }
  co_return true;
}

asio::awaitable<void> serve_bundle(tcp::socket socket, const std::string& target, const HttpRequestHead& head,
                                   const std::string& sha256, const ForwardContext& context) {
  if (!co_await read_head_out(socket, context.timings.head_read)) co_return;
  auto bundle = co_await fetch_runner_bundle(context.bundles, target, head, sha256);
  std::string answer;
  if (bundle) {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(bundle->size()) +
             "\r\nX-Bundle-Sha256: " + sha256 + "\r\nConnection: close\r\n\r\n";
    answer += *bundle;
  } else {
    answer = "HTTP/1.1 " + std::to_string(bundle.error()) + " Bundle\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  (void)co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> handle_forward_connection(tcp::socket socket, std::string target, SemaphorePermit permit,
                                                std::shared_ptr<ForwardContext> context, CancelToken cancel) {
  // `permit` is held until the task ends or, for a pipe, by its two directions until both have ended.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (context->relay && relay_enabled(*context->relay)) {
    auto looked = co_await run_with_timeout(peek_head(socket, context->timings.head_poll), context->timings.head_wait);
    if (looked && *looked) {
      const HttpRequestHead& head = **looked;
      if (is_hub_join_upgrade(head)) {
        if (auto phone_id = query_param(head, "phone")) {
          const auto counted = context->tunnels.enter();
          TunnelLimits limits;
          limits.phone_write = context->timings.tunnel_phone_write;
          co_await tunnel_hub_join(std::move(socket), target, head, std::move(*phone_id), context->relay, cancel,
                                   limits);
          co_return;
        }
      } else if (auto sha256 = match_bundle_request(head)) {
        co_await serve_bundle(std::move(socket), target, head, *sha256, *context);
        co_return;
      }
    }
  }
  co_await pipe_to_hub(std::move(socket), std::move(permit), target, *context, cancel);
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener, asio::any_io_executor socket_ex) {
  auto [ec, socket] = co_await listener.async_accept(socket_ex, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace

ForwardPeerCheck adb_server_peer_check(const tcp::endpoint& adb_server) {
  auto check = std::make_shared<platform::ListenerOwnerCheck>(adb_server);
  return [check](const tcp::endpoint& local, const tcp::endpoint& remote) { return check->admits(local, remote); };
}

TunnelCount::TunnelCount() : count_(std::make_shared<WatchSender<std::size_t>>(0)) {}

TunnelCount::Held TunnelCount::enter() const {
  count_->send_if_modified([](std::size_t& count) {
    ++count;
    return true;
  });
  return Held(count_);
}

TunnelCount::Held::~Held() {
  if (!count_) return;
  count_->send_if_modified([](std::size_t& count) {
    --count;
    return count == 0;  // only the last one out wakes the waiters
  });
}

asio::awaitable<bool> TunnelCount::none_left() const {
  auto count = count_->subscribe();
  while (count.borrow_and_mark_seen() != 0) {
    try {
      if (!co_await count.changed()) co_return true;  // the context, and so every tunnel, is gone
    } catch (const boost::system::system_error&) {
      co_return false;  // the wait was cancelled
    }
  }
  co_return true;
}

PipeRunners::PipeRunners(std::size_t count) : count_(std::max<std::size_t>(count, 1)) {}

PipeRunners::~PipeRunners() {
  for (auto& runner : runners_) runner->work.reset();
  for (auto& runner : runners_) runner->thread.join();
}

std::size_t PipeRunners::default_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

asio::io_context& PipeRunners::next() {
  std::lock_guard lock(start_lock_);
  if (runners_.empty()) {
    for (std::size_t i = 0; i < count_; ++i) {
      auto runner = std::make_unique<Runner>();
      runner->work.emplace(runner->io.get_executor());
      runner->thread = std::thread([io = &runner->io] { io->run(); });
      runners_.push_back(std::move(runner));
    }
  }
  return runners_[turn_++ % runners_.size()]->io;
}

asio::awaitable<void> run_forward_accept_loop(tcp::acceptor listener, CancelToken cancel,
                                              std::shared_ptr<ForwardContext> context,
                                              std::optional<CancelToken> hold) {
  auto strand_ex = co_await asio::this_coro::executor;
  asio::any_io_executor ex = strand_ex;
  if (const auto* strand = strand_ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  RefusalLog refusals;
  for (;;) {
    auto accepted = co_await run_guarded(accept_one(listener, ex), cancel, Deadline::max());
    if (!accepted) break;
    if (!*accepted) {
      (void)co_await run_guarded(sleep_for(context->timings.accept_error_pause), cancel, Deadline::max());
      continue;
    }
    tcp::socket socket = std::move(**accepted);
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !is_loopback(peer)) continue;
    const auto local = socket.local_endpoint(ec);
    if (ec) continue;
    if (!context->peer_check || !context->peer_check(local, peer)) {
      refusals.refused();
      continue;
    }
    auto target = context->target ? context->target() : std::nullopt;
    if (!target) continue;
    auto permit = context->slots.try_acquire();
    if (!permit) continue;
    (void)spawn_task(ex, handle_forward_connection(std::move(socket), std::move(*target), std::move(*permit), context,
                                                   cancel));
  }
  if (!hold) co_return;
  // Held: whatever connects now is closed as it is accepted.
  for (;;) {
    auto accepted = co_await run_guarded(accept_one(listener, ex), *hold, Deadline::max());
    if (!accepted) co_return;
    if (!*accepted)
      (void)co_await run_guarded(sleep_for(context->timings.accept_error_pause), *hold, Deadline::max());
  }
}

}  // namespace zx::bridge
