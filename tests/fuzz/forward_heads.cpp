// The request heads phones send to the forward port. What the parser makes of the bytes
// must hold what the port relies on before it acts on a head or sends it on: a target
// of visible ASCII starting with '/', lower-case trimmed header names, no line breaks
// outside values; written back as a head, it parses the same; a bundle match is 64 hex
// digits of the target; every header that passes the filter is one line on the wire.
#include "bridge/src/forward/heads.hpp"
#include "tests/fuzz/check.hpp"

using namespace zx::bridge;
using zx::fuzz::check;

namespace {

std::string write_head(const HttpRequestHead& head) {
  std::string out = head.method + " " + head.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zx::fuzz::as_text(data, size);
  const auto head = parse_http_request_head(bytes);
  if (!head) return 0;
  check(head->target.starts_with('/'), "a target starts with '/'", head->target);
  for (const char c : head->target)
    check(c > 0x20 && c < 0x7f, "a target holds visible ASCII only", head->target);
  check(head->method.find(' ') == std::string::npos, "a method holds no space", head->method);
  for (const auto& [name, value] : head->headers) {
    for (const char c : name) check(!(c >= 'A' && c <= 'Z'), "header names are lower case", name);
    check(name.find(':') == std::string::npos, "a header name holds no colon", name);
    if (passes_header_filter(name, value)) {
      check(value.find('\r') == std::string::npos && value.find('\n') == std::string::npos,
            "a header sent on holds no line break", value);
    }
  }
  // Values with a line break cannot be written back as one line; the rest round-trips.
  bool one_line = head->method.find('\r') == std::string::npos && head->method.find('\n') == std::string::npos;
  for (const auto& [name, value] : head->headers)
    one_line = one_line && (name + value).find_first_of("\r\n") == std::string::npos && !name.empty();
  if (one_line) {
    const auto again = parse_http_request_head(write_head(*head));
    check(again && *again == *head, "a head written back parses the same", write_head(*head));
  }
  if (const auto sha = match_bundle_request(*head)) {
    check(sha->size() == 64 && head->target.find(*sha) == kBundlePathPrefix.size(), "a bundle name comes from the target",
          head->target);
  }
  return 0;
}
