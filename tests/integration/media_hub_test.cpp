// The media library seen from the hub: media_read and media_push answered on a running
// bridge with fake phones, and the media index publisher against the real hub peer.
#include "bridge/src/dispatch.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/library/access.hpp"
#include "bridge/src/library/hub_media.hpp"
#include "bridge/src/library/library.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/hub_peer.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"
#include "tests/support/stalling_share.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using zx::bridge::HubRequest;
using zx::bridge::HubSender;
using zx::test::FrameFilter;
using zx::test::HubPeer;
using zx::test::PhoneSpec;

namespace {

// Runs one hub request the way the bridge answers it and returns the reply as serialized JSON
// text, so the expected strings must match key order as well as values. A request with id "r" is
// handed to run_hub_request_task, and only the first message that task puts on the queue is taken
// as the reply.
asio::awaitable<std::string> ask(std::shared_ptr<zx::bridge::BridgeService> service, std::string method,
                                 std::string params) {
  auto queue = zx::bridge::make_hub_queue(co_await asio::this_coro::executor);
  HubRequest request{"r", std::move(method), json::parse(params)};
  HubSender sender(queue);
  auto task = zx::spawn_task(co_await asio::this_coro::executor,
                             zx::bridge::run_hub_request_task(std::move(request), std::move(service), sender));
  // as_tuple turns a failed or closed channel into an error code instead of an exception; that
  // case becomes "(no reply)", so a test sees a plain mismatch rather than an abort.
  auto [ec, reply] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
  // The task is joined before returning, so it has finished with the service before the next case
  // is sent.
  co_await task.join();
  co_return ec ? "(no reply)" : json::serialize(reply);
}

// Standard base64 with padding, used to build the expected "data" fields. The buffer is sized as 4
// per started group of 3 bytes: 10 bytes give 4 * 4 = 16 characters and "234" gives 4. The resize
// keeps only the count EVP_EncodeBlock returns, which is 0 for empty input.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

using zx::test::sha256_hex;

// Creates any missing parent folders first, so tests can write deep paths in one call; an existing
// file is overwritten.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The random suffix keeps runs from sharing or clearing each other's folders under the system temp
// directory.
fs::path fresh_dir(std::string_view what) {
  auto dir = fs::temp_directory_path() / ("zx-" + std::string(what) + "-" + zx::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

// The periods and hub back-off times are short so device refreshes and reconnections happen within
// the tests' waits. The adb server comes from the environment and is never started or stopped by
// the bridge.
zx::bridge::BridgeConfig config_for(const fs::path& dir) {
  zx::bridge::BridgeConfig config;
  config.data_dir = dir / "data";
  config.name = "test";
  config.version = "0.1.8";
  config.refresh_period = 100ms;
  config.adb_server = zx::test::adb_endpoint_from_env();
  config.manage_adb_server = false;
  config.timings.hub_backoff_first = 50ms;
  config.timings.hub_backoff_max = 200ms;
  config.timings.hub_writer_wait = 300ms;
  config.timings.hub_link_stop_wait = 1s;
  return config;
}

// The handle is what shutdown_bridge_service takes at the end of each test; the share supplies the
// key sent with every media request.
struct Sharing {
  std::shared_ptr<zx::bridge::BridgeHandle> handle;
  zx::bridge::Share share;
};

// The bridge started in `dir`, with dir/share shared; nothing (the test has failed) when
// either fails.
asio::awaitable<std::optional<Sharing>> start_sharing(const fs::path& dir) {
  // Each test gives its own fresh dir, so the bridge's data folder and the shared folder dir/share
  // never carry state between tests.
  auto started = co_await zx::bridge::start_bridge_service(config_for(dir));
  EXPECT_TRUE(started.has_value());
  if (!started) co_return std::nullopt;
  auto share = zx::bridge::add_media_folder(*(*started)->service->media_library, dir / "share");
  EXPECT_TRUE(share.has_value());
  if (!share) co_return std::nullopt;
  co_return Sharing{*started, std::move(*share)};
}

}  // namespace

using MediaHubRequests = zx::test::PhoneTest;

TEST_F(MediaHubRequests, ReadAndPushSharedFilesOnly) {
  PhoneSpec spec;
  spec.serialno = "ZXMEDIA1";
  const auto phone = add(spec);
  const fs::path dir = fresh_dir("media-hub");
  std::string data(600000, '\0');
  // Fills the bytes with a pattern that does not repeat every 256 bytes, so a read at the wrong
  // offset shows up. For example, byte 1 is 7 and byte 251 is 1758 mod 256 = 222.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  write(dir / "share" / "clip.mp4", data);
  write(dir / "share" / "ten.jpg", "0123456789");
  write(dir / "outside" / "secret.jpg", "secret");
  // The link sits inside the share but points to dir/outside, so the link cases check where a file
  // really lives, not only the path asked for.
  fs::create_symlink(dir / "outside" / "secret.jpg", dir / "share" / "out.jpg");

  zx::test::run([&]() -> asio::awaitable<void> {
    auto sharing = co_await start_sharing(dir);
    if (!sharing) co_return;
    auto service = sharing->handle->service;
    const auto* share = &sharing->share;
    // Waits up to 500 × 20 ms = 10 s for the fake phone to come online; the push cases fail if it
    // never does.
    for (int i = 0; i < 500 && !zx::bridge::find_online_device_transport(*service, "ZXMEDIA1"); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    const std::string key = share->key;
    // Builds the expected success reply in the exact key order the bridge serializes: id, ok, then
    // result with data before size.
    auto result = [](std::string data_b64, std::size_t size) {
      return R"({"id":"r","ok":true,"result":{"data":")" + data_b64 + R"(","size":)" + std::to_string(size) + "}}";
    };
    auto error = [](std::string text) { return json::serialize(zx::bridge::build_error_message("r", text)); };
    const std::string k = R"("key":")" + key + R"(")";
    struct Case {
      const char* name;
      std::string method;
      std::string params;
      std::string reply;
    };
    // The expected replies show the rules: the type check comes before the existence check
    // ("a.txt" does not exist yet gets the not-media error), and a fractional length is read as no
    // length, so the whole file comes back. A read is capped at 524288 bytes, so from offset 1 of
    // the 600000-byte file it returns bytes 1 to 524288, with size still the full length.
    const std::vector<Case> cases = {
        {"a piece", "media_read", "{" + k + R"(,"rel":"ten.jpg","offset":2,"length":3})", result(base64("234"), 10)},
        {"defaults read from the start", "media_read", "{" + k + R"(,"rel":"ten.jpg"})", result(base64("0123456789"), 10)},
        {"negative and fractional offsets count as 0", "media_read", "{" + k + R"(,"rel":"ten.jpg","offset":-5,"length":2.5})",
         result(base64("0123456789"), 10)},
        {"offset at the end", "media_read", "{" + k + R"(,"rel":"ten.jpg","offset":10})", result("", 10)},
        {"length 0", "media_read", "{" + k + R"(,"rel":"ten.jpg","length":0})", result("", 10)},
        {"at most 512 KiB", "media_read", "{" + k + R"(,"rel":"clip.mp4","offset":1,"length":10000000})",
         result(base64(std::string_view(data).substr(1, 524288)), data.size())},
        {"a link out of the folder", "media_read", "{" + k + R"(,"rel":"out.jpg"})", error("Tệp nằm ngoài thư mục đã chia sẻ")},
        {"not media", "media_read", "{" + k + R"(,"rel":"a.txt"})", error("Chỉ đọc được ảnh / video")},
        {"traversal", "media_read", "{" + k + R"(,"rel":"../outside/secret.jpg"})", error("Đường dẫn tệp không hợp lệ")},
        {"missing", "media_read", "{" + k + R"(,"rel":"nope.jpg"})", error("Tệp không còn trên máy tính")},
        {"unknown key", "media_read", R"({"key":"abcdefgh","rel":"ten.jpg"})", error("Thư mục đã bị gỡ khỏi Zorvadex Desktop")},
        {"push to a phone folder", "media_push", "{" + k + R"(,"rel":"clip.mp4","serial":"ZXMEDIA1","path":"/sdcard/DCIM/clip.mp4"})",
         R"({"id":"r","ok":true,"result":{"size":)" + std::to_string(data.size()) + "}}"},
        {"push elsewhere", "media_push", "{" + k + R"(,"rel":"ten.jpg","serial":"ZXMEDIA1","path":"/system/x.jpg"})",
         error("Đường dẫn trên máy không hợp lệ")},
        {"push to a missing phone", "media_push", "{" + k + R"(,"rel":"ten.jpg","serial":"nope","path":"/sdcard/DCIM/x.jpg"})",
         error("Máy không còn cắm vào máy tính này.")},
        {"push through a link out", "media_push", "{" + k + R"(,"rel":"out.jpg","serial":"ZXMEDIA1","path":"/sdcard/DCIM/x.jpg"})",
         error("Tệp nằm ngoài thư mục đã chia sẻ")},
    };
    // The cases run one after another on the same service, and the push to /sdcard/DCIM/clip.mp4
    // is the one checked on the phone after the run.
    for (const auto& c : cases) {
      // Copies are made because ask takes its strings by value and c is const.
      std::string method = c.method, params = c.params;
      EXPECT_EQ(co_await ask(service, std::move(method), std::move(params)), c.reply) << c.name;
    }
    // The bridge is shut down before the phone's files are read below, so the push has fully
    // ended.
    co_await zx::bridge::shutdown_bridge_service(sharing->handle);
  }());

  bool pushed = false;
  // The fake phone records each file it received with its path, mode and content hash.
  for (const auto& f : phones_->files(phone.serial)) {
    const auto& o = f.as_object();
    if (o.at("path").as_string() != "/sdcard/DCIM/clip.mp4") continue;
    pushed = true;
    // The mode the fake phone recorded for the pushed file must equal this fixed value.
    EXPECT_EQ(o.at("mode").to_number<int>(), 33200);
    // A matching hash shows all 600000 bytes arrived in order, not just the right size.
    EXPECT_EQ(o.at("sha256").as_string(), sha256_hex(data));
  }
  EXPECT_TRUE(pushed);
  fs::remove_all(dir);
}

// A share whose every thread is held, as by a server that stopped answering: the hub's
// requests on it are answered with an error once their limit passes, not left waiting;
// a local share's files are read and pushed on its local track while its remote work is
// held; and once the share is free again, requests are answered as before.
TEST_F(MediaHubRequests, AHeldShareIsAnsweredWithAnErrorAfterTheLimit) {
  PhoneSpec spec;
  spec.serialno = "ZXHELD1";
  const auto phone = add(spec);
  const fs::path dir = fresh_dir("media-held");
  write(dir / "share" / "ten.jpg", "0123456789");

  zx::test::run([&]() -> asio::awaitable<void> {
    auto sharing = co_await start_sharing(dir);
    if (!sharing) co_return;
    auto service = sharing->handle->service;
    for (int i = 0; i < 500 && !zx::bridge::find_online_device_transport(*service, "ZXHELD1"); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    const auto* share = &sharing->share;
    // The share lives under the local temp directory, so it is expected to be marked local, and so
    // to have a local track on its lane.
    EXPECT_TRUE(share->local);
    // The lane is the pool of threads the share's blocking file work runs on; holding all of a
    // track's threads blocks that track.
    const auto lane = zx::bridge::share_lane(*service->media_library, share->key);
    const auto ex = co_await asio::this_coro::executor;

    // Work that holds a thread of the lane until the gate opens (at most 20 s).
    std::promise<void> gate;
    // A shared_future is used so each holder can copy it and wait on the same gate.
    auto opened = gate.get_future().share();
    std::vector<std::future<void>> holders;
    // Takes every thread of the lane on the given track with a wait that ends when the gate opens
    // or after 20 s. The futures are kept so the test can later see each holder end.
    auto hold = [&](zx::LaneTrack track) {
      for (std::size_t i = 0; i < zx::bridge::kShareLaneThreads; ++i) {
        auto wait = [opened] { (void)opened.wait_for(20s); };
        holders.push_back(zx::spawn(ex, zx::run_blocking(lane, std::move(wait), track), asio::use_future));
      }
    };
    // Reads bytes 2 to 4 of ten.jpg with the given limit and returns either the serialized result
    // or the error text, so success and failure compare as strings.
    auto read = [&](std::chrono::nanoseconds limit) -> asio::awaitable<std::string> {
      auto answer = co_await zx::bridge::media_read(service, share->key, "ten.jpg", 2, 3, limit);
      co_return answer ? json::serialize(*answer) : answer.error();
    };
    const std::string piece = R"({"data":")" + base64("234") + R"(","size":10})";

    // Only the remote track is held at this point, so the read and push below are expected to go
    // through on the local track.
    hold(zx::LaneTrack::remote);
    EXPECT_EQ(co_await read(10s), piece) << "a local share's file waits for its remote work";
    auto push = zx::bridge::media_push(service, share->key, "ten.jpg", "ZXHELD1", "/sdcard/DCIM/ten.jpg", 10s);
    // run_with_timeout yields nothing if the push does not finish within 10 s; the inner result is
    // the push's own answer.
    auto pushed_local = co_await zx::run_with_timeout(std::move(push), 10s);
    EXPECT_TRUE(pushed_local) << "a local share's file is pushed only once its remote work ends";
    if (pushed_local)
      EXPECT_EQ(*pushed_local ? json::serialize(**pushed_local) : pushed_local->error(), R"({"size":10})");

    // Now the local track is held too, so every thread this share could use is busy and requests
    // must time out.
    hold(zx::LaneTrack::local);
    const auto held_at = std::chrono::steady_clock::now();
    const std::string timed_out = zx::platform::system_error_text(ETIMEDOUT);
    EXPECT_EQ(co_await read(300ms), "Không mở được tệp: " + timed_out);
    // The phone serial does not exist, yet the expected error is the file-open timeout, so opening
    // the file on the computer comes before the phone is looked up.
    auto pushed = co_await zx::bridge::media_push(service, share->key, "ten.jpg", "ZXNONE", "/sdcard/DCIM/x.jpg", 300ms);
    EXPECT_EQ(pushed ? json::serialize(*pushed) : pushed.error(), "Không mở được tệp trên máy tính: " + timed_out);
    // Once the held calls count as not answering, a request that waits is answered at
    // once, not at the end of its own limit: here a second after it began to wait.
    const auto held_for = std::chrono::steady_clock::now() - held_at;
    // The threshold is the time the holders have already been held plus 1 s. The held calls cross
    // it about a second after this line, and a waiting request is then answered without using its
    // 30 s limit.
    service->media_library->lanes->set_not_answering(std::chrono::duration_cast<std::chrono::nanoseconds>(held_for) + 1s);
    auto waiting = read(30s);
    // The 10 s guard only catches a request that waits out most of its own 30 s limit.
    auto answered = co_await zx::run_with_timeout(std::move(waiting), 10s);
    EXPECT_TRUE(answered) << "a request on a track that stopped answering waited for its own limit";
    if (answered) EXPECT_EQ(*answered, "Không mở được tệp: " + timed_out);
    // Restores the default threshold so the reads after the gate opens are judged as usual.
    service->media_library->lanes->set_not_answering(zx::bridge::kNotAnsweringLimit);

    gate.set_value();
    for (auto& holder : holders) {
      // Their ends come through this thread: wait without holding it.
      for (int i = 0; i < 1000 && holder.wait_for(0s) != std::future_status::ready; ++i) {
        asio::steady_timer pause(ex, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    // With the lane free again, the same read returns the same piece, so holding the lane did not
    // leave it broken.
    EXPECT_EQ(co_await read(10s), piece);
    co_await zx::bridge::shutdown_bridge_service(sharing->handle);
  }());
  // This is the push made while only the remote track was held; it must have reached the phone.
  const auto files = phones_->files(phone.serial);
  EXPECT_TRUE(std::ranges::any_of(files, [](const json::value& f) {
    return f.as_object().at("path").as_string() == "/sdcard/DCIM/ten.jpg";
  }));
  fs::remove_all(dir);
}

// A share whose server stops answering halfway through a large file: the push is
// answered with the failed read's text once a read has waited its limit, not when the
// push's own limit (which grows with the file) or the server lets it go; the phone never
// sees the end of the file.
TEST_F(MediaHubRequests, APushWhoseShareStallsHalfwayIsAnsweredWithTheReadsError) {
  // The stalling share is a FUSE file system, so without /dev/fuse the test cannot set it up and
  // is skipped.
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "needs /dev/fuse for the stalling file system";
  PhoneSpec spec;
  spec.serialno = "ZXSTALLPUSH1";
  const auto phone = add(spec);
  // canonical resolves any links in the temp path, so the folder the bridge shares is the real
  // mount point.
  const fs::path dir = fs::canonical(fresh_dir("media-stall-push"));
  // A 4 MiB file, with reads stalling from offset 2 MiB, so the push moves part of the data before
  // it hangs.
  constexpr std::size_t kSize = 4 * 1048576;
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  write(dir / "nas-source" / "big.mp4", data);
  fs::create_directories(dir / "share");
  // Reads of the first half flow; those that reach past it wait for the whole test.
  std::optional<zx::test::StallingShare> server;
  // The helper serves nas-source at dir/share and holds any read that reaches kSize / 2 or beyond,
  // with its log in stall.log.
  server.emplace("stall_fs.py", dir / "nas-source", dir / "share", dir / "stall.log",
                 "--stall-reads-from " + std::to_string(kSize / 2));
  // If mounting fails, the server is reset before the folder is removed, so nothing is still
  // mounted on it.
  if (!server->ready()) {
    const std::string why = server->why();
    server.reset();
    fs::remove_all(dir);
    GTEST_SKIP() << "the stalling file system could not be mounted: " << why;
  }

  // answer is set only when the push finishes within the 20 s guard; the assertion after the run
  // reports the case where it does not.
  std::optional<std::string> answer;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto sharing = co_await start_sharing(dir);
    if (!sharing) co_return;
    auto service = sharing->handle->service;
    for (int i = 0; i < 500 && !zx::bridge::find_online_device_transport(*service, "ZXSTALLPUSH1"); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Far shorter than the server's stall (60 s) and the push's own limit (46 s).
    auto push = zx::bridge::media_push(service, sharing->share.key, "big.mp4", "ZXSTALLPUSH1",
                                       "/sdcard/DCIM/big.mp4", 2s);
    auto pushed = co_await zx::run_with_timeout(std::move(push), 20s);
    // The outer optional is the guard's result and the inner one is the push's answer: its
    // serialized value or its error text.
    if (pushed) answer = *pushed ? json::serialize(**pushed) : (*pushed).error();
    // The read left waiting on the server ends now, and the lane with it.
    EXPECT_TRUE(server->say("release"));
    co_await zx::bridge::shutdown_bridge_service(sharing->handle);
  }());
  // Unmounts only after the bridge has shut down, so no file of the share is still open.
  server.reset();

  ASSERT_TRUE(answer) << "no answer within 20 s";
  // Only a read timing out gives this text; a push that waited for its own limit or for the server
  // would answer differently or too late.
  EXPECT_EQ(*answer, "Đọc tệp lỗi: " + zx::platform::system_error_text(ETIMEDOUT));
  const auto files = phones_->files(phone.serial);
  // The push stopped halfway, so the phone must not list the file at all.
  EXPECT_FALSE(std::ranges::any_of(files, [](const json::value& f) {
    return f.as_object().at("path").as_string() == "/sdcard/DCIM/big.mp4";
  }));
  fs::remove_all(dir);
}

// The bridge on its own io_context with a few threads, paired to the hub peer.
class MediaPublisher : public ::testing::Test {
 protected:
  // Three threads run io_ for the whole test; the work guard stops run() from returning while they
  // wait for work.
  void SetUp() override {
    if (!zx::test::FakePhones::available()) GTEST_SKIP() << "needs tests/fixtures/harness.py";
    dir_ = fresh_dir("media-pub");
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is released only after shutdown, so io_ stops on its own once no task is left. The
  // test polls up to 1000 × 10 ms = 10 s for that, and a task still pending is reported before io_
  // is forced to stop and the threads are joined.
  void TearDown() override {
    if (handle_) run(zx::bridge::shutdown_bridge_service(handle_));
    work_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(io_.stopped()) << "tasks still waiting after the shut-down";
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  // Runs a coroutine on io_ and blocks the calling test thread until it ends, up to 60 s. An
  // exception thrown by the coroutine comes back out of future.get().
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = zx::spawn(io_.get_executor(), std::move(task), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task overran");
    return future.get();
  }

  // The 300 ms index and check periods let the publisher tests see several passes within a few
  // seconds.
  void start(const std::string& url) {
    auto config = config_for(dir_);
    config.timings.media_index_period = 300ms;
    config.timings.media_check_period = 300ms;
    auto started = run(zx::bridge::start_bridge_service(std::move(config)));
    ASSERT_TRUE(started) << started.error();
    handle_ = *started;
    run(zx::bridge::start_hub_link(handle_, zx::bridge::Pairing{"token-123456", url}));
  }

  zx::bridge::BridgeService& service() { return *handle_->service; }

  fs::path dir_;
  asio::io_context io_;
  // The guard is declared after io_, so io_ already exists when the guard is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<zx::bridge::BridgeHandle> handle_;
};

// The names run from p10000 to p12499, all the same length, and the expected parts split 2500
// files into 1000, 1000 and 500.
TEST_F(MediaPublisher, ListingsInPartsOnlyWhenChangedAndUnshareOnce) {
  HubPeer hub;
  hub.set_auto_welcome(json::object{});
  for (int i = 0; i < 2500; ++i) write(dir_ / "big" / ("p" + std::to_string(10000 + i) + ".jpg"), "x");
  start(hub.url());
  auto added = run(zx::bridge::add_media_folder_and_list(handle_->service, dir_ / "big"));
  ASSERT_TRUE(added) << added.error();
  const std::string key = added->at(0).key;

  const FrameFilter index{.type = "media_index"};
  // Waits up to 20 s for the first three media_index frames; the checks that follow need them to
  // be in order.
  auto parts = hub.wait_messages(3, index, 20000ms);
  ASSERT_GE(parts.size(), 3u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = parts[i].as_object();
    EXPECT_EQ(o.at("key").as_string(), key);
    EXPECT_EQ(o.at("part").to_number<int>(), static_cast<int>(i));
    EXPECT_EQ(o.at("last").as_bool(), i == 2);
    sizes.push_back(o.at("files").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // The hub's acknowledgement gives the key a folder id, which the listing below must then show.
  hub.media_ack(key, "folder-7");

  // Several periods pass: an unchanged listing is not sent again.
  std::this_thread::sleep_for(1200ms);
  // seq marks the last frame seen so far, and the later filter then counts only frames after it.
  const auto seq = hub.frames().back().seq;
  EXPECT_EQ(hub.frames(index).size(), 3u);
  auto listed = zx::bridge::list_media_folders(*service().media_library);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].files, 2500u);
  EXPECT_EQ(listed[0].folder_id, "folder-7");

  // Removing one file changes the listing, so it is sent again in three parts, the last one with
  // 499 files.
  fs::remove(dir_ / "big" / "p10000.jpg");
  const FrameFilter later{.type = "media_index", .after = seq};
  auto again = hub.wait_messages(3, later, 20000ms);
  EXPECT_EQ(again[2].as_object().at("files").as_array().size(), 499u);

  ASSERT_TRUE(zx::bridge::remove_media_folder_and_list(service(), key));
  auto unshared = hub.wait_messages(1, {.type = "media_unshare"}, 20000ms);
  // The pause gives time for a second media_unshare to arrive if one were sent; the next wait
  // takes whatever has come and expects exactly one.
  std::this_thread::sleep_for(800ms);
  unshared = hub.wait_messages(1, {.type = "media_unshare"});
  ASSERT_EQ(unshared.size(), 1u);
  EXPECT_EQ(json::serialize(unshared[0]), R"({"type":"media_unshare","key":")" + key + R"("})");
}

TEST_F(MediaPublisher, KeysRemovedWhileTheHubIsAwayGoOutFirstOnTheNextConnection) {
  HubPeer hub;
  hub.set_auto_welcome(json::object{});
  write(dir_ / "a" / "x.jpg", "x");
  write(dir_ / "b" / "y.jpg", "y");
  // Nothing listens on port 1, so the keys below are added and removed while the hub is
  // unreachable.
  start("ws://127.0.0.1:1/bridge");  // no hub there yet
  auto a = run(zx::bridge::add_media_folder_and_list(handle_->service, dir_ / "a"));
  auto b = run(zx::bridge::add_media_folder_and_list(handle_->service, dir_ / "b"));
  ASSERT_TRUE(a && b);
  const std::string gone = a->at(0).key;
  // The removal happens while there is no connection, so the unshare for this key must be kept
  // until one opens.
  ASSERT_TRUE(zx::bridge::remove_media_folder_and_list(service(), gone));

  run(zx::bridge::start_hub_link(handle_, zx::bridge::Pairing{"token-123456", hub.url()}));
  auto index = hub.wait_messages(1, {.type = "media_index"}, 20000ms);
  auto unshare = hub.wait_messages(1, {.type = "media_unshare"});
  ASSERT_EQ(unshare.size(), 1u);
  EXPECT_EQ(unshare[0].as_object().at("key").as_string(), gone);
  const auto frames = hub.frames();
  std::int64_t unshare_seq = 0, index_seq = 0;
  // Finds the sequence number of the first media_unshare and the first media_index among the text
  // frames the hub received.
  for (const auto& f : frames) {
    if (f.kind != "text") continue;
    const json::value message = f.json();
    const auto* type = message.as_object().if_contains("type");
    if (!type) continue;
    if (*type == "media_unshare" && !unshare_seq) unshare_seq = f.seq;
    if (*type == "media_index" && !index_seq) index_seq = f.seq;
  }
  EXPECT_LT(unshare_seq, index_seq);
  // The queue is read under its own lock; once the unshare has been sent it must be empty, so it
  // is not sent again on a later connection.
  std::lock_guard lock(service().media_unshare_queue_lock);
  EXPECT_TRUE(service().media_unshare_queue.empty());
}

// Stalled shares hold every thread that work which may wait on a server may take: a
// local share's listing is still made and sent, on its lane's local track.
TEST_F(MediaPublisher, ALocalShareIsListedWhileStalledSharesHoldTheRemoteThreads) {
  HubPeer hub;
  hub.set_auto_welcome(json::object{});
  write(dir_ / "a" / "x.jpg", "x");
  // The hub is reached only after the holders take every remote thread, so the first listing pass
  // cannot run before the cap is full.
  start("ws://127.0.0.1:1/bridge");  // no hub yet: the first pass runs once the cap is held
  auto added = run(zx::bridge::add_media_folder_and_list(handle_->service, dir_ / "a"));
  ASSERT_TRUE(added) << added.error();
  // The skip comes after start so that TearDown still shuts the bridge down.
  if (!zx::bridge::is_local_file_system(dir_)) GTEST_SKIP() << dir_ << " is not on a local file system";
  // A 300 ms check limit keeps a listing that waits on a held remote thread from holding up the
  // test.
  service().media_library->limits.check = std::chrono::nanoseconds(300ms);

  // Work on other shares' lanes that holds a remote thread until the gate opens (at most 20 s).
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<std::size_t> holding = 0;
  std::vector<std::future<void>> holders;
  // Each new lane gives kShareLaneThreads holders, so this many lanes take every one of the
  // kRemoteMediaThreads remote threads.
  for (std::size_t i = 0; i < zx::bridge::kRemoteMediaThreads / zx::bridge::kShareLaneThreads; ++i) {
    const auto lane = zx::bridge::new_share_lane(*service().media_library);
    for (std::size_t j = 0; j < zx::bridge::kShareLaneThreads; ++j) {
      auto wait = [opened, &holding] {
        ++holding;
        (void)opened.wait_for(20s);
      };
      holders.push_back(zx::spawn(io_.get_executor(), zx::run_blocking(lane, std::move(wait)), asio::use_future));
    }
  }
  // Waits up to 500 × 10 ms = 5 s until every holder is running.
  for (int i = 0; i < 500 && holding < zx::bridge::kRemoteMediaThreads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding, zx::bridge::kRemoteMediaThreads);

  {
    // Opened however this block ends (the wait throws when nothing comes).
    struct OpenAtEnd {
      std::promise<void>& gate;
      ~OpenAtEnd() { gate.set_value(); }
    } open_at_end{gate};
    run(zx::bridge::start_hub_link(handle_, zx::bridge::Pairing{"token-123456", hub.url()}));
    auto index = hub.wait_messages(1, {.type = "media_index"}, 10000ms);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].as_object().at("files").as_array().size(), 1u);
  }
  // Each holder must end within 25 s, which covers its own 20 s wait.
  for (auto& holder : holders) EXPECT_EQ(holder.wait_for(25s), std::future_status::ready);
}

// Without a hub connection the shared folders are still checked every period: a shared
// folder renamed away and made anew at its path is served from the new one, not from the
// folder opened before.
TEST_F(MediaPublisher, ASharedFolderMadeAnewIsServedFromTheNewOneWithoutAHub) {
  write(dir_ / "pics" / "a.jpg", "old");
  start("ws://127.0.0.1:1/bridge");  // no hub
  auto added = run(zx::bridge::add_media_folder_and_list(handle_->service, dir_ / "pics"));
  ASSERT_TRUE(added) << added.error();
  const std::string key = added->at(0).key;
  auto read = [&]() -> std::string {
    auto answer = run(zx::bridge::media_read(handle_->service, key, "a.jpg", 0, 16));
    return answer ? std::string(answer->at("data").as_string()) : answer.error();
  };
  ASSERT_EQ(read(), base64("old"));

  // The old folder stays on disk under another name, so a handle still open on it would keep
  // returning "old".
  fs::rename(dir_ / "pics", dir_ / "pics-before");
  write(dir_ / "pics" / "a.jpg", "new");
  std::string now;
  // Polls for up to 100 × 100 ms = 10 s, which spans many 300 ms check periods.
  for (int i = 0; i < 100 && (now = read()) != base64("new"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(now, base64("new")) << "still served from the folder renamed away, 10 s later";
}
