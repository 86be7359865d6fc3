// Random bytes from the operating system's source.
#pragma once

#include <cstddef>
#include <span>
#include <expected>
#include <string>

namespace zx {

// Fills `out`; a failure of the system source is a broken invariant and ends the program.
void random_bytes(std::span<unsigned char> out);

// Fills `out`, or gives the system's error text when its source fails; for work that
// can fail on its own instead of ending the program.
std::expected<void, std::string> try_random_bytes(std::span<unsigned char> out);

// `n` random bytes written as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace zx
