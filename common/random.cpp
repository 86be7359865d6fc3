/*
 * Fills buffers from the kernel's getrandom source. random_bytes wraps the fallible
 * try_random_bytes and aborts on failure; random_hex builds on it.
 */
#include "common/random.hpp"

#include "common/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace zx {

std::expected<void, std::string> try_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked, so the loop resumes at `done` until the span is full.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void random_bytes(std::span<unsigned char> out) {
  if (!try_random_bytes(out)) {
    std::fputs("[zorvadex] system random source failed\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  random_bytes({reinterpret_cast<unsigned char*>(bytes.data()), n});
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa7 gives 0xa7 >> 4 = 10, so 'a', then 0xa7 & 15 = 7, so '7'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace zx
