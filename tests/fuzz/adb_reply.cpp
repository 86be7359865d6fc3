// Reading the adb server's replies: the status word, the length-prefixed payload, the
// FAIL message and a shell's output, as the client reads them from a real socket. A
// server on loopback answers one request with the input's bytes; what the client
// reports must be what those bytes say, decoded here a second, simpler way.
//
// Input: one byte choosing the request (devices, host:version, shell) and the size
// bound, then the server's reply.
#include "common/text.hpp"
#include "device/adb.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace asio = boost::asio;
using asio::ip::tcp;
using zx::device::AdbError;
using Kind = AdbError::Kind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Request { devices, version, shell };

// The reply as a client must read it.
class Expected {
 public:
  explicit Expected(std::string_view reply) : rest_(reply) {}

  std::expected<void, AdbError> status() {
    if (rest_.size() < 4) return std::unexpected(AdbError{Kind::Io, {}});
    const std::string_view word = take(4);
    if (word == "OKAY") return {};
    if (word != "FAIL") return std::unexpected(AdbError{Kind::InvalidResponse, {}});
    auto message = payload(4096);
    if (!message) return std::unexpected(message.error());
    return std::unexpected(AdbError{Kind::Rejected, zx::utf8_lossy(*message)});
  }

  std::expected<std::string, AdbError> payload(std::size_t bound) {
    if (rest_.size() < 4) return std::unexpected(AdbError{Kind::Io, {}});
    const auto length = zx::device::parse_hex4(take(4));
    if (!length) return std::unexpected(AdbError{Kind::InvalidResponse, {}});
    if (*length > bound) return std::unexpected(AdbError{Kind::OutputTooLarge, {}});
    if (rest_.size() < *length) return std::unexpected(AdbError{Kind::Io, {}});
    return std::string(take(*length));
  }

  std::string_view rest() { return take(rest_.size()); }

 private:
  std::string_view take(std::size_t n) {
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }
  std::string_view rest_;
};

// The client's outcome as text, so that the three requests compare alike; Io details
// are the operating system's and left out.
template <typename T>
std::string outcome_text(const zx::device::AdbResult<T>& result) {
  if (result) return "ok";
  if (result.error().kind == Kind::Io) return "io";
  return zx::device::format_adb_error(result.error());
}

asio::awaitable<bool> read_request(tcp::socket& socket) {
  std::array<char, 4> header;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kTuple); ec) co_return false;
  const auto length = zx::device::parse_hex4(std::string_view(header.data(), header.size()));
  if (!length) co_return false;
  std::string request(*length, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), kTuple);
  co_return !ec;
}

// Answers one connection: for a shell, the first status word after the transport
// request and the rest after the shell request. Closes first, so the client's ports
// are not held in TIME_WAIT.
asio::awaitable<void> serve(tcp::acceptor& acceptor, Request request, std::string_view reply) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  if (!co_await read_request(socket)) co_return;
  if (request == Request::shell) {
    const std::string_view first = reply.substr(0, 4);
    if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(first), kTuple); e) co_return;
    reply.remove_prefix(first.size());
    if (first == "OKAY" && !co_await read_request(socket)) co_return;
  }
  co_await asio::async_write(socket, asio::buffer(reply), kTuple);
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  if (size == 0) return 0;
  static Loopback loopback;
  const auto request = static_cast<Request>(data[0] % 3);
  const std::size_t bound = static_cast<std::size_t>(data[0] / 3) * 8;
  const std::string_view reply = zx::fuzz::as_text(data + 1, size - 1);
  const zx::device::AdbClient client{loopback.acceptor.local_endpoint(), bound, std::chrono::seconds(5)};
  const zx::CancelToken token;

  Expected expected(reply);
  std::string want;
  std::string got;
  std::string got_payload;
  auto ask = [&]() -> asio::awaitable<void> {
    switch (request) {
      case Request::devices: {
        auto listed = co_await zx::device::list_adb_devices(client, token);
        got = outcome_text(listed);
        auto status = expected.status();
        auto payload = status ? expected.payload(bound) : std::unexpected(status.error());
        const auto parsed = payload ? zx::device::parse_device_list(*payload) : std::unexpected(payload.error());
        want = outcome_text(parsed);
        if (listed && parsed) check(*listed == *parsed, "the listed phones are those of the payload");
        break;
      }
      case Request::version: {
        auto answer = co_await zx::device::adb_host_request(client, "host:version", token);
        got = outcome_text(answer);
        auto status = expected.status();
        auto payload = status ? expected.payload(bound) : std::unexpected(status.error());
        if (payload && !zx::is_valid_utf8(*payload)) payload = std::unexpected(AdbError{Kind::InvalidResponse, {}});
        want = outcome_text(payload);
        if (answer && payload) check(*answer == *payload, "the answer is the payload");
        break;
      }
      case Request::shell: {
        auto output = co_await zx::device::run_adb_shell(client, "emulator-5554", "getprop", token);
        got = outcome_text(output);
        auto transport = expected.status();
        auto shell = transport ? expected.status() : transport;
        std::expected<std::string, AdbError> rest = std::unexpected(AdbError{Kind::Io, {}});
        if (!shell) {
          rest = std::unexpected(shell.error());
        } else if (const std::string_view bytes = expected.rest(); bytes.size() > bound) {
          rest = std::unexpected(AdbError{Kind::OutputTooLarge, {}});
        } else {
          rest = std::string(bytes);
        }
        want = outcome_text(rest);
        if (output && rest) check(*output == *rest, "the shell's output is every byte after the two status words");
        break;
      }
    }
  };
  auto& io = loopback.io;
  io.restart();
  asio::co_spawn(io, serve(loopback.acceptor, request, reply), asio::detached);
  asio::co_spawn(io, ask(), [](std::exception_ptr error) { check(!error, "the client throws nothing"); });
  io.run();
  check(got == want, "the client reads the reply as its bytes say", "client: " + got + ", bytes: " + want);
  return 0;
}
