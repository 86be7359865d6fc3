#include "bridge/src/library/server.hpp"

#include "bridge/src/library/access.hpp"
#include "bridge/src/library/body.hpp"
#include "bridge/src/library/lane_wait.hpp"
#include "bridge/src/tls.hpp"
#include "common/blocking.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <variant>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The pool's turn sends at most this much of a plain body; the rest goes from the run
// time's threads while the page cache holds it, and the pool is free for other opens.
constexpr std::uint64_t kPoolFirstTurn = 256 * 1024;
// A TLS body is read in pieces of this size on the blocking pool, each read short
// enough to be watched; a small picture travels with its head in one piece.
constexpr std::size_t kBodyPiece = kShareCallBytes;

constexpr std::string_view kMethodsBlock =
    "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Allow-Headers: Range\r\nAccess-Control-Max-Age: 600\r\n";
// Every answer varies with Origin, so a cache that kept an answer to a request without
// one never hands it to a page that needs the CORS lines.
constexpr std::string_view kVary = "Vary: Origin\r\n";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Takes the same time wherever two texts of one length differ.
bool same_token(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return diff == 0;
}

std::string cors_block(const std::optional<std::string>& origin) {
  if (!origin) return std::string(kVary);
  return "Access-Control-Allow-Origin: " + *origin + "\r\n" + std::string(kVary) +
         "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges\r\n";
}

// What goes back: a head, and for a file body the open file with the part still to send.
struct Reply {
  std::string head;
  MediaFileHandle file;
  std::uint64_t next = 0;       // file position of the next body byte
  std::uint64_t remaining = 0;  // body bytes not yet sent (plain) or read (TLS)
  bool body = false;
  // The share's lane: the body's reads and sends that may wait run there.
  std::shared_ptr<BlockingLane> lane;
  // Plain: the socket the pool sends on, how much of the head left, and where it stopped.
  std::shared_ptr<PoolSocket> socket;
  std::size_t head_sent = 0;
  SendStep step = SendStep::done;
  bool shut = false;  // the sending side is already shut down
  // TLS: the text to seal next (the head, then body pieces), read on the pool.
  BufferShelf::Buffer piece;
  std::size_t piece_size = 0;
};

// The TLS text buffers: a piece and the head that goes before the first one.
BufferShelf& piece_shelf() {
  static auto* const shelf = new BufferShelf(kBodyPiece + 4096, 64);  // never destroyed
  return *shelf;
}

// Reads up to `size` bytes at `offset`; fewer at the end of the file; -1 on an error.
ssize_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  std::size_t held = 0;
  while (held < size) {
    const ssize_t n = ::pread(fd, data + held, size - held, static_cast<off_t>(offset + held));
    BlockingLane::progress();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return held ? static_cast<ssize_t>(held) : -1;
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(held);
}

// The next piece of the body into `piece` after `prefix` bytes already there.
void read_piece(Reply& reply, std::size_t prefix) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(reply.remaining, kBodyPiece));
  const ssize_t n = want ? read_at(reply.file.fd(), reply.piece.get() + prefix, want, reply.next) : 0;
  // A read error or a shrunk file ends the body where it stands.
  const std::size_t got = n < 0 ? 0 : static_cast<std::size_t>(n);
  reply.piece_size = prefix + got;
  reply.next += got;
  reply.remaining = got < want ? 0 : reply.remaining - got;
}

// The next piece from the page cache, on this thread, into `piece` after `prefix` bytes
// already there; false when its first byte is not cached, so the pool must read it.
bool read_cached_piece(Reply& reply, std::size_t prefix = 0) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(reply.remaining, kBodyPiece));
  const long n = read_cached(reply.file.fd(), reply.piece.get() + prefix, want, reply.next);
  if (n < 0 && errno == EAGAIN) return false;
  // A read error or a shrunk file ends the body where it stands.
  const std::size_t got = n < 0 ? 0 : static_cast<std::size_t>(n);
  reply.piece_size = prefix + got;
  reply.next += got;
  reply.remaining = n <= 0 ? 0 : reply.remaining - got;
  return true;
}

// The file's part of the answer from the outcome of the open: the range and the head.
Reply file_reply(std::expected<MediaFileHandle, std::string> opened, const std::optional<std::string>& range,
                 bool head_only, const std::string& cors) {
  Reply reply;
  if (!opened) {
    reply.head = http_head_text("404 Not Found", cors, "");
    return reply;
  }
  const std::uint64_t size = opened->size();
  std::string_view status = "200 OK";
  std::uint64_t first = 0;
  std::uint64_t last = size ? size - 1 : 0;
  if (range) {
    const auto parsed = parse_byte_range(*range, size);
    if (!parsed) {
      reply.head = http_head_text("416 Range Not Satisfiable", cors,
                                  "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      return reply;
    }
    status = "206 Partial Content";
    first = parsed->first;
    last = parsed->last;
  }
  const std::uint64_t length = size ? last - first + 1 : 0;
  // The real path's last name, which decides the type.
  std::string_view name = opened->path().native();
  name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
  const std::string_view mime = media_mime_type(is_valid_utf8(name) ? std::string_view(name) : std::string_view());
  std::string& head = reply.head;
  head.reserve(256 + cors.size());
  head.append("HTTP/1.1 ").append(status).append("\r\n").append(cors);
  head.append("Content-Type: ").append(mime).append("\r\nContent-Length: ").append(std::to_string(length));
  head.append("\r\nAccept-Ranges: bytes\r\n");
  if (status.starts_with("206")) {
    head.append("Content-Range: bytes ").append(std::to_string(first)).append("-").append(std::to_string(last));
    head.append("/").append(std::to_string(size)).append("\r\n");
  }
  head.append("Cache-Control: private, max-age=60\r\nConnection: close\r\n\r\n");
  if (head_only || length == 0) return reply;
  reply.file = std::move(*opened);
  reply.body = true;
  reply.next = first;
  reply.remaining = length;
  return reply;
}

// The track of the share's lane where a reply's body is read: a file on a local file
// system never waits for a server.
LaneTrack body_track(const Reply& reply) { return reply.file.local() ? LaneTrack::local : LaneTrack::remote; }

// A body that has ended, whole or not, ends the sending side at once: the client sees
// the end without waiting for this task's next turn.
void finish_plain(Reply& reply, int fd) {
  if (!reply.body || reply.step == SendStep::blocked || reply.step == SendStep::more ||
      reply.head_sent < reply.head.size())
    return;
  (void)::shutdown(fd, SHUT_WR);
  reply.shut = true;
}

// The answer's head and as much of the body as the socket takes now (at most the
// pool's first turn), so a small picture leaves at once. `with_body` false: only the
// head, and the body waits for the caller.
void send_plain(Reply& reply, int fd, bool with_body) {
  // A body leaves in bulk, to a reader that is often on this machine.
  if (reply.body) (void)platform::limit_unsent(fd);
  std::string_view head = reply.head;
  reply.step = send_text(fd, head, reply.body && with_body);
  reply.head_sent = reply.head.size() - head.size();
  if (reply.step == SendStep::done && reply.body) {
    if (!with_body) {
      reply.step = SendStep::more;  // the body has not started
      return;
    }
    reply.step = send_file(fd, reply.file.fd(), reply.next, reply.remaining, kPoolFirstTurn);
  }
  finish_plain(reply, fd);
}

// Whole bodies up to this size leave with their head in one send, copied from the
// page cache through the thread's own buffer.
constexpr std::size_t kSmallBody = 64 * 1024;

// The socket made non-blocking for sendfile (the other calls ask per call).
bool sendfile_ready(tcp::socket& socket) {
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}

// A small body whose every byte is in the page cache: read into this thread's buffer
// and sent with the head in one call, on this thread. False, with nothing sent, when
// the body is larger or not all cached (or the file has shrunk): sendfile then takes it.
// Afterwards the reply stands where the send stopped, as after `send_plain`.
bool send_small(Reply& reply, int fd) {
  if (!reply.body || reply.remaining > kSmallBody) return false;
  // Held only within this call, never across a wait: one per thread is enough.
  thread_local const std::unique_ptr<char[]> buffer(new char[kSmallBody]);
  const auto want = static_cast<std::size_t>(reply.remaining);
  if (read_cached(reply.file.fd(), buffer.get(), want, reply.next) != static_cast<long>(want)) return false;
  std::array<iovec, 2> parts{{{reply.head.data(), reply.head.size()}, {buffer.get(), want}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t n;
  do n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    reply.step = errno == EAGAIN || errno == EWOULDBLOCK ? SendStep::blocked : SendStep::failed;
    return true;
  }
  const auto sent = static_cast<std::size_t>(n);
  reply.head_sent = std::min(sent, reply.head.size());
  const std::size_t body_sent = sent - reply.head_sent;
  reply.next += body_sent;
  reply.remaining -= body_sent;
  // The rest, if any, follows with sendfile once the socket has room.
  reply.step = reply.remaining == 0 ? SendStep::done : SendStep::blocked;
  finish_plain(reply, fd);
  return true;
}

// TLS: the head and the first body piece as one text, so they share records. On the
// pool; or (`cached_only`) on this thread from the page cache, false when the piece's
// first byte is not cached.
bool fill_first_piece(Reply& reply, bool cached_only = false) {
  if (!reply.body) return true;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(reply.remaining, kBodyPiece));
  // Room for every later piece too: they are never larger than the first. A head
  // with a very long Origin does not fit the shelf's buffers and gets its own.
  const std::size_t size = reply.head.size() + want;
  reply.piece = size <= piece_shelf().size() ? piece_shelf().take()
                                             : BufferShelf::Buffer(new char[size], BufferShelf::Return{});
  std::memcpy(reply.piece.get(), reply.head.data(), reply.head.size());
  if (cached_only) return read_cached_piece(reply, reply.head.size());
  read_piece(reply, reply.head.size());
  return true;
}

// The head, complete up to its blank line, or nothing when the connection is to be
// closed without an answer.
asio::awaitable<std::optional<std::string>> read_head(MaybeTlsStream& stream, const MediaServerLimits& limits,
                                                      std::string head) {
  head.reserve(kMediaHeadRead);
  std::array<char, kMediaHeadRead> buffer{};
  for (;;) {
    // Bytes already waiting on a plain connection (the usual case for a request sent
    // at once) are taken without arming the read limit.
    std::optional<std::size_t> ready;
    if (!stream.is_tls()) {
      const int fd = stream.socket().native_handle();
      ssize_t n;
      do n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      // Nothing yet: wait under the limit. A closed or failed connection reads as 0.
      if (n >= 0) ready = static_cast<std::size_t>(n);
      else if (errno != EAGAIN && errno != EWOULDBLOCK) ready = 0;
    }
    auto read_some = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      co_return ec ? 0 : n;
    };
    auto read = ready ? Guarded<std::size_t>(*ready) : co_await run_with_timeout(read_some(), limits.head_read);
    if (!read || *read == 0) co_return std::nullopt;
    if (head.size() + *read > kMediaHeadLimit) co_return std::nullopt;
    // Only the new bytes and the three before them can complete the blank line.
    const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buffer.data(), *read);
    if (const auto end = head.find("\r\n\r\n", from); end != std::string::npos) {
      head.resize(end);
      co_return head;
    }
  }
}

// Sends the sealed records and empties the buffer: at once while the socket has room,
// without a trip through the run time's queue; the rest once there is room.
asio::awaitable<error_code> send_sealed(tcp::socket& socket, SealedBuffer& sealed) {
  std::string_view text(sealed.bytes().data(), sealed.bytes().size());
  const SendStep step = send_text(socket.native_handle(), text, false);
  error_code ec;
  if (step == SendStep::failed) ec = error_code(errno, boost::system::system_category());
  if (step == SendStep::blocked) std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  sealed.clear();
  co_return ec;
}

// The sending side's end after a body: on TLS the close_notify (or what is left of it)
// is sealed and sent first, whole, so a client that insists on it sees a clean end.
// `sealed` comes empty.
asio::awaitable<void> end_body(MaybeTlsStream& stream, SealedBuffer* sealed, const MediaServerLimits& limits) {
  auto& socket = stream.socket();
  // An emptied buffer takes the whole alert, so a second round is the most it needs.
  for (int round = 0; sealed && round < 2; ++round) {
    const SealStep step = sealed->seal_close();
    std::string_view alert(sealed->bytes().data(), sealed->bytes().size());
    SendStep sent = send_text(socket.native_handle(), alert, false);
    if (sent == SendStep::blocked) {
      auto rest = [&socket, alert]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(alert), kTuple);
        co_return !ec;
      };
      const auto written = co_await run_with_timeout(rest(), limits.shutdown);
      sent = written && *written ? SendStep::done : SendStep::failed;
    }
    sealed->clear();
    if (sent == SendStep::failed || step != SealStep::full) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// What a request for a file carries to the step that opens it.
struct FileRequest {
  ShareRoute route;  // where the share's files are, and how they are reached
  std::string rel;   // normalised
  std::optional<std::string> range;
  bool head_only = false;
  std::string cors;
};

// Whether the client is still there: it has neither closed its side nor reset. Looked
// at rather than read: bytes that the client may have sent after its request are left
// where they are (on TLS they belong to the TLS layer).
bool client_here(tcp::socket& socket) {
  pollfd state{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&state, 1, 0) >= 0 && !(state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Waits for `work` on `track` of `lane` unless the client goes or that track stops
// answering first (see unless_track_stops).
template <typename T>
asio::awaitable<std::expected<T, WaitEnd>> unless_client_or_share_leaves(tcp::socket& socket,
                                                                          std::shared_ptr<BlockingLane> lane,
                                                                          LaneTrack track, asio::awaitable<T> work) {
  auto here = [&socket] { return client_here(socket); };
  return unless_track_stops(std::move(lane), track, std::move(work), here);
}

// Ends the connection for every holder of its socket: work left running on a stalled
// share may still hold a duplicate of it (PoolSocket), which would keep the client
// waiting for the end of an answer that has been given.
void end_connection(tcp::socket& socket) { (void)::shutdown(socket.native_handle(), SHUT_RDWR); }

// The answer when the share cannot take the request: its lane has no room for one more,
// or the share is not answering. A page's picture gets its answer at once, and its
// connection back, rather than holding one of the page's few connections.
std::string unavailable_head(const std::string& cors) {
  return http_head_text("503 Service Unavailable", cors, "Retry-After: 10\r\nCache-Control: no-store\r\n");
}

// Opens the file on the share's lane and gets the reply ready there with `ready`
// (Reply(Reply), on the pool thread that opened it): on the local track when the share
// is local, unless the file lies beyond the share's own file system (a mount below it,
// a link), which goes on, like every file of a share that is not local, to the remote
// track. Nothing when the connection is done: the client has gone, or the share could
// not take the request (its track's queue was full, or that track stopped answering)
// and that has been answered.
template <typename Ready>
asio::awaitable<std::optional<Reply>> open_on_lane(MaybeTlsStream& stream, const FileRequest& file, Ready ready) {
  auto& socket = stream.socket();
  // Who has begun to answer on the connection: the open's `ready` (which may send) or
  // the refusal here. An open that a stalled server lets go after the refusal was sent
  // must not send its answer behind it.
  auto answering = std::make_shared<std::atomic<bool>>(false);
  for (const OpenStep step : {OpenStep::local, OpenStep::remote}) {
    if (step == OpenStep::local && file.route.way != ShareWay::local) continue;
    const LaneTrack track = step == OpenStep::local ? LaneTrack::local : LaneTrack::remote;
    // A local share's file below a mount of another kind: that track may have stopped
    // answering while the share's own one answers.
    if (file.route.not_answering(track)) break;
    auto open = [file, ready, step, answering]() mutable -> std::optional<Reply> {
      auto opened = open_share_file(file.route, file.rel, step);
      if (!opened) return std::nullopt;
      if (answering->exchange(true)) return Reply{};  // refused meanwhile; nobody waits for it
      return ready(file_reply(std::move(*opened), file.range, file.head_only, file.cors));
    };
    auto work = try_run_blocking(file.route.lane, std::move(open), track);
    auto waited = unless_client_or_share_leaves(socket, file.route.lane, track, std::move(work));
    auto tried = co_await std::move(waited);
    if (!tried && tried.error() == WaitEnd::left) co_return std::nullopt;
    if (!tried || !*tried) break;  // not answering, or the track's queue is full
    if (**tried) co_return std::move(***tried);
  }
  if (!answering->exchange(true)) {
    const std::string refusal = unavailable_head(file.cors);
    (void)co_await asio::async_write(stream, asio::buffer(refusal), kTuple);
  }
  end_connection(socket);
  co_return std::nullopt;
}

// Plain, without waiting, on a non-blocking socket: the head, and the body as far as
// the page cache and the socket take it now.
void start_plain(Reply& reply, int fd) {
  // A file that may wait on a server is never read here, cached or not.
  if (reply.body && !reply.file.local()) return send_plain(reply, fd, false);
  if (send_small(reply, fd)) return;
  const bool cached = reply.body && file_cached(reply.file.fd(), reply.next, std::min(reply.remaining, kPoolFirstTurn));
  send_plain(reply, fd, cached);
}

// Whether a plain answer has nothing left to do but close.
bool plain_over(const Reply& reply) {
  if (reply.head_sent < reply.head.size()) return reply.step == SendStep::failed;
  return !reply.body || reply.shut;
}

// Plain, the rest of an answer begun by `start_plain` or on the pool: what is left of
// the head, then the body with sendfile from the checked descriptor, on this thread
// while the page cache holds it (a local file only) and on the share's lane otherwise;
// this task only waits for room in the socket between the turns.
asio::awaitable<bool> finish_plain_reply(MaybeTlsStream& stream, Reply reply, const MediaServerConfig& config) {
  auto& socket = stream.socket();
  const int fd = socket.native_handle();
  if (reply.head_sent < reply.head.size()) {
    if (reply.step == SendStep::failed) co_return false;
    const auto rest = asio::buffer(reply.head.data() + reply.head_sent, reply.head.size() - reply.head_sent);
    auto [write_ec, written] = co_await asio::async_write(socket, rest, kTuple);
    if (write_ec) co_return false;
    reply.step = SendStep::more;  // the body has not started
  }
  if (!reply.body) co_return false;
  if (reply.remaining > 0 && !sendfile_ready(socket)) co_return false;
  bool sent_here = false;  // the last turn ran on this thread
  while (reply.remaining > 0 && (reply.step == SendStep::blocked || reply.step == SendStep::more)) {
    if (reply.step == SendStep::blocked) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (wait_ec) break;
    } else if (sent_here) {
      const auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);  // the others' turn
    }
    // What the page cache holds goes out from here; the disk is waited for on the pool.
    if (reply.file.local() && file_cached(reply.file.fd(), reply.next, std::min(reply.remaining, kFileSendPerCall))) {
      reply.step = send_file(fd, reply.file.fd(), reply.next, reply.remaining);
      sent_here = true;
      continue;
    }
    sent_here = false;
    if (!reply.socket) {
      reply.socket = std::make_shared<PoolSocket>(fd);
      if (!reply.socket->valid()) break;
    }
    const auto lane = reply.lane;
    const LaneTrack track = body_track(reply);
    auto more = [reply = std::move(reply), track]() mutable {
      // A file that may wait on a server goes in calls each short enough to be watched;
      // a local disk's in larger ones.
      const std::uint64_t call = track == LaneTrack::remote ? kShareCallBytes : kFileSendPerCall;
      reply.step = send_file(reply.socket->fd(), reply.file.fd(), reply.next, reply.remaining, kFileSendPerCall, call);
      finish_plain(reply, reply.socket->fd());
      return std::move(reply);
    };
    auto work = run_blocking(lane, std::move(more), track);
    auto waited = unless_client_or_share_leaves(socket, lane, track, std::move(work));
    auto sent = co_await std::move(waited);
    if (!sent) {
      end_connection(socket);
      co_return false;
    }
    reply = std::move(*sent);
  }
  if (!reply.shut) co_await end_body(stream, nullptr, config.limits);
  co_return true;
}

// Plain: a file request opened on the share's lane, which also sends the head and the
// first part of the body.
asio::awaitable<bool> serve_plain_from_pool(MaybeTlsStream& stream, FileRequest file,
                                            const MediaServerConfig& config) {
  auto& socket = stream.socket();
  // sendfile needs the socket itself non-blocking, not only the calls on it.
  if (!sendfile_ready(socket)) co_return false;
  auto pool_socket = std::make_shared<PoolSocket>(socket.native_handle());
  if (!pool_socket->valid()) co_return false;
  auto send_first = [lane = file.route.lane, pool_socket](Reply reply) {
    reply.lane = lane;
    reply.socket = pool_socket;
    send_plain(reply, pool_socket->fd(), true);
    return reply;
  };
  auto opening = open_on_lane(stream, file, std::move(send_first));
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto rest = finish_plain_reply(stream, std::move(*opened), config);
  co_return co_await std::move(rest);
}

// Plain: a file request. Opened on this thread when the share is local and the kernel's
// caches allow it, otherwise on the share's lane.
asio::awaitable<bool> serve_plain(MaybeTlsStream& stream, FileRequest file, const MediaServerConfig& config) {
  auto& socket = stream.socket();
  if (!sendfile_ready(socket)) co_return false;
  auto now = open_share_file(file.route, file.rel, OpenStep::now);
  if (!now) {
    auto pooled = serve_plain_from_pool(stream, std::move(file), config);
    co_return co_await std::move(pooled);
  }
  Reply reply = file_reply(std::move(*now), file.range, file.head_only, file.cors);
  reply.lane = std::move(file.route.lane);
  start_plain(reply, socket.native_handle());
  auto rest = finish_plain_reply(stream, std::move(reply), config);
  co_return co_await std::move(rest);
}

// TLS: the body is read on the share's lane a piece at a time (here when a local file's
// piece is cached, as is its open when the kernel's caches allow it), sealed here into
// one bounded buffer, and each batch of records goes out in one send.
asio::awaitable<bool> serve_tls(MaybeTlsStream& stream, FileRequest file, const MediaServerConfig& config) {
  const auto lane = file.route.lane;
  auto& socket = stream.socket();
  std::optional<Reply> opened;
  if (auto now = open_share_file(file.route, file.rel, OpenStep::now)) {
    Reply cached = file_reply(std::move(*now), file.range, file.head_only, file.cors);
    if (fill_first_piece(cached, true)) opened = std::move(cached);
  }
  if (!opened) {
    auto fill_first = [](Reply reply) {
      fill_first_piece(reply);
      return reply;
    };
    auto opening = open_on_lane(stream, file, fill_first);
    opened = co_await std::move(opening);
    if (!opened) co_return false;
  }
  Reply reply = std::move(*opened);
  if (!reply.body) {
    (void)co_await asio::async_write(stream, asio::buffer(reply.head), kTuple);
    co_return false;
  }
  SSL* ssl = stream.tls_layer().native_handle();
  SealedBuffer sealed;
  if (!sealed.attach(ssl)) co_return false;
  bool head_out = false;
  std::optional<SealStep> alert;  // how the close_notify's sealing went, once begun
  std::string_view text(reply.piece.get(), reply.piece_size);
  for (;;) {
    bool failed = false;
    for (;;) {
      const SealStep step = sealed.seal(text);
      // The close_notify rides with the body's last records: one send, one wake-up for
      // the client. What of it did not fit follows in `end_body`.
      if (step == SealStep::sealed && reply.remaining == 0) alert = sealed.seal_close();
      if (!sealed.bytes().empty()) {
        const error_code ec = co_await send_sealed(socket, sealed);
        // A head that never left closes the connection without the body's end.
        if (ec && !head_out) co_return false;
        if (ec) failed = true;
        head_out = true;
      }
      if (step == SealStep::failed) failed = true;
      if (failed || step == SealStep::sealed) break;
    }
    if (failed || reply.remaining == 0) break;
    if (!reply.file.local() || !read_cached_piece(reply)) {
      const LaneTrack track = body_track(reply);
      auto next = [reply = std::move(reply)]() mutable {
        read_piece(reply, 0);
        return std::move(reply);
      };
      auto work = run_blocking(lane, std::move(next), track);
      auto waited = unless_client_or_share_leaves(socket, lane, track, std::move(work));
      auto read = co_await std::move(waited);
      if (!read) co_return false;
      reply = std::move(*read);
    }
    if (reply.piece_size == 0) break;
    text = std::string_view(reply.piece.get(), reply.piece_size);
  }
  const bool alert_owed = !alert || *alert == SealStep::full;
  co_await end_body(stream, alert_owed ? &sealed : nullptr, config.limits);
  co_return true;
}

// The origin, method and path rules: a whole status-only answer, or the file asked for.
std::variant<std::string, FileRequest> decide(MediaRequest& request, const MediaServerConfig& config) {
  if (request.origin && std::ranges::find(*config.origins, *request.origin) == config.origins->end())
    return http_head_text("403 Forbidden", kVary, "");
  std::string cors = cors_block(request.origin);
  if (request.method == "OPTIONS") return http_head_text("204 No Content", cors, kMethodsBlock);
  if (request.method != "GET" && request.method != "HEAD") return http_head_text("405 Method Not Allowed", cors, "");

  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  while (count < 3) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) break;
    pieces[count++] = path.substr(0, slash);
    path.remove_prefix(slash + 1);
  }
  pieces[count++] = path;
  const bool token_ok = count == 4 && same_token(pieces[1], config.library->token);
  auto rel = count == 4 ? percent_decode_path(pieces[3]) : std::nullopt;
  if (count != 4 || pieces[0] != "m" || !token_ok || !rel) return http_head_text("404 Not Found", cors, "");
  // No lane: no folder has the key.
  auto route = share_route(*config.library, pieces[2]);
  if (!route.lane) return http_head_text("404 Not Found", cors, "");
  auto normal = media_rel(*rel);
  if (!normal) return http_head_text("404 Not Found", cors, "");
  if (route.way == ShareWay::not_answering) return unavailable_head(cors);
  return FileRequest{.route = std::move(route),
                     .rel = std::move(*normal),
                     .range = std::move(request.range),
                     .head_only = request.method == "HEAD",
                     .cors = std::move(cors)};
}

// Where the connection's first run left it, for the task that goes on from there.
struct Started {
  std::string head;                 // plain: request bytes read, the head not yet complete
  std::optional<FileRequest> file;  // plain: the file to open on the pool (not cached)
  std::optional<Reply> reply;       // plain: an answer begun
  bool tls = false;                 // its first bytes have come and begin a TLS handshake
};

// A TLS connection begins with a handshake record.
constexpr unsigned char kTlsHandshake = 0x16;

// The connection's first run, without waiting for anything, on its non-blocking
// socket: on a plain connection whose whole request has arrived, the usual request is
// answered right here. True when nothing is left to do but close; otherwise `started`
// says where to go on.
bool answer_now(int fd, const MediaServerConfig& config, Started& started) {
  ssize_t n;
  if (config.tls) {
    unsigned char first = 0;
    do n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Not here yet, TLS, or the peer's close or an error: the sniff decides.
    started.tls = n > 0 && first == kTlsHandshake;
    if (n <= 0 || started.tls) return false;
  }
  std::array<char, kMediaHeadRead> buffer;
  do n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // a read error closes
  if (n == 0) return true;                                        // closed by the peer
  const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    started.head.assign(bytes);
    return false;
  }
  auto request = parse_media_request(bytes.substr(0, end));
  if (!request) return true;
  auto decision = decide(*request, config);
  Reply reply;
  if (auto* text = std::get_if<std::string>(&decision)) {
    reply.head = std::move(*text);
    send_plain(reply, fd, false);
  } else {
    auto& file = std::get<FileRequest>(decision);
    auto now = open_share_file(file.route, file.rel, OpenStep::now);
    if (!now) {
      started.file = std::move(file);
      return false;
    }
    reply = file_reply(std::move(*now), file.range, file.head_only, file.cors);
    reply.lane = std::move(file.route.lane);
    start_plain(reply, fd);
  }
  if (plain_over(reply)) return true;
  started.reply = std::move(reply);
  return false;
}

asio::awaitable<bool> serve_media_connection(tcp::socket socket, MediaServerConfig config, Started started) {
  if (started.reply || started.file) {
    MaybeTlsStream stream(std::move(socket));
    if (started.reply) {
      auto rest = finish_plain_reply(stream, std::move(*started.reply), config);
      co_return co_await std::move(rest);
    }
    // The first run found the file outside the caches: straight to the pool.
    auto plain = serve_plain_from_pool(stream, std::move(*started.file), config);
    co_return co_await std::move(plain);
  }
  const auto& limits = config.limits;
  // Bytes already read mean a plain connection: there is nothing left to sniff.
  std::optional<std::expected<MaybeTlsStream, TlsAcceptError>> accepted;
  if (!started.head.empty()) {
    accepted.emplace(MaybeTlsStream(std::move(socket)));
  } else {
    accepted.emplace(co_await accept_maybe_tls(std::move(socket), config.tls,
                                               TlsAcceptLimits{.first_byte = limits.first_byte,
                                                               .handshake = limits.handshake}));
  }
  if (!*accepted) co_return false;
  MaybeTlsStream& stream = **accepted;

  const auto head = co_await read_head(stream, limits, std::move(started.head));
  if (!head) co_return false;
  auto request = parse_media_request(*head);
  if (!request) co_return false;
  auto decision = decide(*request, config);
  if (auto* text = std::get_if<std::string>(&decision)) {
    (void)co_await asio::async_write(stream, asio::buffer(*text), kTuple);
    co_return false;
  }
  auto& file = std::get<FileRequest>(decision);
  if (!stream.is_tls()) {
    auto plain = serve_plain(stream, std::move(file), config);
    co_return co_await std::move(plain);
  }
  auto tls = serve_tls(stream, std::move(file), config);
  co_return co_await std::move(tls);
}

}  // namespace

std::optional<MediaRequest> parse_media_request(std::string_view head) {
  const std::string text = utf8_lossy(head);
  std::string_view rest = text;
  const auto line_end = rest.find("\r\n");
  const std::string_view first = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  const auto space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  MediaRequest request;
  request.method = first.substr(0, space);
  const std::string_view after = first.substr(space + 1);
  request.target = after.substr(0, after.find(' '));
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_ws(line.substr(0, colon));
    if (name.empty()) continue;
    const std::string lower = ascii_lower(name);
    if (lower == "origin") request.origin = std::string(trim_ws(line.substr(colon + 1)));
    else if (lower == "range") request.range = std::string(trim_ws(line.substr(colon + 1)));
  }
  return request;
}

std::string http_head_text(std::string_view status, std::string_view block1, std::string_view block2) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\n").append(block1).append(block2);
  out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

namespace {

// The rest of a connection that its first run could not finish, under the limit that
// began at that run.
asio::awaitable<void> serve_rest_timed(tcp::socket socket, MediaServerConfig config, Started started,
                                       Deadline deadline) {
  // Nothing had arrived yet (the usual case: connections are taken as soon as the
  // kernel has them). Wait for the first bytes under the limit of that first read (the
  // sniff's with TLS on, the head's without), then try again to answer at once.
  if (started.head.empty() && !started.file && !started.reply && !started.tls) {
    auto readable = [&socket]() -> asio::awaitable<bool> {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      co_return !ec;
    };
    const auto limit = config.tls ? config.limits.first_byte : config.limits.head_read;
    const auto waited = co_await run_guarded(readable(), nullptr, std::min(deadline, Clock::now() + limit));
    if (!waited || !*waited) co_return;
    if (answer_now(socket.native_handle(), config, started)) co_return;
  }
  auto serve = serve_media_connection(std::move(socket), std::move(config), std::move(started));
  (void)co_await run_guarded(std::move(serve), nullptr, deadline);
}

// Connections the accept loop takes one after another before it lets other work run.
constexpr std::size_t kAcceptRun = 16;

}  // namespace

asio::awaitable<void> serve_media_connection_timed(tcp::socket socket, MediaServerConfig config) {
  const Deadline deadline = Clock::now() + config.limits.connection;
  // Most requests are answered in this first run without a single wait, so nothing can
  // outlast the limit and it is armed only for a connection that must wait.
  Started started;
  if (!sendfile_ready(socket)) co_return;
  if (answer_now(socket.native_handle(), config, started)) co_return;
  auto rest = serve_rest_timed(std::move(socket), std::move(config), std::move(started), deadline);
  co_await std::move(rest);
}

asio::awaitable<void> run_media_server(asio::any_io_executor ex, tcp::acceptor listener, MediaServerConfig config,
                                       CancelToken cancel) {
  // One guard for the loop's whole life rather than one per connection: the token's
  // cancellation ends the pending wait (or pause), and once the loop has seen it no
  // further connection is taken. A connection accepted as the token is cancelled is
  // still served.
  //
  // Connections are taken without waiting while there are any, and each one's first
  // run (see serve_media_connection_timed) happens right here: a request that needs no
  // wait is answered and closed without a task of its own; the others go on in their
  // own task, under the limit that began here.
  auto accept_all = [&]() -> asio::awaitable<bool> {
    error_code ec;
    listener.non_blocking(true, ec);
    const bool take_now = !ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    std::size_t run = 0;  // taken since other work last had a turn
    while (!cancel.cancelled()) {
      // Taken as a bare descriptor, non-blocking from the start: the run time learns of
      // it only if it has to wait for it.
      int fd = -1;
      if (take_now) {
        fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) ec = error_code(errno, boost::system::system_category());
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          run = 0;
          auto [wait_ec] = co_await listener.async_wait(tcp::acceptor::wait_read, kTuple);
          if (wait_ec == asio::error::operation_aborted) break;  // the token was cancelled
          continue;
        }
      } else {
        auto [accept_ec, socket] = co_await listener.async_accept(ex, kTuple);
        if (accept_ec == asio::error::operation_aborted) break;  // the token was cancelled
        ec = accept_ec;
        if (!ec) socket.non_blocking(true, ec);
        if (!ec) fd = socket.release(ec);
        if (ec && socket.is_open()) continue;
      }
      if (fd < 0) {
        // Gone before it was taken, or interrupted: take the next one at once.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
        // Out of descriptors, most likely: retrying at once would spin.
        asio::steady_timer timer(co_await asio::this_coro::executor, config.limits.accept_pause);
        auto [wait_ec] = co_await timer.async_wait(kTuple);
        if (wait_ec) break;
        continue;
      }
      const Deadline deadline = Clock::now() + config.limits.connection;
      Started started;
      bool done = true;
      try {
        done = answer_now(fd, config, started);
      } catch (...) {
        // Out of memory, most likely: this connection is dropped, the loop goes on.
      }
      if (done) {
        ::close(fd);
      } else {
        tcp::socket socket(ex);
        socket.assign(protocol, fd, ec);
        if (ec) ::close(fd);
        else zx::spawn(ex, serve_rest_timed(std::move(socket), config, std::move(started), deadline), asio::detached);
      }
      if (++run == kAcceptRun) {
        run = 0;
        const auto own = co_await asio::this_coro::executor;
        co_await asio::post(own, asio::use_awaitable);
      }
    }
    co_return true;
  };
  (void)co_await run_guarded(accept_all(), &cancel, Deadline::max());
  error_code ignored;
  listener.close(ignored);
}

}  // namespace zx::bridge
