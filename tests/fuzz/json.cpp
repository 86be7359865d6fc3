// The strict JSON reader: whatever it reads, written back with boost::json::serialize
// (as every file and message is), reads again as the same value and writes the same
// text; the stricter readings agree with the plain one.
#include "common/json.hpp"
#include "tests/fuzz/check.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

namespace json = boost::json;

namespace {

// Also checks that every number read is finite: JSON has no others.
std::size_t depth_of(const json::value& value) {
  if (const double* d = value.if_double()) zx::fuzz::check(std::isfinite(*d), "a number read is finite");
  std::size_t deepest = 0;
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) deepest = std::max(deepest, depth_of(element));
    return deepest + 1;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& entry : *object) deepest = std::max(deepest, depth_of(entry.value()));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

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
  check(depth_of(*read) <= zx::kJsonMaxDepth, "a read value nests at most the bound");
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
