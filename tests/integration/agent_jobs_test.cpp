// Device jobs and file pushes against the real adb server and fake phones.
#include "bridge/src/agent/jobs.hpp"
#include "bridge/src/agent/push.hpp"
#include "common/text.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"
#include "tests/support/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using zx::bridge::push_file_to_phone;
using zx::bridge::push_local_file_to_phone;
using zx::bridge::run_device_job;
using zx::test::FakePhones;
using zx::test::Phone;
using zx::test::PhoneSpec;

namespace {

using JobResult = std::expected<std::string, std::string>;
using PushResult = zx::bridge::PushResult;



using zx::test::sha256_hex;

// Readable forms for assertions.
std::string shown(const JobResult& r) { return r ? "output: " + *r : "error: " + r.error(); }
std::string shown(const PushResult& r) { return r ? "done" : "error: " + r.error(); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class AgentJobs : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    if (IsSkipped()) return;
    zx::device::AdbClient client;
    client.server = zx::test::adb_endpoint_from_env();
    registry_ = zx::device::create_device_registry(client);
    phone_ = add({});
  }

  JobResult job(std::string serial, std::string command, std::chrono::nanoseconds limit) {
    return zx::test::run(run_device_job(registry_, std::move(serial), std::move(command), limit));
  }

  // Whether the phone saw `event` ("open" or "close") of `service`.
  bool logged(const std::string& event, const std::string& service) {
    for (const auto& e : phones_->log(phone_.serial)) {
      if (e.event == event && e.service == service) return true;
    }
    return false;
  }

  const boost::json::object* phone_file(const std::string& path) {
    files_ = phones_->files(phone_.serial);
    for (const auto& f : files_) {
      if (f.as_object().at("path").as_string() == path) return &f.as_object();
    }
    return nullptr;
  }

  std::shared_ptr<zx::device::DeviceRegistry> registry_;
  Phone phone_;
  boost::json::array files_;
};

TEST_F(AgentJobs, OutputComesBackAsText) {
  struct Case {
    std::string command;
    JobResult expected;
  };
  const std::string bound = zx::test::fake_pattern(8388608);
  const Case cases[] = {
      {"echo 'a  b'", "a  b\n"},
      {"true", ""},
      // A failing command is still a job that printed something.
      {"ls /nope", "/system/bin/sh: ls: not found\n"},
      {"zx-pattern 8388608", zx::utf8_lossy(bound)},
      {"zx-pattern 8388609", std::unexpected("ADB output exceeded configured bound")},
  };
  ASSERT_NE(zx::utf8_lossy(bound).find("\xEF\xBF\xBD"), std::string::npos);
  for (const auto& c : cases) {
    const auto result = job(phone_.serial, c.command, 60s);
    EXPECT_TRUE(result == c.expected) << c.command << ": "
                                      << (result ? "output of " + std::to_string(result->size()) + " bytes"
                                                 : result.error());
  }
}

TEST_F(AgentJobs, FailuresKeepTheirTexts) {
  struct Case {
    std::string serial, command, expected;
    bool prefix_only = false;
  };
  const Case cases[] = {
      {" \t ", "true", "device id must not be empty"},
      {"127.0.0.99:1", "true", "ADB request rejected: ", true},
      {"bad\nserial", "true", "invalid ADB service request"},
      {phone_.serial, std::string("echo a\0b", 8), "invalid ADB service request"},
  };
  for (const auto& c : cases) {
    const auto result = job(c.serial, c.command, 10s);
    ASSERT_FALSE(result.has_value()) << c.serial << ": " << *result;
    if (c.prefix_only) {
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
      EXPECT_GT(result.error().size(), c.expected.size()) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.serial;
    }
  }
}

TEST_F(AgentJobs, TimeOutClosesTheShellAndFreesThePhone) {
  // A fraction of a second is dropped from the text.
  EXPECT_EQ(shown(job(phone_.serial, "sleep 30", 1500ms)), "error: Lệnh chạy quá 1 giây chưa xong.");

  // Were the permit still held, this would wait behind the 30 s sleep and run out.
  EXPECT_EQ(shown(job(phone_.serial, "echo after", 10s)), "output: after\n");

  // The abandoned shell's connection is gone long before its sleep could have ended.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = logged("close", "shell:sleep 30");
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
}

// adb ends the shell stream of a phone that goes away as if the command had finished; the
// job must not pass that off as a command that printed nothing.
TEST_F(AgentJobs, PhoneVanishingMidCommandIsNotASuccess) {
  for (const bool vanish : {true, false}) {
    const Phone phone = add({});
    std::thread pull([&] {
      std::this_thread::sleep_for(700ms);
      phones_->remove(phone.serial, vanish);
    });
    const auto result = job(phone.serial, "sleep 30", 20s);
    pull.join();
    EXPECT_EQ(shown(result), "error: Máy không còn cắm vào máy tính này.") << "vanish " << vanish;
  }
}

// The check that the phone is still there needs a listing; when the adb server cannot
// give one (restarting, busy), the command that ran keeps its output.
TEST(AgentJobsListing, AListingThatFailsLeavesTheCommandsOutput) {
  // Every connection: the transport and the shell are accepted and the shell prints;
  // the listing gets its OKAY and then nothing more, so it runs out of time.
  zx::test::ScriptPeer adb({zx::test::ScriptStep::expect_request(), zx::test::ScriptStep::reply("OKAY"),
                            zx::test::ScriptStep::expect_request(), zx::test::ScriptStep::reply("OKAYout\n"),
                            zx::test::ScriptStep::close()});
  zx::device::AdbClient client;
  client.server = adb.endpoint();
  // Long enough for the transport and the shell on a loaded machine; the listing, left
  // without an answer, still runs out well inside the job's 20 s.
  client.timeout = 5s;
  auto registry = zx::device::create_device_registry(client);
  const auto result = zx::test::run(run_device_job(registry, "R58M", "echo out", 20s));
  EXPECT_EQ(shown(result), "output: out\n");
  bool listing_asked = false;
  for (std::size_t i = 0; i < adb.connections(); ++i) listing_asked |= adb.received(i).find("host:devices") != std::string::npos;
  EXPECT_TRUE(listing_asked);
}

// An adb server that takes the listing and then says nothing, under the client's own
// long limit: the listing gives up after its short limit, long before the job's limit
// could replace the output with the time-out text.
TEST(AgentJobsListing, AListingThatNeverAnswersLeavesTheCommandsOutput) {
  zx::test::ScriptPeer adb({zx::test::ScriptStep::expect_request(), zx::test::ScriptStep::reply("OKAY"),
                            zx::test::ScriptStep::expect_request(), zx::test::ScriptStep::reply("OKAYout\n"),
                            zx::test::ScriptStep::close()});
  zx::device::AdbClient client;
  client.server = adb.endpoint();
  ASSERT_GE(client.timeout, 60s);  // the client's limit plays no part
  auto registry = zx::device::create_device_registry(client);
  const auto result = zx::test::run(run_device_job(registry, "R58M", "echo out", 10s, 300ms), 30s);
  EXPECT_EQ(shown(result), "output: out\n");
  std::size_t listing = adb.connections();
  for (std::size_t i = 0; i < adb.connections(); ++i)
    if (adb.received(i).find("host:devices") != std::string::npos) listing = i;
  ASSERT_LT(listing, adb.connections());
  // The listing that ran out was given up: its connection is closed.
  EXPECT_TRUE(adb.wait_closed(listing));
}

TEST_F(AgentJobs, QueueWaitCountsInTheLimit) {
  auto both = [&]() -> asio::awaitable<std::pair<JobResult, JobResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = asio::co_spawn(ex, run_device_job(registry_, phone_.serial, "sleep 4", 30s), asio::deferred);
    // The second asks only once the first holds the phone and runs.
    auto second = [&]() -> asio::awaitable<JobResult> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 200 && !logged("open", "shell:sleep 4"); ++i) {
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return co_await run_device_job(registry_, phone_.serial, "echo queued", 1s);
    };
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(std::move(first), asio::co_spawn(ex, second(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    co_return std::pair{std::move(r1), std::move(r2)};
  };
  const auto [first, second] = zx::test::run(both());
  EXPECT_EQ(shown(first), "output: ");
  EXPECT_EQ(shown(second), "error: Lệnh chạy quá 1 giây chưa xong.");
  EXPECT_TRUE(logged("open", "shell:sleep 4"));
  EXPECT_FALSE(logged("open", "shell:echo queued"));
}

TEST_F(AgentJobs, PushedBytesLandOnThePhone) {
  struct Case {
    std::string path;
    std::uint32_t mode;
    std::size_t size;
  };
  const Case cases[] = {
      {"/sdcard/Download/zx-a.bin", 33200, 300001},
      {"/data/local/tmp/zorvadex-install-7.apk", 33188, 65536},
      {"/sdcard/DCIM/empty.jpg", 33200, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = zx::test::fake_pattern(c.size);
    const auto before = unix_now();
    const auto pushed = zx::test::run(push_file_to_phone(registry_, phone_.serial, c.path, c.mode, bytes));
    ASSERT_TRUE(pushed.has_value()) << c.path << ": " << pushed.error();
    const auto* file = phone_file(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->at("mode").to_number<std::uint32_t>(), c.mode) << c.path;
    EXPECT_EQ(file->at("size").to_number<std::size_t>(), c.size) << c.path;
    EXPECT_EQ(file->at("sha256").as_string(), sha256_hex(bytes)) << c.path;
    // Stamped with the time of the push: not before it began, and not after the phone
    // got the record that carries it (as the phone's clock says).
    const auto mtime = file->at("mtime").to_number<std::uint64_t>();
    const auto received = file->at("received").to_number<std::uint64_t>();
    EXPECT_TRUE(mtime >= before && mtime <= received) << mtime << " received " << received;
  }
}

TEST_F(AgentJobs, PhoneRefusalIsReported) {
  struct Case {
    std::string message, expected;
  };
  const Case cases[] = {
      {"Read-only file system", "Máy từ chối ghi tệp: Read-only file system"},
      // Only the first 4096 bytes are read, then trimmed.
      {"  " + std::string(4094, 'x') + "tail", "Máy từ chối ghi tệp: " + std::string(4094, 'x')},
  };
  for (const auto& c : cases) {
    phones_->set(phone_.serial, {{"push_fail", c.message}});
    const auto pushed =
        zx::test::run(push_file_to_phone(registry_, phone_.serial, "/sdcard/Download/refused.txt", 33200, "hello"));
    EXPECT_EQ(shown(pushed), "error: " + c.expected);
  }
  EXPECT_EQ(phone_file("/sdcard/Download/refused.txt"), nullptr);
}

TEST_F(AgentJobs, RefusedPathOpensNoStream) {
  phones_->clear_log();
  const std::string refused = "Đường dẫn trên máy không hợp lệ";
  for (const std::string path : {"/sdcard/dcim/a.jpg", "/sdcard/Download/../a", "/sdcard/Download/a\tb"}) {
    EXPECT_EQ(shown(zx::test::run(push_file_to_phone(registry_, phone_.serial, path, 33200, "x"))), "error: " + refused)
        << path;
  }
  EXPECT_FALSE(logged("open", "sync:"));
}

TEST_F(AgentJobs, LocalFilePushes) {
  const auto folder = std::filesystem::temp_directory_path() / ("zx-agent-push-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto local = folder / "clip.mp4";
  const std::string bytes = zx::test::fake_pattern(1048576 + 4321);
  std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const auto pushed =
      zx::test::run(push_local_file_to_phone(registry_, phone_.serial, local, "/sdcard/Movies/clip.mp4", 33200));
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  const auto* file = phone_file("/sdcard/Movies/clip.mp4");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->at("size").to_number<std::size_t>(), bytes.size());
  EXPECT_EQ(file->at("sha256").as_string(), sha256_hex(bytes));

  struct Case {
    std::filesystem::path local;
    std::string serial, expected;
  };
  const Case failures[] = {
      {folder / "missing.mp4", phone_.serial,
       "Không mở được tệp trên máy tính: No such file or directory (os error 2)"},
      {local, "127.0.0.99:1", "Không mở được kênh chép tệp: ADB media request rejected"},
      {local, "bad serial", "Không mở được kênh chép tệp: Invalid ADB media argument"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(
        shown(zx::test::run(push_local_file_to_phone(registry_, c.serial, c.local, "/sdcard/Movies/x.mp4", 33200))),
        "error: " + c.expected)
        << c.serial;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(AgentJobs, ALocalFileWhoseSizeMovesGetsNoDone) {
  // A pipe's metadata says 0 bytes while it gives more: the push sends them all in blocks
  // read ahead, then refuses to end the file on the phone.
  const auto folder = std::filesystem::temp_directory_path() / ("zx-agent-fifo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto fifo = folder / "growing.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = zx::test::fake_pattern(700001);
  std::thread writer([&] {
    // A push that stops reading gives this thread EPIPE, not a signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {  // until the push opens it, at most 10 s
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(20ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    for (std::size_t written = 0; written < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto pushed =
      zx::test::run(push_local_file_to_phone(registry_, phone_.serial, fifo, "/sdcard/Movies/growing.bin", 33200));
  writer.join();
  EXPECT_EQ(shown(pushed), "error: Tệp đổi kích thước trong lúc chép (700001 ≠ 0)");
  EXPECT_EQ(phone_file("/sdcard/Movies/growing.bin"), nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
