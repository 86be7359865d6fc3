// The adb server's device listing ("host:devices-l"): a listing that reads, printed back
// one phone a line as the server prints it, reads as the same phones.
#include "common/text.hpp"
#include "device/adb.hpp"
#include "tests/fuzz/check.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  using zx::device::AdbError;
  const std::string_view text = zx::fuzz::as_text(data, size);
  const auto entries = zx::device::parse_device_list(text);
  if (!entries) {
    check(entries.error().kind == AdbError::Kind::InvalidResponse, "a listing is refused only as invalid");
    return 0;
  }
  check(zx::is_valid_utf8(text), "only valid UTF-8 is read");
  std::string printed;
  for (const auto& entry : *entries) {
    check(!entry.serial.empty() && !entry.state.empty(), "every phone has a serial and a state");
    std::string line = entry.serial + "\t" + entry.state;
    for (const auto& [key, value] : entry.properties) {
      check(key.find(':') == std::string::npos, "a property's name holds no ':'", key);
      line += " " + key + ":" + value;
    }
    const auto again = zx::device::parse_device_line(line);
    check(again && *again == entry, "a phone printed back reads the same", line);
    printed += line + "\n";
  }
  check(zx::device::parse_device_list(printed) == *entries, "a listing printed back reads the same", printed);
  return 0;
}
