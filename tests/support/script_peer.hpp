// A scripted adb host-protocol peer for the faults a real adb server never produces.
// It listens on 127.0.0.1 (port chosen by the system) in a thread of its own and plays
// the same script on every connection it accepts, recording what each one received.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zx::test {

struct ScriptStep {
  enum class Kind { Expect, ExpectRequest, Reply, Close, Hang, Reset };
  Kind kind;
  std::size_t count = 0;
  std::string bytes;

  // Reads exactly `n` bytes.
  static ScriptStep expect(std::size_t n) { return {Kind::Expect, n, {}}; }
  // Reads one framed request: four hexadecimal digits, then that many bytes.
  static ScriptStep expect_request() { return {Kind::ExpectRequest, 0, {}}; }
  static ScriptStep reply(std::string bytes) { return {Kind::Reply, 0, std::move(bytes)}; }
  // Ends our side cleanly, then records whatever the client still sends until it closes.
  static ScriptStep close() { return {Kind::Close, 0, {}}; }
  // Never answers; records what arrives until the client closes.
  static ScriptStep hang() { return {Kind::Hang, 0, {}}; }
  // Aborts the connection (RST).
  static ScriptStep reset() { return {Kind::Reset, 0, {}}; }
};

// An OKAY status followed by a length-prefixed payload.
std::string okay_payload(std::string_view payload);
// A FAIL status followed by a length-prefixed message.
std::string fail_payload(std::string_view message);

class ScriptPeer {
 public:
  // A script that does not end in close, hang or reset is closed after its last step.
  explicit ScriptPeer(std::vector<ScriptStep> script);
  ~ScriptPeer();
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;
  [[nodiscard]] std::size_t connections() const;
  // Every byte connection `index` received so far.
  [[nodiscard]] std::string received(std::size_t index = 0) const;
  // Waits at most `limit` until the client has closed connection `index`.
  [[nodiscard]] bool wait_closed(std::size_t index = 0,
                                 std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Awaits `op` while `token` gets cancelled after `delay`, for tests of cancellation
// during a wait.
template <typename T>
boost::asio::awaitable<T> cancel_after(boost::asio::awaitable<T> op, CancelToken token,
                                       std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  timer.async_wait([token](boost::system::error_code ec) {
    if (!ec) token.cancel();
  });
  co_return co_await std::move(op);
}

}  // namespace zx::test
