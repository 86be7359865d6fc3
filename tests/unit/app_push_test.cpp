// The file push command's pure steps: headers, the name the phone gets, the staged APK
// path and the reading of the installer's output.
#include "app/src/push_command.hpp"
#include "bridge/src/agent/push.hpp"
#include "common/text.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// readable_header looks names up without regard to case. It returns a value only if every byte is
// printable ASCII or a tab, so a non-ASCII byte or DEL gives nullopt, while an empty value comes
// back as an empty string.
TEST(AppPush, ReadableHeaders) {
  const zx::shell::Headers headers = {
      {"X-Serial", "R58M\tA"}, {"x-name", "caf\xC3\xA9.txt"}, {"x-kind", "apk\x7F"}, {"x-empty", ""}, {"x-top", "~ !"}};
  EXPECT_EQ(zx::app::readable_header(headers, "x-serial"), "R58M\tA");
  EXPECT_EQ(zx::app::readable_header(headers, "X-SERIAL"), "R58M\tA");
  EXPECT_EQ(zx::app::readable_header(headers, "x-name"), std::nullopt);
  EXPECT_EQ(zx::app::readable_header(headers, "x-kind"), std::nullopt);
  EXPECT_EQ(zx::app::readable_header(headers, "x-empty"), "");
  EXPECT_EQ(zx::app::readable_header(headers, "x-top"), "~ !");
  EXPECT_EQ(zx::app::readable_header(headers, "x-missing"), std::nullopt);
}

// From the header as sent to the name in the Download folder.
TEST(AppPush, FileNameFromHeader) {
  // Each row passes through two steps: percent_decode on the raw header, then safe_push_file_name
  // on the lossily repaired UTF-8.
  struct Case {
    std::string header, decoded, name;
  };
  const Case cases[] = {
      {"%C3%A1nh.png", "\xC3\xA1nh.png", "\xC3\xA1nh.png"},
      {"%c3%a1nh.png", "\xC3\xA1nh.png", "\xC3\xA1nh.png"},
      {"..%2F..%2Fetc%2Fhosts", "../../etc/hosts", "hosts"},
      {"a%5Cb.txt", "a\\b.txt", "b.txt"},
      {"report%", "report%", "report%"},
      {"report%4", "report%4", "report%4"},
      {"50%zz.txt", "50%zz.txt", "50%zz.txt"},
      {"a+b c.txt", "a+b c.txt", "a+b c.txt"},
      {"%25%32%35", "%25", "%25"},
      {"%FF.txt", "\xFF.txt", "\xEF\xBF\xBD.txt"},
      {"%00x%0A.txt", std::string("\0x\n.txt", 7), "x.txt"},
      {"", "", "file.bin"},
      {".%20report.txt", ". report.txt", "report.txt"},
      {"%20.%20.x%20", " . .x ", "x"},
      {".%20", ". ", "file.bin"},
  };
  for (const auto& c : cases) {
    // percent_decode accepts either hex case and decodes only once, so "%25%32%35" becomes "%25".
    // It leaves '+' alone and keeps malformed escapes as literal text.
    const std::string decoded = zx::app::percent_decode(c.header);
    EXPECT_EQ(decoded, c.decoded) << c.header;
    // The name keeps only the part after the last '/' or '\'. Invalid bytes become U+FFFD, control
    // characters are dropped, and leading dots and spaces and trailing spaces are stripped. An
    // empty result becomes "file.bin".
    EXPECT_EQ(zx::bridge::safe_push_file_name(zx::utf8_lossy(decoded)), c.name) << c.header;
  }
}

TEST(AppPush, StagedApkPath) {
  using std::chrono::system_clock;
  // Converts any duration to a system_clock point so that ns, us and negative offsets can be fed
  // in.
  const auto at = [](auto since_epoch) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
  };
  EXPECT_EQ(zx::app::staged_apk_path(at(0ns)), "/data/local/tmp/zorvadex-install-0.apk");
  // The suffix is nanoseconds since the epoch in lower-case hex: 1 µs = 1000 ns = 0x3e8. Times
  // before the epoch clamp to 0.
  EXPECT_EQ(zx::app::staged_apk_path(at(1us)), "/data/local/tmp/zorvadex-install-3e8.apk");
  EXPECT_EQ(zx::app::staged_apk_path(at(-1s)), "/data/local/tmp/zorvadex-install-0.apk");
  // 2024-01-01T00:00:00.000000255Z
  EXPECT_EQ(zx::app::staged_apk_path(at(1704067200s + 255ns)), "/data/local/tmp/zorvadex-install-17a61017016500ff.apk");
  // The current time must always yield a path the bridge accepts as a phone path.
  EXPECT_TRUE(zx::bridge::is_allowed_phone_path(zx::app::staged_apk_path(system_clock::now())));
}

TEST(AppPush, InstallOutcome) {
  const std::string path = "/data/local/tmp/zorvadex-install-1.apk";
  // The output is trimmed at both ends and returned with the path. A trimmed "Success" line counts
  // as success, while a lower-case "success" below counts as a failure.
  const auto ok = zx::app::install_answer(path, "\nPerforming Streamed Install\nSuccess\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(boost::json::serialize(*ok),
            R"({"path":"/data/local/tmp/zorvadex-install-1.apk","output":"Performing Streamed Install\nSuccess"})");

  // The failure text keeps 300 characters of output: the 299 'e' plus the three-byte 'ệ'. The cut
  // counts characters, so the multi-byte character is kept whole and "tail" is dropped.
  const std::string long_failure = std::string(299, 'e') + "\xE1\xBB\x87" + "tail";  // 299 + 'ệ' + more
  struct Case {
    std::string output, text;
  };
  const Case failures[] = {
      {"", "Cài APK lỗi: "},
      {"  Failure [INSTALL_FAILED_INVALID_APK]\n", "Cài APK lỗi: Failure [INSTALL_FAILED_INVALID_APK]"},
      {"success\n", "Cài APK lỗi: success"},
      {long_failure, "Cài APK lỗi: " + std::string(299, 'e') + "\xE1\xBB\x87"},
  };
  for (const auto& c : failures)
    EXPECT_EQ(zx::app::install_answer(path, c.output), std::unexpected(c.text)) << c.output;
}

}  // namespace
