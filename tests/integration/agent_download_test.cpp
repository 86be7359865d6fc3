// The agent APK download against a real HTTPS and HTTP server on loopback
// (tests/fixtures/apk_server.py): what is accepted, each failure's text, what the
// cache keeps, and that a cached APK is never fetched again.
#include "bridge/src/agent/download.hpp"

#include "common/files.hpp"
#include "common/random.hpp"
#include "tests/support/apk_server.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/run.hpp"
#include "tests/support/fixture_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zx::test::ApkServer;

// A cache folder and the names in it, sorted.
class TempDir : public zx::test::TempFolder {
 public:
  [[nodiscard]] std::vector<std::string> cached() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path(), ec)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
};

std::expected<std::string, std::string> download(const std::string& url, const fs::path& dir,
                                                 std::chrono::milliseconds limit = 20s) {
  return zx::test::run(zx::bridge::download_agent_apk(url, dir, limit));
}

std::string cache_name(const std::string& url) {
  return zx::bridge::agent_apk_cache_path("/", url).filename().string();
}

TEST(AgentApkDownload, AnswersAndTheirOutcomes) {
  ApkServer server;
  const std::string failed = "Không tải được APK Brvagent: ";
  const std::string invalid = "Tệp APK Brvagent không hợp lệ";
  const std::string not_configured = "Máy chủ chưa cấu hình APK Brvagent (BRVAGENT_APK_URL)";
  const std::string unsafe = failed + "chỉ tải qua https:// (http:// chỉ với 127.0.0.1 hoặc localhost)";
  const std::string http_to_elsewhere = "http://apk.zorvadex.test/agent.apk";
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: an APK comes back and is cached; else the start of the text
  };
  const std::vector<Case> cases = {
      {"an APK over https", server.https("/agent.apk?version=1"), ""},
      {"an APK over http from loopback", server.http("/agent.apk?version=2"), ""},
      {"an APK through three redirects", server.https("/redirect?n=2&to=/agent.apk%3Fversion%3D3"), ""},
      {"https redirected to loopback http", server.https("/redirect?n=0&to=") + server.http("/agent.apk"), ""},
      {"exactly 32 MiB", server.https("/sized?size=33554432"), ""},
      {"one byte over 32 MiB", server.https("/sized?size=33554433"), invalid},
      {"404", server.https("/missing"), failed + "HTTP 404 Not Found"},
      // The status is judged when the head ends, not when the body comes.
      {"404 whose body stalls", server.https("/stalled?status=404"), failed + "HTTP 404 Not Found"},
      {"500 whose body stalls", server.http("/stalled?status=500"), failed + "HTTP 500 Internal Server Error"},
      {"a redirect whose body stalls", server.https("/stalled?status=302&to=/agent.apk%3Fversion%3D4"), ""},
      {"an HTML page", server.https("/page"), invalid},
      {"three bytes", server.https("/sized?size=3"), invalid},
      {"eleven redirects", server.https("/redirect?n=10&to=/agent.apk"), failed + "Number of redirects hit maximum"},
      {"https redirected to http elsewhere", server.https("/redirect?n=0&to=") + http_to_elsewhere, unsafe},
      {"http elsewhere", http_to_elsewhere, unsafe},
      {"scheme in capitals", "HTTPS://127.0.0.1/agent.apk", not_configured},
      {"blank before the scheme", " " + server.https("/agent.apk"), not_configured},
      {"another scheme", "ftp://127.0.0.1/agent.apk", not_configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto got = download(c.url, dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->starts_with(std::string("PK\x03\x04", 4)));
      ASSERT_EQ(dir.cached(), std::vector<std::string>{cache_name(c.url)});
      EXPECT_EQ(zx::read_file(dir.path() / cache_name(c.url)), *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
      EXPECT_TRUE(dir.cached().empty());
    }
  }
}

TEST(AgentApkDownload, ASlowBodyEndsAtTheLimit) {
  ApkServer server;
  TempDir dir;
  auto got = download(server.https("/slow?seconds=10"), dir.path(), 500ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Không tải được APK Brvagent: ")) << got.error();
  EXPECT_NE(got.error().find("imed out"), std::string::npos) << got.error();
  EXPECT_TRUE(dir.cached().empty());
}

TEST(AgentApkDownload, TheCacheAnswersAgainAndKeepsTheNewestThree) {
  ApkServer server;
  TempDir dir;
  const std::string first = server.https("/agent.apk?version=1");
  auto fetched = download(first, dir.path());
  ASSERT_TRUE(fetched) << fetched.error();
  auto again = download(first, dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *fetched);
  EXPECT_EQ(server.hits("/agent.apk"), 1);

  // A trailing blank is another address, and another cache file.
  EXPECT_NE(cache_name(first), cache_name(first + " "));
  EXPECT_EQ(cache_name(first), "brvagent-" + zx::test::sha256_hex(first) + ".apk");
  EXPECT_EQ(cache_name("https://apk.zorvadex.test/agent.apk"),
            "brvagent-855989a767d10b4da2dfe2ce280709c3fcbe230bbd88ad722f9a3cac9288b84e.apk");

  // A cache file without the ZIP signature is fetched anew and replaced.
  std::ofstream(dir.path() / cache_name(server.https("/agent.apk?version=2")), std::ios::binary) << "PK\x03";
  ASSERT_TRUE(download(server.https("/agent.apk?version=2"), dir.path()));
  EXPECT_EQ(server.hits("/agent.apk"), 2);

  std::vector<std::string> urls;
  for (int v = 3; v <= 5; ++v) {
    std::this_thread::sleep_for(20ms);  // distinct write times
    urls.push_back(server.https("/agent.apk?version=" + std::to_string(v)));
    ASSERT_TRUE(download(urls.back(), dir.path()));
  }
  std::vector<std::string> newest;
  for (const auto& url : urls) newest.push_back(cache_name(url));
  std::ranges::sort(newest);
  EXPECT_EQ(dir.cached(), newest);
}

}  // namespace
