#include "tests/support/script_peer.hpp"

#include "device/adb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::test {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Puts the status, then the payload length as four upper-case hex digits, then the payload; a
// 12-byte payload gives "OKAY000C" followed by the payload.
std::string framed(std::string_view status, std::string_view payload) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04zX", payload.size());
  return std::string(status) + digits + std::string(payload);
}
}  // namespace

std::string okay_payload(std::string_view payload) { return framed("OKAY", payload); }
std::string fail_payload(std::string_view message) { return framed("FAIL", message); }

struct ScriptPeer::State {
  struct Connection {
    std::string received;
    bool closed = false;
  };

  std::vector<ScriptStep> script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint local;
  std::thread thread;

  // Both the server thread and the test thread use records; mutable lets the const accessors lock
  // it.
  mutable std::mutex record_mutex;  // guards `records`
  mutable std::condition_variable record_changed;
  std::vector<Connection> records;

  // Does not notify, because waiters only wait for closed.
  void record(std::size_t index, std::string_view bytes) {
    std::lock_guard lock(record_mutex);
    records[index].received.append(bytes);
  }
  void mark_closed(std::size_t index) {
    {
      std::lock_guard lock(record_mutex);
      records[index].closed = true;
    }
    record_changed.notify_all();
  }

  // Records whatever arrived even when the read fails part way, so received() shows the partial
  // bytes; returns true only if all n bytes came.
  asio::awaitable<bool> read_exact(tcp::socket& socket, std::size_t index, std::size_t n) {
    std::string buffer(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(buffer), kTuple);
    record(index, std::string_view(buffer).substr(0, got));
    co_return !ec;
  }

  // Records until the client closes or the connection fails.
  asio::awaitable<void> drain(tcp::socket& socket, std::size_t index) {
    std::string chunk(8192, '\0');
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
      // Appends before checking ec, because a read can deliver bytes and an error together; on EOF
      // n is 0.
      record(index, std::string_view(chunk.data(), n));
      if (ec) break;
    }
    mark_closed(index);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    for (const auto& step : script) {
      switch (step.kind) {
        case ScriptStep::Kind::Expect:
          // On a failed read the script stops and the connection counts as closed; the socket is
          // closed when the coroutine ends.
          if (!co_await read_exact(socket, index, step.count)) co_return mark_closed(index);
          break;
        case ScriptStep::Kind::ExpectRequest: {
          std::array<char, 4> digits;
          auto [ec, got] = co_await asio::async_read(socket, asio::buffer(digits), kTuple);
          record(index, std::string_view(digits.data(), got));
          if (ec) co_return mark_closed(index);
          // The request length comes from the client's own four hex digits; if they do not parse,
          // the connection ends without reading the body.
          const auto length = device::parse_hex4(std::string_view(digits.data(), digits.size()));
          if (!length || !co_await read_exact(socket, index, *length)) co_return mark_closed(index);
          break;
        }
        case ScriptStep::Kind::Reply: {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes), kTuple);
          if (ec) co_return mark_closed(index);
          break;
        }
        case ScriptStep::Kind::Close: break;
        // Keeps the connection open and reading with no FIN, until the client gives up.
        case ScriptStep::Kind::Hang: co_return co_await drain(socket, index);
        case ScriptStep::Kind::Reset: {
          boost::system::error_code ec;
          // Linger on with a zero timeout makes close() send RST instead of FIN.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
          co_return mark_closed(index);
        }
      }
      if (step.kind == ScriptStep::Kind::Close) break;
    }
    boost::system::error_code ec;
    // After Close or the last step, sends FIN but keeps reading until the client closes, so late
    // bytes are still recorded.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain(socket, index);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // The slot is reserved under the lock before serve starts, so record() never indexes past
      // the end.
      std::size_t index;
      {
        std::lock_guard lock(record_mutex);
        index = records.size();
        records.emplace_back();
      }
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }
};

ScriptPeer::ScriptPeer(std::vector<ScriptStep> script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // Port 0 lets the system pick a free port; local_endpoint() then reports the one it picked.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->local = state_->acceptor.local_endpoint();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptPeer::~ScriptPeer() {
  // Stops the io_context before joining, since the accept loop never ends by itself; the thread
  // holds a raw pointer to state_, so it must be joined while state_ still exists.
  state_->io.stop();
  state_->thread.join();
}

tcp::endpoint ScriptPeer::endpoint() const { return state_->local; }

std::size_t ScriptPeer::connections() const {
  std::lock_guard lock(state_->record_mutex);
  return state_->records.size();
}

std::string ScriptPeer::received(std::size_t index) const {
  std::lock_guard lock(state_->record_mutex);
  // An index with no connection yet gives an empty string rather than throwing.
  if (index >= state_->records.size()) return {};
  return state_->records[index].received;
}

bool ScriptPeer::wait_closed(std::size_t index, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(state_->record_mutex);
  // Returns false on time-out, and also when connection `index` has not been accepted yet.
  return state_->record_changed.wait_for(lock, limit, [&] {
    return index < state_->records.size() && state_->records[index].closed;
  });
}

}  // namespace zx::test
