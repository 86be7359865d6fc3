// The names the application makes from names a page offers: the phone-side name of a
// pushed file, the proposed name and filter of the save dialog, the staged APK's path.
// Each keeps its promised form for any input, and making a name of a made name changes
// nothing.
#include "app/src/push_command.hpp"
#include "app/src/save_file.hpp"
#include "bridge/src/agent_push.hpp"
#include "common/text.hpp"
#include "tests/fuzz/check.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

using zx::fuzz::check;

namespace {

// Counts UTF-8 characters by counting every byte that is not a continuation byte (10xxxxxx). For
// example, "é" is C3 A9 and counts as one.
std::size_t character_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(utf8, [](char c) { return (c & 0xC0) != 0x80; }));
}

// Returns true for C0 controls and DEL, and for the UTF-8 encodings of C1 controls.
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // Bytes below 0x20 include tab, carriage return and newline, so none of them may appear.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F: C2 80..C2 9F
    if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

void check_push_name(std::string_view offered) {
  const std::string name = zx::bridge::safe_push_file_name(offered);
  check(!name.empty(), "a push name is never empty");
  // Push names are limited in bytes, while save names below are limited in characters.
  check(name.size() <= 150, "a push name is at most 150 bytes", name);
  check(zx::is_valid_utf8(name), "a push name is valid UTF-8", name);
  check(name.find_first_of("/\\") == std::string::npos, "a push name holds no path separator", name);
  check(!has_control(name), "a push name holds no control character", name);
  // Square brackets around the detail make any leading or trailing blank visible in the failure
  // printout.
  check(zx::trim_ws(name) == name, "a push name has no blank at either end", "[" + name + "]");
  check(!name.starts_with('.'), "a push name does not start with a dot", name);
  // Applying the function to its own output must change nothing.
  check(zx::bridge::safe_push_file_name(name) == name, "a push name is its own push name", name);
  // Joined under the Download folder, every push name must give a path the bridge's phone-path
  // check accepts.
  check(zx::bridge::is_allowed_phone_path("/sdcard/Download/" + name), "a pushed file lands in Download");
}

void check_save_name(std::string_view offered) {
  const std::string name = zx::app::safe_save_name(offered);
  check(zx::is_valid_utf8(name), "a save name is valid UTF-8", name);
  check(character_count(name) <= 150, "a save name is at most 150 characters", name);
  check(name.find_first_of("\\/:*?\"<>|") == std::string::npos, "a save name holds no reserved character", name);
  check(!has_control(name), "a save name holds no control character", name);
  check(zx::app::safe_save_name(name) == name, "a save name is its own save name", name);

  // The dialog options are built from the offered text, not from the save name. They must still
  // propose exactly the same name.
  const auto options = zx::app::save_dialog_options(offered);
  check(options.file_name == name, "the dialog proposes the save name");
  const auto extension = zx::app::save_name_extension(name);
  if (!extension) {
    check(options.filters.empty(), "a name without an extension has no filter");
    return;
  }
  check(!extension->empty() && extension->find('.') == std::string::npos, "an extension is what follows the last dot");
  // The name must be longer than the dot plus the extension. So ".txt" must have no extension
  // here, since nothing precedes the dot.
  check(name.ends_with("." + *extension) && name.size() > extension->size() + 1, "an extension ends a longer name");
  std::string label = *extension;
  // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values. For
  // example, "pdf" gets the label "PDF".
  for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  check(options.filters.size() == 1 && options.filters[0].label == label &&
            options.filters[0].extensions == std::vector<std::string>{*extension},
        "the one filter is the extension, labelled in upper case");
}

void check_staged_path(std::string_view bytes) {
  // Fewer than eight bytes cannot fill the 64-bit tick count, so such inputs skip this check.
  if (bytes.size() < 8) return;
  std::int64_t count;
  // The first eight bytes, in host order, become system_clock ticks. Any value is possible,
  // including negative ones.
  std::memcpy(&count, bytes.data(), sizeof count);
  using std::chrono::system_clock;
  const system_clock::time_point now{system_clock::duration(count)};
  const std::string path = zx::app::staged_apk_path(now);
  constexpr std::string_view head = "/data/local/tmp/zorvadex-install-";
  check(path.starts_with(head) && path.ends_with(".apk"), "a staged path has its fixed form", path);
  // Strips the fixed head and the four bytes of ".apk", leaving just the time digits.
  const std::string hex = path.substr(head.size(), path.size() - head.size() - 4);
  // The digits must be lower-case hexadecimal with no leading zero, except for a time written as
  // the single digit "0".
  check(!hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos && (hex == "0" || hex[0] != '0'),
        "a staged path holds the time in lower-case hexadecimal", path);
  check(zx::bridge::is_allowed_phone_path(path), "a staged path may be written", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zx::fuzz::as_text(data, size);
  check_push_name(text);
  // A second push-name check runs on the input after percent decoding and lossy UTF-8 decoding.
  check_push_name(zx::utf8_lossy(zx::app::percent_decode(text)));
  check_save_name(text);
  check_staged_path(text);
  return 0;
}
