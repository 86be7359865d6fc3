// The file drop's pure steps: reading its headers and name, the staged APK's path and
// the install's answer.
#include "app/src/push_command.hpp"

#include "common/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace zx::app {

namespace json = boost::json;

namespace {

// Returns -1 for any non-hex character, so callers can reject it with a single comparison.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> readable_header(const shell::Headers& headers, std::string_view name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  // Only space through '~' and tab pass. Any other byte, including each byte of a UTF-8 character,
  // rejects the whole header, so non-ASCII names must arrive percent-encoded.
  const bool readable = std::ranges::all_of(found->second, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  if (!readable) return std::nullopt;
  return found->second;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size makes sure both digits exist: "%41" becomes 'A', while "%4" at the end and
    // "%4g" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string staged_apk_path(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  // 128 bits, so seconds times 10^9 cannot overflow for any 64-bit seconds count.
  unsigned __int128 nanos = 0;
  // A time at or before the epoch leaves 0, giving "zorvadex-install-0.apk".
  if (since > system_clock::duration::zero()) {
    const auto whole = duration_cast<seconds>(since);
    const auto rest = duration_cast<nanoseconds>(since - whole);
    nanos = static_cast<unsigned __int128>(whole.count()) * 1000000000u + static_cast<unsigned>(rest.count());
  }
  std::string hex;
  // The do-while still writes one digit for zero. Digits are prepended from the lowest nibble, so
  // 255 gives "ff".
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  } while (nanos != 0);
  return "/data/local/tmp/zorvadex-install-" + hex + ".apk";
}

std::expected<json::value, std::string> install_answer(const std::string& staged_path, std::string_view output) {
  const std::string_view trimmed = trim_ws(output);
  // "Success" anywhere in the raw output counts as success, and the answer carries the trimmed
  // output.
  if (output.find("Success") != std::string_view::npos)
    return json::value(json::object{{"path", staged_path}, {"output", trimmed}});
  // Characters, not bytes: the output is valid UTF-8, so count the bytes that start one.
  std::size_t end = 0;
  // Continuation bytes (10xxxxxx) are skipped without counting, so a character is never cut. The
  // loop stops on the lead byte of the 301st character, and end excludes that character.
  for (std::size_t kept = 0; end < trimmed.size(); ++end) {
    if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) continue;
    if (kept == kInstallOutputChars) break;
    ++kept;
  }
  return std::unexpected("Cài APK lỗi: " + std::string(trimmed.substr(0, end)));
}

}  // namespace zx::app
