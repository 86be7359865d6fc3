// SHA-256 digests written as text.
#pragma once

#include <string>
#include <string_view>

namespace zx {

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace zx
