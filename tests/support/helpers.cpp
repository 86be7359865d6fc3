/*
 * Test helpers that use Boost.Asio and OpenSSL directly: a port found by binding, a hex SHA-256
 * digest, and a coroutine that polls a condition.
 */
#include "tests/support/helpers.hpp"

#include "tests/support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/evp.h>

namespace zx::test {

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when it goes out of scope, so the
  // port is free again on return.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, e.g. byte 0xa5 becomes "a5".
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

boost::asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  // waited counts 20 ms steps, not clock time. With a 100 ms limit, done is checked at steps 0 to
  // 80 and once more after the loop, six checks in all.
  for (std::chrono::steady_clock::duration waited{}; waited < limit; waited += 20ms) {
    if (done()) co_return true;
    co_await pause(20ms);
  }
  co_return done();
}

}  // namespace zx::test
