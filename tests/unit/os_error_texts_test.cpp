// File failures that users and the hub see carry the system's text with its number,
// " (os error N)". Tests run as root, for whom a read-only folder is still writable, so
// each write is made to fail by a folder standing where its file must go.
#include "bridge/src/agent/download.hpp"
#include "bridge/src/agent/local_apk.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/otg/net_state.hpp"
#include "tests/support/apk_server.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that file failures report the system's text with its error number, one case per save,
// download or load path. Each case runs in its own fresh data folder, and `fail` first creates a
// folder, or a plain file, at the spot where the code under test must write or read. The call that
// follows then fails inside the system, and its error text is compared whole with `expected`.
// `expected` takes the data folder because some messages contain full paths, so the test can only
// compute them once that folder is known.
TEST(OsErrorTexts, FileFailuresCarryTheErrorNumber) {
  zx::test::ApkServer server;
  // Shared by the first four cases, which capture it by reference.
  const std::string is_a_directory = "Is a directory (os error 21)";
  struct Case {
    std::string name;
    // On success this returns a plain word such as "added", so a call that wrongly succeeds shows
    // up as a readable mismatch.
    std::function<std::string(const fs::path& data)> fail;  // the failure's text
    std::function<std::string(const fs::path& data)> expected;
  };
  const Case cases[] = {
      {"media-folders.json save",
       [](const fs::path& data) {
         // A folder taking the save file's name makes the later save fail with "Is a directory".
         fs::create_directories(data / "media-folders.json");
         fs::create_directories(data / "shared");
         auto library = zx::bridge::open_media_library(data);
         auto added = zx::bridge::add_media_folder(*library, data / "shared");
         return added ? std::string("added") : added.error();
       },
       [&](const fs::path&) { return is_a_directory; }},
      {"network-devices.json save",
       [](const fs::path& data) {
         fs::create_directories(data / "network-devices.json");
         auto state = zx::bridge::load_net_state(data);
         auto saved = zx::test::run(zx::bridge::save_network_devices(state));
         return saved ? std::string("saved") : saved.error();
       },
       [&](const fs::path&) { return is_a_directory; }},
      {"agent APK download's cache write",
       [&](const fs::path& data) {
         const std::string url = server.http("/agent.apk?version=7");
         // The cache path depends on both the data folder and the URL, so a folder made there
         // blocks the download's cache write for this URL only.
         fs::create_directories(zx::bridge::agent_apk_cache_path(data, url));
         auto bytes = zx::test::run(zx::bridge::download_agent_apk(url, data, 20s));
         return bytes ? std::string("downloaded") : bytes.error();
       },
       [&](const fs::path&) { return is_a_directory; }},
      {"local APK side-car that is a folder",
       [](const fs::path& data) {
         fs::create_directories(data / "brvagent.json");
         // The APK itself exists and is readable, so the only failure left is reading its
         // side-car, which is a folder.
         std::ofstream(data / "brvagent.apk") << "PK\x03\x04";
         auto loaded = zx::bridge::load_local_agent_apk(data / "brvagent.apk");
         return loaded ? std::string("loaded") : loaded.error();
       },
       [&](const fs::path& data) { return "Không đọc được " + (data / "brvagent.json").string() + ": " + is_a_directory; }},
      {"local APK in a folder that is a file",
       [](const fs::path& data) {
         // A plain file stands where a folder must be, so looking up the side-car under it fails
         // with "Not a directory" (os error 20).
         std::ofstream(data / "resources") << "a file";
         auto loaded = zx::bridge::load_local_agent_apk(data / "resources" / "brvagent.apk");
         return loaded ? std::string("loaded") : loaded.error();
       },
       [](const fs::path& data) {
         return "Không đọc được " + (data / "resources" / "brvagent.json").string() + ": Not a directory (os error 20)";
       }},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case name.
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's blocking folders away from the next.
    zx::test::TempFolder folder;
    const fs::path data = folder.path() / "data";
    fs::create_directories(data);
    EXPECT_EQ(c.fail(data), c.expected(data));
  }
}

}  // namespace
