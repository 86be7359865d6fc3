// Small helpers several test files share: a loopback port nothing listens on, a SHA-256
// digest read independently of the product's code, and polling with a bound.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zx::test {

// A port on 127.0.0.1 that nothing listens on (bound once by the system, then let go).
std::uint16_t closed_port();

// 64 lower-case hexadecimal digits, through OpenSSL directly.
std::string sha256_hex(std::string_view bytes);

// Polls `done` every 20 ms, at most `limit`; gives its last answer.
boost::asio::awaitable<bool> eventually(const std::function<bool()>& done,
                                        std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

}  // namespace zx::test
