// How the application decodes a page call's arguments: the JSON object's strings and
// optional numbers, and the headers and percent-encoded name of a raw-body call. Values
// decoded, encoded again as the page would send them, decode the same; refusals carry
// the shell's wording.
#include "app/src/invoke.hpp"
#include "app/src/push_command.hpp"
#include "common/json.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <cmath>

namespace json = boost::json;
using zx::fuzz::check;

namespace {

// The command name that every refusal message must mention.
constexpr std::string_view kCommand = "bridge_adb";

// A call's arguments as the page sends them: written, then read by the strict reader.
zx::shell::InvokeArgs sent(const json::object& args) {
  // Round-trips the arguments through text and the strict reader, as the page's arguments would
  // arrive.
  const std::string text = json::serialize(args);
  auto read = zx::read_json(text);
  check(read && read->is_object(), "arguments written by the page are a readable object", text);
  return read->as_object();
}

void check_key(const zx::shell::InvokeArgs& args, std::string_view key) {
  // Every refusal must start with this prefix. For the key "serial" it is "invalid args `serial`
  // for command `bridge_adb`: ".
  const std::string refused_start = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
  const json::object& object = zx::app::json_args(args);
  const json::value* value = object.if_contains(key);

  const auto text = zx::app::arg_string(args, kCommand, key);
  if (text) {
    // An accepted string must be exactly the JSON string stored under the key.
    check(value && value->is_string() && value->as_string() == *text, "a string argument is the value given");
    check(zx::app::arg_string(sent(json::object{{key, *text}}), kCommand, key) == text,
          "a string argument sent again decodes the same");
  } else {
    check(text.error().starts_with(refused_start), "a refused string says which key and command", text.error());
  }

  const auto number = zx::app::arg_optional_number(args, kCommand, key);
  if (!number) {
    check(number.error().starts_with(refused_start), "a refused number says which key and command", number.error());
    return;
  }
  // A missing key and a null value both give an empty optional rather than a refusal. Any other
  // accepted value gives a number.
  check(number->has_value() == (value && !value->is_null()), "a number is absent exactly when missing or null");
  if (*number) {
    check(std::isfinite(**number), "a number argument is finite");
    // The number, written into an object and read back, must decode to the same optional value.
    check(zx::app::arg_optional_number(sent(json::object{{key, **number}}), kCommand, key) == number,
          "a number argument sent again decodes the same");
  }
}

// Encodes every byte as %XX, even bytes that need no escaping. For example, "A" becomes "%41";
// upper chooses the digit case.
std::string percent_encode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

void check_headers(std::string_view text) {
  // The header is stored as "X-Name" but looked up as "x-name", so the lookup must ignore case.
  const zx::shell::Headers headers{{"X-Name", std::string(text)}};
  const auto header = zx::app::readable_header(headers, "x-name");
  // Only printable ASCII and tab count as readable, and the header must be returned exactly when
  // all bytes qualify.
  const bool readable = std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  check(header.has_value() == readable && (!header || *header == text), "a header is read when it is visible ASCII");

  const std::string decoded = zx::app::percent_decode(text);
  // Each %XX takes three bytes and yields one, so decoded text is never longer.
  check(decoded.size() <= text.size(), "decoding never lengthens");
  if (text.find('%') == std::string_view::npos) check(decoded == text, "text without '%' decodes to itself");
  // The low bit of the first input byte picks upper- or lower-case hex digits, so both cases get
  // exercised.
  check(zx::app::percent_decode(percent_encode(decoded, !text.empty() && text[0] & 1)) == decoded,
        "percent-encoded bytes decode to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zx::fuzz::as_text(data, size);
  check_headers(text);

  // A raw-body call carries no JSON object, so a string argument must be refused.
  const zx::shell::InvokeArgs raw = zx::shell::RawBody{};
  check(!zx::app::arg_string(raw, kCommand, "serial"), "a raw body has no string arguments");

  const auto read = zx::read_json(text);
  if (!read || !read->is_object()) return 0;
  const zx::shell::InvokeArgs args = read->as_object();
  // These fixed keys are checked even when absent, which covers the missing-key path of each
  // decoder.
  constexpr std::array<std::string_view, 7> kKeys{"serial", "command", "timeout", "token", "joinUrl", "name", "contents"};
  for (std::string_view key : kKeys) check_key(args, key);
  // Every key present in the input object is checked as well.
  for (const auto& entry : read->as_object()) check_key(args, entry.key());
  return 0;
}
