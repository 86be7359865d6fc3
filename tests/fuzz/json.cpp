// The strict JSON reader: whatever it reads, written back with boost::json::serialize
// (as every file and message is), reads again as the same value and writes the same
// text; the stricter readings agree with the plain one.
#include "common/json.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/serialize.hpp>

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string_view text = zx::fuzz::as_text(data, size);
  const auto read = zx::read_json(text);
  const zx::JsonReadOptions strict{.reject_duplicate_keys = true};
  const auto strict_read = zx::read_json(text, strict);
  if (!read) {
    check(!strict_read, "a text the plain reader refuses is refused with duplicate keys refused too");
    check(!read.error().message.empty(), "a refusal has a message");
    check(read.error().line >= 1, "a refusal names a line");
    return 0;
  }
  check(zx::json_depth(*read) <= zx::kJsonMaxDepth, "a read value nests at most the bound");
  const std::string written = json::serialize(*read);
  if (strict_read)
    check(json::serialize(*strict_read) == written, "refusing duplicate keys never changes a readable value");

  const auto again = zx::read_json(written, strict);
  check(again.has_value(), "what was read, written back, is readable (duplicates refused)",
        again ? written : again.error().text() + ": " + written);
  check(*again == *read, "what was read, written and read again is equal", written);
  check(json::serialize(*again) == written, "writing is stable", written);
  return 0;
}
