/*
 * Checks how a bundled agent APK is found and checked: the path of its side-car JSON record, the
 * parsing rules for that record, loading the APK and record together, and reading the APK bytes
 * with size, signature and digest checks. Each test walks a table of cases and names the failing
 * case through SCOPED_TRACE or a streamed message. Error cases compare only the start of the
 * message, so an operating-system reason after a fixed prefix may vary. The load and read tests
 * reuse one TempDir and clear the previous case's files before writing the next.
 */
#include "bridge/src/agent/local_apk.hpp"

#include "common/files.hpp"
#include "common/random.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using zx::bridge::LocalAgentApk;

// The four-byte ZIP local-file signature followed by 19 more bytes, 23 in all; the read test
// expects exactly these bytes back.
const std::string kZip("PK\x03\x04rest of the archive", 23);

// A temporary folder that files are written into.
class TempDir : public zx::test::TempFolder {
 public:
  // Writes the bytes in binary mode, replacing any file of that name, and returns its path. The
  // stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // caller uses the file; a failed write is not reported.
  fs::path write(const std::string& name, std::string_view bytes) const {
    const fs::path file = path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
};

TEST(LocalAgentApk, SideCarPathBesideTheApk) {
  struct Case {
    fs::path apk;
    fs::path side_car;
  };
  const Case cases[] = {
      {"resources/brvagent.apk", "resources/brvagent.json"},
      {"/a/b.c/agent", "/a/b.c/agent.json"},
      {"/a/agent.v2.apk", "/a/agent.v2.json"},
      {"/a/.apk", "/a/.apk.json"},
  };
  // The cases pin that only the final extension is swapped for .json, and that a file with no
  // extension gets .json appended. A name made only of a dot and letters, like ".apk", counts as
  // having no extension, as with std::filesystem::path::replace_extension.
  for (const Case& c : cases) EXPECT_EQ(zx::bridge::side_car_path(c.apk), c.side_car) << c.apk;
}

TEST(LocalAgentApk, SideCarRecordRules) {
  using Record = zx::bridge::BundledApk;
  struct Case {
    std::string text;
    std::expected<Record, std::string> expected;  // an error: the start of the message
  };
  // Accepted shapes are an object with required package and versionCode, or an array of two to
  // four values in field order. In the object, versionName and sha256 read as empty when missing,
  // unknown keys are ignored and surrounding whitespace is allowed. versionCode takes the full
  // unsigned 64-bit range but refuses negative, floating and string values. The last two cases
  // give an empty prefix, so any error passes if it carries a position: empty text and a leading
  // UTF-8 byte-order mark are both refused.
  const Case cases[] = {
      {R"({"package":"com.a","versionCode":7})", Record{"com.a", 7, "", ""}},
      {" \n{\"package\":\"com.a\",\"versionCode\":7,\"versionName\":\"1.2\",\"sha256\":\"AB\",\"x\":null}\r\n",
       Record{"com.a", 7, "1.2", "AB"}},
      {R"(["com.a",18446744073709551615])", Record{"com.a", 18446744073709551615ull, "", ""}},
      {R"(["com.a",7,"1.2","ab"])", Record{"com.a", 7, "1.2", "ab"}},
      {R"(["com.a"])", std::unexpected("invalid length 1")},
      {R"(["com.a",7,"",""," "])", std::unexpected("invalid length 5")},
      {R"({"versionCode":7})", std::unexpected("missing field `package`")},
      {R"({})", std::unexpected("missing field `package`")},
      {R"({"package":"com.a"})", std::unexpected("missing field `versionCode`")},
      {R"({"package":"a","package":"b","versionCode":7})", std::unexpected("duplicate field `package`")},
      {R"({"package":"com.a","versionCode":"7"})", std::unexpected("invalid type: string")},
      {R"({"package":"com.a","versionCode":-1})", std::unexpected("invalid value: integer `-1`")},
      {R"({"package":"com.a","versionCode":7.5})", std::unexpected("invalid type: floating point")},
      {R"({"package":"com.a","versionCode":7e2})", std::unexpected("invalid type: floating point")},
      {R"({"package":null,"versionCode":7})", std::unexpected("invalid type: null")},
      {R"({"package":"com.a","versionCode":7} x)", std::unexpected("trailing characters")},
      {"", std::unexpected("")},
      {"\xEF\xBB\xBF{\"package\":\"com.a\",\"versionCode\":7}", std::unexpected("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = zx::bridge::parse_bundled_apk(c.text);
    // Record is compared field by field rather than as a whole.
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->package, c.expected->package);
      EXPECT_EQ(got->version_code, c.expected->version_code);
      EXPECT_EQ(got->version_name, c.expected->version_name);
      EXPECT_EQ(got->sha256, c.expected->sha256);
    } else {
      ASSERT_FALSE(got);
      // An empty expected prefix matches any message.
      EXPECT_TRUE(got.error().starts_with(c.expected.error())) << got.error();
      // Every parse error must carry a position, whatever its kind.
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

TEST(LocalAgentApk, LoadGivesEachFailureItsText) {
  TempDir dir;
  // Kept as a string because the expected messages are built by joining it with fixed text.
  const std::string side = (dir.path() / "brvagent.json").string();
  const fs::path apk = dir.path() / "brvagent.apk";
  struct Case {
    const char* name;
    std::optional<std::string> side_car;  // none: no side-car file
    bool apk_is_file;
    std::string expected;  // empty: loads
  };
  // A missing side-car and one that is not UTF-8 both fail at the read step, with the reason left
  // uncompared. A record that parses but has a package with a hyphen, a blank or no text is
  // refused separately from a parse failure, whose message keeps the parser's own text and
  // position. An APK path that is a folder fails even with a valid record.
  const Case cases[] = {
      {"valid", R"({"package":"com.a","versionCode":7})", true, ""},
      {"no side-car", std::nullopt, true, "Không đọc được " + side + ": "},
      {"side-car not UTF-8", "{\"package\":\"\xff\"}", true, "Không đọc được " + side + ": "},
      {"broken side-car", R"({"package":"com.a"})", true, side + " hỏng: missing field `versionCode` at line 1"},
      {"bad package", R"({"package":"com-a","versionCode":7})", true, side + ": tên gói không hợp lệ"},
      {"blank in package", R"({"package":"com a","versionCode":7})", true, side + ": tên gói không hợp lệ"},
      {"empty package", R"({"package":"","versionCode":7})", true, side + ": tên gói không hợp lệ"},
      {"apk is a folder", R"({"package":"com.a","versionCode":7})", false, "Không thấy " + apk.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, not remove, because the "apk is a folder" case leaves a directory at this path.
    fs::remove_all(apk);
    fs::remove(side);
    if (c.side_car) dir.write("brvagent.json", *c.side_car);
    if (c.apk_is_file) dir.write("brvagent.apk", kZip);
    else fs::create_directory(apk);
    auto loaded = zx::bridge::load_local_agent_apk(apk);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->package, "com.a");
      EXPECT_EQ(loaded->version_code, 7u);
      // The loaded record keeps the exact APK path it was given.
      EXPECT_EQ(loaded->path, apk);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().starts_with(c.expected)) << loaded.error();
    }
  }
}

TEST(LocalAgentApk, EveryReadChecksTheFileItOpened) {
  TempDir dir;
  // SHA-256 of kZip and of "x", worked out apart from the code under test.
  const std::string digest = "4d02ba31a3fabd4a16f0a6b507920a180f331637038aea8c78fc76a979c9d7d4";
  const std::string other = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  std::string upper = digest;
  // An upper-case copy of the digest, to show the comparison ignores letter case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: a folder at the path
    std::string sha256;
    std::string expected;  // empty: the bytes come back
  };
  // An empty sha256 skips the digest check, while a trailing blank is not trimmed and makes the
  // match fail. The signature check needs all four bytes: "just the signature" passes and three
  // bytes fail. The large case is 4 + 33554429 = 33554433 bytes, one byte over 32 MiB (33554432),
  // so the bound is inclusive. A folder and a missing file both fail with the same read prefix.
  const Case cases[] = {
      {"no digest", kZip, "", ""},
      {"digest matches", kZip, digest, ""},
      {"digest in capitals", kZip, upper, ""},
      {"digest with a blank", kZip, digest + " ", "APK Brvagent kèm app sai SHA-256 — cài lại Zorvadex"},
      {"other digest", kZip, other, "APK Brvagent kèm app sai SHA-256 — cài lại Zorvadex"},
      {"just the signature", std::string("PK\x03\x04", 4), "", ""},
      {"three bytes", std::string("PK\x03", 3), "", "APK Brvagent kèm app hỏng"},
      {"not a ZIP", std::string("<html>"), "", "APK Brvagent kèm app hỏng"},
      {"over 32 MiB", std::string("PK\x03\x04", 4) + std::string(33554429, '\0'), "",
       "Không đọc được APK Brvagent kèm app: tệp lớn hơn 32 MiB"},
      {"a folder", std::nullopt, "", "Không đọc được APK Brvagent kèm app: "},
      {"gone", std::string(), "", "Không đọc được APK Brvagent kèm app: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "agent.apk";
    fs::remove_all(path);
    if (!c.bytes) fs::create_directory(path);
    else if (c.name != std::string("gone")) dir.write("agent.apk", *c.bytes);
    // Only the digest and the path vary between cases; the other fields are fixed.
    const LocalAgentApk apk{"com.a", 7, "", c.sha256, path};
    // The read is a coroutine, so zx::test::run drives it to completion.
    auto read = zx::test::run(zx::bridge::read_local_agent_apk(apk));
    if (c.expected.empty()) {
      ASSERT_TRUE(read) << read.error();
      // Reached only for success cases, each of which has bytes.
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with(c.expected)) << read.error();
    }
  }
}

}  // namespace
