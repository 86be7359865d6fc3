// A stored shared folder whose server stops answering altogether (every call into it
// waits: names, attributes, statfs, opens): the bridge still starts and reaches the hub,
// the other folder's listing still goes out, and the page can add a folder and remove
// the stalled one while it stalls.
//
// The stalled share is a FUSE view (tests/fixtures/stall_all_fs.py) that keeps nothing
// in the kernel's caches, as a share not read since the program started.
#include "app/src/media_commands.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/service.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/stalling_share.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::test::FrameFilter;
using zx::test::HubPeer;

namespace {

// Every wait below is far shorter than the stall (60 s), so a step that waits on the
// stalled server fails it instead of passing late.
constexpr auto kBound = 10s;

// media-folders.json's entries: key and path (the name is the folder's).
using StoredList = std::vector<std::pair<std::string, fs::path>>;

asio::awaitable<bool> shut_down(std::shared_ptr<zx::bridge::BridgeHandle> handle) {
  co_await zx::bridge::shutdown_bridge_service(std::move(handle));
  co_return true;
}

class MediaStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "needs /dev/fuse for the stalling file system";
    dir_ = fs::canonical(fs::temp_directory_path()) / ("zx-stall-" + zx::random_hex(6));
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "nas-source" / "photos");
    fs::create_directories(dir_ / "nas");
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "more");
    std::ofstream(dir_ / "nas-source" / "photos" / "far.jpg") << "far";
    std::ofstream(dir_ / "local" / "here.jpg") << "here";
    share_.emplace("stall_all_fs.py", dir_ / "nas-source", dir_ / "nas", dir_ / "stall.log");
    if (!share_->ready()) {
      const std::string why = share_->why();
      share_.reset();
      GTEST_SKIP() << "the stalling file system could not be mounted: " << why;
    }
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (share_) share_->say("release");
    if (handle_) (void)wait(shut_down(handle_), 30s);
    work_.reset();
    share_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The task's result, or nothing when it has not ended within `limit`.
  template <typename T>
  std::optional<T> wait(asio::awaitable<T> task, std::chrono::seconds limit = kBound) {
    auto future = zx::spawn(io_.get_executor(), std::move(task), asio::use_future);
    // A task left waiting on the stalled server ends once the share is released.
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::optional<std::string> start(const HubPeer& hub) {
    return start(&hub, {{"stalled-share-1", dir_ / "nas" / "photos"}, {"local-share-1", dir_ / "local"}});
  }

  // The bridge started on `stored` as media-folders.json, paired with `hub` when given.
  std::optional<std::string> start(const HubPeer* hub, const StoredList& stored) {
    store(stored);
    if (hub)
      std::ofstream(dir_ / "data" / "pairing.json")
          << R"({"token":"zxbr_)" << std::string(40, 's') << R"(","join_url":")" << hub->url() << R"("})";
    zx::bridge::BridgeConfig config;
    config.data_dir = dir_ / "data";
    config.name = "test";
    config.version = "0.1.8";
    config.refresh_period = 1s;
    config.adb_server = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 1);
    config.manage_adb_server = false;
    config.timings.media_index_period = 300ms;
    config.timings.hub_link_stop_wait = 1s;
    const auto began = std::chrono::steady_clock::now();
    auto started = wait(zx::bridge::start_bridge_service(std::move(config)));
    if (!started) return "the start did not end within 10 s";
    if (!*started) return "the start failed: " + started->error();
    handle_ = **started;
    std::printf("bridge start: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return std::nullopt;
  }

  // Replaced whole, as the program itself writes it.
  void store(const StoredList& stored) {
    json::array list;
    for (const auto& [key, path] : stored)
      list.push_back(json::object{{"key", key}, {"name", path.filename().string()}, {"path", path.string()}});
    const fs::path file = dir_ / "data" / "media-folders.json";
    std::ofstream(fs::path(file) += ".tmp") << json::serialize(list);
    fs::rename(fs::path(file) += ".tmp", file);
  }

  fs::path dir_;
  std::optional<zx::test::StallingShare> share_;  // every call into it stalls
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<zx::bridge::BridgeHandle> handle_;
};

double since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The whole answer to a GET of `path` on 127.0.0.1:`port`, as a page's picture asks for
// it; nothing when it has not ended within `limit` (the server closes after each answer).
std::optional<std::string> fetch(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  bool ended = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // Bounded by the deadline: each round waits for it at most.
      for (int round = 0; round < 100000 && !ended; ++round) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ended = true;
        else answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (!ended) return std::nullopt;
  return answer;
}

std::uint16_t port_of(const std::string& url) {
  // http://127.0.0.1:PORT/m/TOKEN
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

std::vector<std::string> keys_of(const json::value& list) {
  std::vector<std::string> keys;
  for (const auto& folder : list.as_object().at("folders").as_array())
    keys.emplace_back(folder.as_object().at("key").as_string());
  return keys;
}

}  // namespace

TEST_F(MediaStall, TheBridgeStartsAndThePageChangesTheListWhileAStoredShareStalls) {
  HubPeer hub;
  hub.set_auto_welcome(json::object{});
  ASSERT_TRUE(share_->say("stall"));
  const auto began = std::chrono::steady_clock::now();
  const auto failed = start(hub);
  ASSERT_FALSE(failed) << *failed;
  hub.wait_connections(1, 101, std::chrono::duration_cast<HubPeer::Duration>(kBound));
  std::printf("hub link connected %.2f s after the start began\n", since(began));

  // The local folder is listed although the stalled one, before it in the list, is not.
  auto local = hub.wait_messages(1, FrameFilter{.type = "media_index"}, std::chrono::duration_cast<HubPeer::Duration>(kBound));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].as_object().at("key").as_string(), "local-share-1");

  auto service = handle_->service;
  service->media_library->limits.check = 300ms;
  service->media_library->limits.examine = 1s;
  const auto adding = std::chrono::steady_clock::now();
  auto added = wait(zx::bridge::add_media_folder_and_list(service, dir_ / "more"));
  ASSERT_TRUE(added) << "adding a folder did not answer within 10 s";
  ASSERT_TRUE(*added) << added->error();
  std::printf("add while a share stalls: %.2f s\n", since(adding));
  // A folder on the stalled server itself cannot be looked at: the add says so.
  auto far = wait(zx::bridge::add_media_folder_and_list(service, dir_ / "nas" / "photos" / "."));
  ASSERT_TRUE(far) << "adding a folder of the stalled server did not answer within 10 s";
  ASSERT_FALSE(*far);
  EXPECT_TRUE(far->error().starts_with("Không mở được thư mục: ")) << far->error();

  const auto removing = std::chrono::steady_clock::now();
  auto removed = wait(zx::app::bridge_media_remove(service, "stalled-share-1"));
  ASSERT_TRUE(removed) << "removing the stalled folder did not answer within 10 s";
  ASSERT_TRUE(*removed) << removed->error();
  std::printf("remove of the stalled share: %.2f s\n", since(removing));
  const auto left = keys_of(**removed);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "local-share-1");
  auto unshared = hub.wait_messages(1, FrameFilter{.type = "media_unshare"}, std::chrono::duration_cast<HubPeer::Duration>(kBound));
  ASSERT_EQ(unshared.size(), 1u);
  EXPECT_EQ(unshared[0].as_object().at("key").as_string(), "stalled-share-1");
  const auto stored = zx::bridge::read_share_list(*zx::read_file(dir_ / "data" / "media-folders.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
}

// The index pass looks at the folders on their lanes while a removal waits for no one.
TEST_F(MediaStall, AShareThatStallsAfterTheStartIsRemovedAtOnce) {
  HubPeer hub;
  hub.set_auto_welcome(json::object{});
  const auto failed = start(hub);
  ASSERT_FALSE(failed) << *failed;
  hub.wait_messages(2, FrameFilter{.type = "media_index"}, std::chrono::duration_cast<HubPeer::Duration>(kBound));
  ASSERT_TRUE(share_->say("stall"));
  // Passes come every 300 ms: by now one is looking at the stalled share.
  std::this_thread::sleep_for(1500ms);
  const auto removing = std::chrono::steady_clock::now();
  auto removed = wait(zx::app::bridge_media_remove(handle_->service, "stalled-share-1"));
  ASSERT_TRUE(removed) << "removing the stalled folder did not answer within 10 s";
  ASSERT_TRUE(*removed) << removed->error();
  std::printf("remove of a share that stalled after the start: %.2f s\n", since(removing));
  EXPECT_EQ(keys_of(**removed), std::vector<std::string>{"local-share-1"});
}

// Eight stored folders of one stalled server listed before a local folder: the stalled
// folders' checks take every thread that work on a server may hold, and a local folder
// must still be known local (its file served at once) without waiting for one. Whether
// the local folder is there at the start, comes with a hub pass that reads the file
// again, or is added by the page.
enum class LocalComes { at_start, with_a_hub_pass, added };

struct LocalBehindStalledCase {
  const char* name;
  LocalComes comes;
};

void PrintTo(const LocalBehindStalledCase& c, std::ostream* out) { *out << c.name; }

class LocalBehindStalled : public MediaStall, public ::testing::WithParamInterface<LocalBehindStalledCase> {
 protected:
  static constexpr int kStalledShares = 8;

  void SetUp() override {
    MediaStall::SetUp();
    if (IsSkipped()) return;
    for (int i = 0; i < kStalledShares; ++i) {
      const fs::path folder = dir_ / "nas-source" / ("s" + std::to_string(i));
      fs::create_directories(folder);
      std::ofstream(folder / "far.jpg") << "far " << i;
      stalled_.emplace_back("stalled-share-" + std::to_string(i), dir_ / "nas" / ("s" + std::to_string(i)));
    }
  }

  StoredList stalled_;
};

TEST_P(LocalBehindStalled, TheLocalFolderAnswersAtOnce) {
  const LocalComes comes = GetParam().comes;
  const fs::path local = dir_ / "local";
  std::optional<HubPeer> hub;
  if (comes == LocalComes::with_a_hub_pass) {
    hub.emplace();
    hub->set_auto_welcome(json::object{});
  }
  ASSERT_TRUE(share_->say("stall"));
  StoredList stored = stalled_;
  if (comes == LocalComes::at_start) stored.emplace_back("local-share-1", local);
  const auto began = std::chrono::steady_clock::now();
  const auto failed = start(hub ? &*hub : nullptr, stored);
  ASSERT_FALSE(failed) << *failed;
  auto service = handle_->service;
  ASSERT_TRUE(service->media_url);
  // Passes come every 300 ms, each waiting for the folders' checks this long.
  service->media_library->limits.check = 300ms;
  // By now the start's checks of the stalled folders are waiting on their server.
  std::this_thread::sleep_for(1s);

  std::string key = "local-share-1";
  switch (comes) {
    case LocalComes::at_start:
      std::this_thread::sleep_until(began + 5s);
      break;
    case LocalComes::with_a_hub_pass: {
      hub->wait_connections(1, 101, std::chrono::duration_cast<HubPeer::Duration>(kBound));
      stored.emplace_back(key, local);
      store(stored);
      // Only a hub pass reads the file again.
      const auto seen_by = std::chrono::steady_clock::now() + kBound;
      auto listed = [&] {
        const auto shares = zx::bridge::snapshot_shares(*service->media_library);
        return std::ranges::find(shares, key, &zx::bridge::Share::key) != shares.end();
      };
      while (!listed() && std::chrono::steady_clock::now() < seen_by) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(listed()) << "no hub pass read the stored list within 10 s";
      std::this_thread::sleep_for(5s);
      break;
    }
    case LocalComes::added: {
      auto added = wait(zx::bridge::add_media_folder_and_list(service, local));
      ASSERT_TRUE(added) << "adding a local folder did not answer within 10 s";
      ASSERT_TRUE(*added) << added->error();
      const auto found = std::ranges::find(**added, local.string(), &zx::bridge::MediaFolderInfo::path);
      ASSERT_NE(found, (*added)->end());
      key = found->key;
      break;
    }
  }

  const auto answer = fetch(port_of(*service->media_url), path_of(*service->media_url) + "/" + key + "/here.jpg", 2s);
  ASSERT_TRUE(answer) << "the local folder's file did not answer within 2 s";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << answer->substr(0, answer->find("\r\n"));
  EXPECT_TRUE(answer->ends_with("\r\n\r\nhere"));
}

INSTANTIATE_TEST_SUITE_P(, LocalBehindStalled,
                         ::testing::Values(LocalBehindStalledCase{"AtTheStart", LocalComes::at_start},
                                           LocalBehindStalledCase{"AfterAHubPass", LocalComes::with_a_hub_pass},
                                           LocalBehindStalledCase{"WhenAdded", LocalComes::added}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder chosen through a link that leads into the stalled server (a "NAS" link in the
// home folder) is no local folder by its link's name: it is looked at where a server may
// hold it, so adds of it answer with their time-out while the stalled folders hold the
// threads that work on a server may take, and a local folder's file that must come from
// the disk still answers at once afterwards.
TEST_F(LocalBehindStalled, AFolderAddedThroughALinkIntoTheStalledServerHoldsUpNoLocalFolder) {
  ASSERT_TRUE(share_->say("stall"));
  StoredList stored = stalled_;
  stored.emplace_back("local-share-1", dir_ / "local");
  const auto failed = start(nullptr, stored);
  ASSERT_FALSE(failed) << *failed;
  auto service = handle_->service;
  ASSERT_TRUE(service->media_url);
  service->media_library->limits.examine = 1s;
  // By now the start's checks of the stalled folders are waiting on their server.
  std::this_thread::sleep_for(1s);

  fs::create_directory_symlink(dir_ / "nas" / "s0", dir_ / "NAS");
  for (int i = 0; i < 2; ++i) {
    auto added = wait(zx::bridge::add_media_folder_and_list(service, dir_ / "NAS"));
    ASSERT_TRUE(added) << "adding the linked folder did not answer within 10 s";
    ASSERT_FALSE(*added);
    EXPECT_TRUE(added->error().starts_with("Không mở được thư mục: ")) << added->error();
  }

  // From the disk: the body is read on a thread of the media pool. Large enough that
  // the file system keeps it in blocks of its own, not inside the inode.
  const fs::path here = dir_ / "local" / "big.jpg";
  const std::string big(200000, 'b');
  std::ofstream(here) << big;
  const int fd = ::open(here.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  const auto answer =
      fetch(port_of(*service->media_url), path_of(*service->media_url) + "/local-share-1/big.jpg", 2s);
  ASSERT_TRUE(answer) << "the local folder's file did not answer within 2 s";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << answer->substr(0, answer->find("\r\n"));
  EXPECT_TRUE(answer->ends_with("\r\n\r\n" + big));
}
