/*
 * Checks the pure rules used when pushing files to a phone: which phone paths may be written, how
 * an offered file name is cleaned, and the time limit and in-memory size cap for a push. No device
 * is involved.
 */
#include "bridge/src/agent/push.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Repeats a piece n times, used here to build names from three-byte UTF-8 characters.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AgentPush, PhonePathRule) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::string download = "/sdcard/Download/";
  // Paths must start with one of the listed folders, matched case-sensitively and with the
  // trailing slash; under /data/local/tmp only the install-file pattern passes. The two boundary
  // cases show the whole path may be up to 1024 bytes. A ".." component is refused anywhere, but
  // dots inside a name are not. Tab, newline, DEL, C1 controls (U+0085, U+009F) and invalid UTF-8
  // are refused, while a no-break space and Vietnamese letters are allowed.
  const Case cases[] = {
      {"/sdcard/DCIM/", true},
      {"/sdcard/DCIM/Camera/a.jpg", true},
      {"/sdcard/Movies/a.mp4", true},
      {"/sdcard/Pictures/a.png", true},
      {"/sdcard/Download/a.txt", true},
      {"/sdcard/Documents/a.pdf", true},
      {"/data/local/tmp/zorvadex-install-1.apk", true},
      {"/sdcard/dcim/a.jpg", false},
      {"/sdcard/DCIM", false},
      {"/sdcard/a.txt", false},
      {"/data/local/tmp/other.apk", false},
      {"", false},
      {download + std::string(1024 - download.size(), 'a'), true},
      {download + std::string(1025 - download.size(), 'a'), false},
      {"/sdcard/Download/../x", false},
      {"/sdcard/Download/a/..", false},
      {"/sdcard/Download/..a/b..", true},
      {"/sdcard/Download/a\tb", false},
      {"/sdcard/Download/a\nb", false},
      {"/sdcard/Download/a\x7f", false},
      {"/sdcard/Download/a\u0085", false},
      {"/sdcard/Download/a\u009f", false},
      {"/sdcard/Download/a\u00a0b Việt.jpg", true},
      {"/sdcard/Download/a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::bridge::is_allowed_phone_path(c.path), c.allowed) << c.path;
}

TEST(AgentPush, SafeFileName) {
  struct Case {
    std::string offered, cleaned;
  };
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"dir/sub/a.txt", "a.txt"},
      {"dir/", "file.bin"},
      {"...", "file.bin"},
      {"   ", "file.bin"},
      {"\x01\t\n", "file.bin"},
      {"", "file.bin"},
      {"..hidden", "hidden"},
      {" a\x01"
       "b\u0085c\u3000",
       "abc"},
      {std::string(150, 'a'), std::string(150, 'a')},
      {std::string(195, 'a') + ".jpeg", std::string(145, 'a') + ".jpeg"},
      {std::string(100, 'a') + "." + std::string(99, 'b'), std::string(100, 'a') + "." + std::string(49, 'b')},
      {"a" + times("ệ", 60), "a" + times("ệ", 49)},
      {times("ệ", 60) + ".txt", times("ệ", 48) + ".txt"},
      // Cut at 150 bytes, a name never ends on a blank.
      {std::string(149, 'a') + " b" + std::string(20, 'c'), std::string(149, 'a')},
      {std::string(160, 'a') + ".txt", std::string(146, 'a') + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::bridge::safe_push_file_name(c.offered), c.cleaned) << c.offered;
}

TEST(AgentPush, LimitAndSizeCap) {
  using std::chrono::seconds;
  // The limit is 30 s plus one second per whole 256 KiB (262144 bytes): 262143 bytes stays at 30,
  // and 512 MiB gives 30 + 2048 = 2078.
  EXPECT_EQ(zx::bridge::push_time_limit(0), seconds(30));
  EXPECT_EQ(zx::bridge::push_time_limit(262143), seconds(30));
  EXPECT_EQ(zx::bridge::push_time_limit(262144), seconds(31));
  EXPECT_EQ(zx::bridge::push_time_limit(536870912), seconds(2078));

  // The cap of 536870912 bytes (512 MiB) is inclusive. The message reports the size in whole MB
  // rounded down, so one byte over still reads 512 and 1536 MiB minus one reads 1535.
  EXPECT_EQ(zx::bridge::memory_push_size_error(536870912), std::nullopt);
  EXPECT_EQ(zx::bridge::memory_push_size_error(536870913), "Tệp lớn quá (512 MB) — tối đa 512 MB");
  EXPECT_EQ(zx::bridge::memory_push_size_error(1536ull * 1048576 - 1), "Tệp lớn quá (1535 MB) — tối đa 512 MB");
}

}  // namespace
