#include "bridge/src/stream/pump.hpp"

#include "bridge/src/stream/ws_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <vector>

namespace zx::stream {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Payloads up to this size are copied beside their headers, so a burst of small messages
// is a few buffers; larger ones are written where they lie. Over TLS each buffer becomes
// records of its own, so messages up to a whole record are copied: a burst of thumbnails
// and texts is a few full records instead of one small record per message.
constexpr std::size_t kCopyBelowPlain = 4096;
constexpr std::size_t kCopyBelowTls = 16384;
// A staging buffer that a large burst grew is given back after it, so an idle viewer
// does not keep one.
constexpr std::size_t kStagingKept = 65536;

// A batch's bytes as whole frames; the buffers and the staging are kept for the
// connection's life, so a write allocates nothing of its own.
struct BatchBytes {
  std::vector<std::uint8_t> staging;
  std::vector<asio::const_buffer> buffers;

  std::span<const asio::const_buffer> gather(ViewerWebSocket& ws, const std::vector<WsMessage>& batch) {
    const bool tls = ws.next_layer().is_tls();
    gather_frames(batch, staging, tls ? kCopyBelowTls : kCopyBelowPlain, ws.write_buffer_bytes(), buffers);
    return buffers;
  }

  void written() {
    buffers.clear();
    if (staging.capacity() > kStagingKept) std::vector<std::uint8_t>().swap(staging);
  }
};

// A viewer that stopped reading: its connection goes, so the session's read ends too.
void drop_connection(ViewerWebSocket& ws) {
  boost::system::error_code ignored;
  auto& socket = ws.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Fills `batch` (empty) from the messages held back from the last write (at least one),
// then from what waits in the queue, up to a batch and `kPumpMostWaiting` bytes; what
// would go past the bytes is held back, in order, for the next write. False when the
// first message alone is larger than that.
bool fill_batch(std::vector<WsMessage>& batch, std::deque<WsMessage>& held, OutgoingReceiver& queue) {
  std::size_t waiting = 0;
  auto fits = [&](const WsMessage& m) {
    const std::size_t bytes = ws_frame_bytes(m);
    if (waiting + bytes > kPumpMostWaiting) return false;
    waiting += bytes;
    return true;
  };
  while (!held.empty() && batch.size() < kPumpBatch) {
    if (!fits(held.front())) return !batch.empty();
    batch.push_back(std::move(held.front()));
    held.pop_front();
  }
  if (!held.empty() || batch.size() >= kPumpBatch) return true;
  const std::size_t before = batch.size();
  queue.try_recv_many(batch, kPumpBatch);
  for (std::size_t i = before; i < batch.size(); ++i) {
    if (fits(batch[i])) continue;
    held.insert(held.end(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                std::make_move_iterator(batch.end()));
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
    break;
  }
  return true;
}

}  // namespace

std::size_t ws_frame_bytes(const WsMessage& message) {
  const std::size_t length = message.binary ? message.header.size() + message.payload.size() : message.text.size();
  return ws_frame_head(message.binary ? kWsOpBinary : kWsOpText, length).size + length;
}

asio::awaitable<void> run_ws_pump(OutgoingReceiver queue, std::shared_ptr<ViewerWebSocket> ws,
                                  Clock::duration write_limit) {
  // Named first: g++ 12 destroys a lambda written in a co_await expression twice.
  auto drop = [ws] { drop_connection(*ws); };
  const auto ex = co_await asio::this_coro::executor;
  WriteWatch watch(ex, write_limit, std::move(drop));
  auto close = [&]() -> asio::awaitable<void> {
    watch.arm();
    (void)co_await ws->async_close(websocket::close_reason{}, kTuple);
    (void)watch.disarm();
  };
  std::vector<WsMessage> batch;
  batch.reserve(kPumpBatch);
  BatchBytes bytes;
  const std::function<bool()> open = [ws = ws.get()] { return ws->is_open(); };
  std::deque<WsMessage> held;  // taken from the queue, left for the next write
  for (;;) {
    if (held.empty()) {
      auto first = co_await queue.recv();
      if (!first) {
        co_await close();
        co_return;
      }
      held.push_back(std::move(*first));
    }
    // Everything already waiting, up to a batch, goes out with it in one write.
    if (!fill_batch(batch, held, queue)) {
      batch.clear();
      held.clear();
      co_await close();
      co_return;
    }
    // Written whole, in the stream's write turn, so Beast's own frames (pongs, a close)
    // never land inside a batch; nothing is written once Beast has begun closing.
    watch.arm();
    const auto buffers = bytes.gather(*ws, batch);
    auto [ec, n] = co_await ws->next_layer().async_write_whole(buffers, open, kTuple);
    const bool ok = !ec;
    bytes.written();
    batch.clear();  // the packets go back before the next wait
    if (watch.disarm()) co_return;
    if (!ok) {
      co_await close();
      co_return;
    }
  }
}

}  // namespace zx::stream
