// Whole writes in turn on one connection: a write issued while another is under way
// starts only after the first has written all of its bytes, so the pump's own frames and
// Beast's never interleave.
#include "bridge/src/tls.hpp"

#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using zx::bridge::MaybeTlsStream;

namespace {

// Completion token that hands back the error code and byte count as a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A loopback TCP pair: the client is a plain socket the tests read from, and the accepted end is
// wrapped as the stream under test. The acceptor lives only inside the constructor.
struct Pair {
  explicit Pair(asio::io_context& io) : client(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }
  tcp::socket client;
  // Optional because the stream is built from the accepted socket in the constructor's body, after
  // the client has connected.
  std::optional<MaybeTlsStream> server;
};

}  // namespace

TEST(StreamWriteTurn, AWriteIssuedDuringAnotherGoesOutAfterIt) {
  asio::io_context io;
  Pair pair(io);
  // No reader runs until the io_context does, so this cannot be written at once, and the
  // whole-write is still under way when the small write is issued.
  const std::string big(8 << 20, 'A');  // far more than the socket buffers hold
  const std::string small = "BBBB";
  auto strand = asio::make_strand(io);
  auto writes = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto& stream = *pair.server;
    std::size_t first = 0;
    // Started without waiting, with a null condition and a plain handler, so the small write below
    // is issued while this one is pending.
    stream.async_write_whole(asio::buffer(big), nullptr,
                             [&](boost::system::error_code ec, std::size_t n) { first = ec ? 0 : n; });
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(small), kTuple);
    co_return std::pair{first, ec ? 0 : n};
  };
  // Both writes run on one strand; the reader on the plain executor drains the socket so the big
  // write can finish.
  auto written = zx::spawn(strand, writes(), asio::use_future);
  auto reader = [&]() -> asio::awaitable<std::string> {
    std::string got(big.size() + small.size(), '\0');
    auto [ec, n] = co_await asio::async_read(pair.client, asio::buffer(got), kTuple);
    got.resize(n);
    co_return got;
  };
  auto read = zx::spawn(io.get_executor(), reader(), asio::use_future);
  io.run_for(30s);
  ASSERT_EQ(written.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(written.get(), (std::pair<std::size_t, std::size_t>{big.size(), small.size()}));
  const std::string got = read.get();
  ASSERT_EQ(got.size(), big.size() + small.size());
  // The first B comes right after every A: the small write waited for the whole big one.
  EXPECT_EQ(got.find('B'), big.size());
}

// A write whose turn comes when its writer no longer wants it writes nothing.
TEST(StreamWriteTurn, AWriteRefusedAtItsTurnWritesNothing) {
  asio::io_context io;
  Pair pair(io);
  auto strand = asio::make_strand(io);
  auto writes = [&]() -> asio::awaitable<bool> {
    auto& stream = *pair.server;
    // The condition is asked when the write's turn comes; returning false refuses it.
    std::function<bool()> refuse = [] { return false; };
    const std::string never = "XX";
    const std::string ok = "ok";
    auto [refused, n] = co_await stream.async_write_whole(asio::buffer(never), refuse, kTuple);
    auto [ec, m] = co_await stream.async_write_some(asio::buffer(ok), kTuple);
    // A refused write completes with operation_aborted and zero bytes, and the next write still
    // goes out in full.
    co_return refused == asio::error::operation_aborted && n == 0 && !ec && m == 2;
  };
  auto done = zx::spawn(strand, writes(), asio::use_future);
  auto reader = [&]() -> asio::awaitable<std::string> {
    // Reads exactly two bytes; had "XX" been sent, it would arrive here instead of "ok".
    std::string got(2, '\0');
    auto [ec, n] = co_await asio::async_read(pair.client, asio::buffer(got), kTuple);
    got.resize(ec ? 0 : n);
    co_return got;
  };
  auto read = zx::spawn(io.get_executor(), reader(), asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(read.get(), "ok");
}
