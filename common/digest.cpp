/*
 * Hashes the bytes with OpenSSL's one-shot SHA256 and spells each digest byte as two lower-case
 * hex digits.
 */
#include "common/digest.hpp"

#include <openssl/sha.h>

#include <array>

namespace zx {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char c : digest) {
    // High half first: byte 0xa7 gives 'a' then '7'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace zx
