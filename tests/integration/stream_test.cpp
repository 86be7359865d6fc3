// Screen streaming against the real adb server and the fake phone's scrcpy side: the
// jar push, the session start, the packets and their decoding by ffmpeg, the encoder's
// statuses, retries, idle stop, key-frame requests, display power and launch limit.

#include "bridge/src/service.hpp"
#include "bridge/src/stream/encoder.hpp"
#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/hub.hpp"
#include "common/guard.hpp"
#include "common/random.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/run.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zx::stream;
using Clock = std::chrono::steady_clock;

namespace {


// What one subscriber saw: every status and every media packet, in order.
struct Seen {
  std::vector<EncoderStatus> statuses;
  std::vector<SharedPacket> media;
  std::size_t frames_after_key() const {
    std::size_t n = 0;
    bool key = false;
    for (const auto& p : media) {
      if (const auto* f = std::get_if<FramePacket>(&*p)) {
        key = key || f->key;
        if (key) ++n;
      }
    }
    return n;
  }
  bool has_error() const {
    for (const auto& s : statuses)
      if (s.kind == EncoderStatus::Kind::Error) return true;
    return false;
  }
  std::string first_error() const {
    for (const auto& s : statuses)
      if (s.kind == EncoderStatus::Kind::Error) return s.text;
    return {};
  }
};

// Reads the receiver until `done` holds, at most `limit`.
asio::awaitable<bool> watch_until(zx::BroadcastReceiver<SharedPacket>& rx, Seen& seen,
                                  const std::function<bool(const Seen&)>& done, Clock::duration limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done(seen)) {
    auto item = co_await zx::run_guarded(rx.recv(), nullptr, deadline);
    if (!item) co_return false;
    if (item->index() == 2) co_return false;
    if (item->index() == 1) continue;
    const auto& packet = std::get<0>(*item);
    if (const auto* s = std::get_if<StatusPacket>(&*packet)) {
      seen.statuses.push_back(s->status);
    } else {
      seen.media.push_back(packet);
    }
  }
  co_return true;
}

using zx::test::eventually;

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The per-frame checksums ffmpeg's decoder gives for an Annex B file.
std::vector<std::string> decoded_frames(const fs::path& file) {
  const auto out = run_command("ffmpeg -hide_banner -loglevel error -nostdin -f h264 -i '" + file.string() +
                               "' -f framemd5 - 2>/dev/null");
  std::vector<std::string> sums;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    sums.push_back(line.substr(line.rfind(',') + 1));
  }
  return sums;
}

class Streaming : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("zx-stream-" + zx::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    PhoneTest::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A dummy jar of 64 KiB and a bit (two DATA chunks); the fake phone only checks its path.
  StreamConfig config() {
    StreamConfig c;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(65536 + 100);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 31);
    c.jar = make_scrcpy_jar(std::move(bytes));
    c.adb_server = zx::test::adb_endpoint_from_env();
    c.sleeper = sleeper_;
    c.timings.sweep_period = 50ms;
    c.timings.listen_deadline = 3s;
    return c;
  }

  std::shared_ptr<zx::test::RecordingSleeper> sleeper_ = std::make_shared<zx::test::RecordingSleeper>(100);
  fs::path dir_;
};

}  // namespace

// Each sample stream (baseline, main with VUI, high with B-frames, scaling lists) comes
// through with Starting then Running, the session and configuration first, and its
// payloads decode to the very frames of the phone's source.
TEST_F(Streaming, PacketsDecodeToTheSourceFrames) {
  for (const char* kind : {"baseline", "main", "high", "scaling"}) {
    SCOPED_TRACE(kind);
    auto phone = add();
    phones_->set_scrcpy(phone.serial, {{"stream", kind}, {"fps", 120}});
    const auto received = dir_ / (std::string(kind) + "-received.h264");
    run_command("cd '" ZX_SOURCE_DIR "/tests/fixtures' && python3 -c \"import fake_scrcpy, sys; "
                "fake_scrcpy.make_stream('" + std::string(kind) + "', sys.argv[1])\" '" + dir_.string() + "'");
    const auto reference = decoded_frames(dir_ / (std::string(kind) + ".h264"));
    ASSERT_FALSE(reference.empty());

    auto c = config();
    Seen seen;
    std::shared_ptr<Encoder> encoder;
    zx::test::run([&]() -> asio::awaitable<void> {
      auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
      encoder = ensure_encoder(hub, phone.serial, Tier::thumb, false);
      auto snapshot = subscribe_encoder_packets(encoder);
      const std::size_t want = reference.size();
      EXPECT_TRUE(co_await watch_until(snapshot.receiver, seen, [&](const Seen& s) {
        return s.frames_after_key() >= want || s.has_error();
      }));
      hub->cancel.cancel();
      co_await zx::test::pause(50ms);
    }());

    ASSERT_GE(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses.back(), EncoderStatus::running());
    ASSERT_GE(seen.media.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<SessionPacket>(*seen.media[0]));
    EXPECT_TRUE(std::holds_alternative<ConfigPacket>(*seen.media[1]));
    ASSERT_TRUE(std::holds_alternative<FramePacket>(*seen.media[2]));
    EXPECT_TRUE(std::get<FramePacket>(*seen.media[2]).key);

    std::ofstream out(received, std::ios::binary);
    for (std::size_t i = 1, frames = 0; i < seen.media.size() && frames < reference.size(); ++i) {
      const auto* bytes = std::visit(
          [](const auto& p) -> const std::vector<std::uint8_t>* {
            if constexpr (requires { p.bytes; }) return &p.bytes;
            return nullptr;
          },
          *seen.media[i]);
      if (!bytes) continue;
      if (std::holds_alternative<FramePacket>(*seen.media[i])) ++frames;
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    out.close();
    EXPECT_EQ(decoded_frames(received), reference);
    EXPECT_EQ(encoder_device_name(*encoder), "Pixel_7");
    const auto stats = encoder_stats(*encoder);
    EXPECT_EQ(stats.starts, 1u);
    EXPECT_GE(stats.frames, reference.size());
    EXPECT_GT(stats.width, 0u);
  }
}

// Thumb and live of one phone start together: one push between them, one launch each
// with the tier's options and its own scid; a later start finds the jar by STAT.
TEST_F(Streaming, TheJarIsPushedOncePerPhone) {
  auto phone = add();
  auto c = config();
  const std::string jar_path = c.jar.path;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto thumb = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    auto live = ensure_encoder(hub, phone.serial, Tier::live, false);
    EXPECT_TRUE(co_await eventually([&] { return thumb->running.load() && live->running.load(); }));
    auto report = phones_->scrcpy(phone.serial);
    EXPECT_EQ(report.jar_pushes, 1);
    EXPECT_EQ(report.moves.size(), 1u);
    for (const auto& move : report.moves) {
      EXPECT_TRUE(move.ok);
      EXPECT_EQ(move.to, jar_path);
    }
    EXPECT_EQ(report.launches.size(), 2u);
    std::map<std::string, std::map<std::string, std::string>> by_size;
    for (const auto& l : report.launches) {
      EXPECT_EQ(l.jar, jar_path);
      EXPECT_EQ(l.version, "5.0.1");
      by_size[l.options.at("max_size")] = l.options;
    }
    EXPECT_NE(report.launches[0].scid, report.launches[1].scid);
    EXPECT_EQ(by_size["480"].at("max_fps"), "15");
    EXPECT_EQ(by_size["480"].at("video_bit_rate"), "600000");
    EXPECT_EQ(by_size["480"].at("video_codec_options"), "i-frame-interval=2");
    EXPECT_EQ(by_size["1280"].at("max_fps"), "60");
    EXPECT_EQ(by_size["1280"].at("video_bit_rate"), "6000000");
    EXPECT_FALSE(by_size["1280"].contains("video_codec_options"));
    EXPECT_EQ(by_size["1280"].at("tunnel_forward"), "true");
    EXPECT_EQ(by_size["1280"].at("audio"), "false");
    EXPECT_EQ(by_size["1280"].at("cleanup"), "false");

    // Stopped and started again: STAT finds the jar, nothing is pushed.
    set_encoder_idle(*thumb, false);
    set_encoder_idle(*live, false);
    sweep_idle_encoders(*hub, Clock::now() + 1h);
    auto again = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    EXPECT_NE(again, thumb);
    EXPECT_TRUE(co_await eventually([&] { return again->running.load(); }));
    EXPECT_EQ(phones_->scrcpy(phone.serial).jar_pushes, 1);
    hub->cancel.cancel();
    co_await zx::test::pause(50ms);
  }());
}

// Each fault of the phone's side gives its status text, and the start is retried.
TEST_F(Streaming, FaultsGiveTheirStatusTexts) {
  struct Case {
    const char* what;
    boost::json::object settings;
    std::string text;        // exact, or
    std::string prefix;      // the start, and
    std::string contains;    // a piece
    std::string also = {};   // another exact text the same fault may give
  };
  const std::vector<Case> cases{
      {"jar gone at launch", {{"fault", "no_jar"}}, "", "scrcpy không mở được hình: ", "ClassNotFoundException"},
      {"the move fails", {{"fault", "mv_fail"}}, "", "Không chép được scrcpy-server: ADB từ chối: ",
       "Permission denied"},
      {"the server ends at once", {{"fault", "exit"}}, "scrcpy không mở được hình: server thoát ngay khi chạy"},
      {"ERROR before listening", {{"fault", "error"}},
       "scrcpy không mở được hình: [server] ERROR: Could not open video stream"},
      // Past the listen deadline, the adb server's refusal of the socket is the text.
      {"never listens", {{"fault", "never_listen"}}, "ADB từ chối: closed"},
      {"a wrong dummy byte", {{"fault", "dummy_byte"}}, "scrcpy trả lời sai giao thức (byte đầu)"},
      {"another codec", {{"codec", "h265"}}, "scrcpy trả lời sai giao thức (codec)"},
      {"no video", {{"codec", 0}}, "scrcpy không mở được hình: máy tắt luồng hình"},
      {"a size of 0", {{"size", boost::json::array{0, 100}}}, "mất hình: scrcpy trả lời sai giao thức (kích thước phiên)"},
      {"a size over 16384", {{"size", boost::json::array{16385, 100}}},
       "mất hình: scrcpy trả lời sai giao thức (kích thước phiên)"},
      {"a packet over 8 MiB", {{"packet_size", 8388609}}, "mất hình: scrcpy trả lời sai giao thức (cỡ gói)"},
      // The fake server ends with its video socket: whichever the encoder sees first.
      {"the stream closing mid-packet", {{"fault", "cut"}}, "mất hình: scrcpy: early eof", "", "",
       "scrcpy-server đã thoát"},
  };
  auto phone = add();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phones_->set_scrcpy(phone.serial, {{"fault", nullptr}, {"codec", "h264"}, {"size", nullptr}, {"packet_size", nullptr}});
    phones_->set_scrcpy(phone.serial, c.settings);
    auto config_ = config();
    Seen seen;
    zx::test::run([&]() -> asio::awaitable<void> {
      auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(config_), zx::CancelToken());
      auto encoder = ensure_encoder(hub, phone.serial, Tier::live, false);
      auto snapshot = subscribe_encoder_packets(encoder);
      EXPECT_TRUE(co_await watch_until(snapshot.receiver, seen, [](const Seen& s) { return s.has_error(); }));
      hub->cancel.cancel();
      co_await zx::test::pause(50ms);
    }());
    const auto error = seen.first_error();
    if (!c.also.empty()) {
      EXPECT_TRUE(error == c.text || error == c.also) << error;
    } else if (!c.text.empty()) {
      EXPECT_EQ(error, c.text);
    } else {
      EXPECT_TRUE(error.starts_with(c.prefix)) << error;
      EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
  }
}

// A session that delivered a key frame resets the back-off: a phone whose stream is cut
// after two frames is retried after 1 s every time.
TEST_F(Streaming, RetriesStartAgainAtOneSecondAfterAKeyFrame) {
  auto phone = add();
  phones_->set_scrcpy(phone.serial, {{"fault", "cut"}});
  auto c = config();
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto encoder = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    EXPECT_TRUE(co_await eventually([&] { return sleeper_->recorded().size() >= 3; }, 30s));
    hub->cancel.cancel();
    co_await zx::test::pause(50ms);
    const auto waits = sleeper_->recorded();
    for (const auto& w : waits) EXPECT_EQ(w, Clock::duration(1s));
    EXPECT_GE(encoder->starts.load(), 3u);
    EXPECT_GT(encoder->start_ms.load(), 0u);
  }());
}

// An encoder nobody uses stops: its server on the phone ends.
TEST_F(Streaming, IdleEncodersStopAndTheirServersEnd) {
  auto phone = add();
  auto c = config();
  c.idle_time = 300ms;
  c.paused_idle_time = 1s;
  c.timings.sweep_period = 1h;  // the test sweeps, at times of its own
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto thumb = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    auto live = ensure_encoder(hub, phone.serial, Tier::live, false);
    EXPECT_TRUE(co_await eventually([&] { return thumb->running.load() && live->running.load(); }));
    ensure_encoder(hub, phone.serial, Tier::live, true);  // live pauses: only a paused hold remains
    const auto idle_from = Clock::now();
    set_encoder_idle(*live, false);
    set_encoder_idle(*thumb, false);
    // Idle for less than 300 ms: both stay.
    sweep_idle_encoders(*hub, idle_from + 250ms);
    EXPECT_FALSE(thumb->cancel.cancelled());
    // Past 300 ms the unused one stops; the paused one has 1 s.
    sweep_idle_encoders(*hub, Clock::now() + 400ms);
    EXPECT_TRUE(thumb->cancel.cancelled());
    EXPECT_FALSE(live->cancel.cancelled());
    sweep_idle_encoders(*hub, Clock::now() + 1s);
    EXPECT_TRUE(live->cancel.cancelled());
    EXPECT_TRUE(co_await eventually([&] {
      const auto report = phones_->scrcpy(phone.serial);
      for (const auto& s : report.servers)
        if (s.state != "ended") return false;
      return report.servers.size() == 2;
    }));
    EXPECT_TRUE(list_encoders(*hub).empty());
    hub->cancel.cancel();
  }());
}

// A key-frame request reaches the phone as reset video; one made inside the window is
// sent when the window ends, and a request made while no session runs waits for one.
TEST_F(Streaming, KeyFrameRequestsAreRateLimitedAndNeverLost) {
  auto phone = add();
  auto c = config();
  c.timings.key_window = 600ms;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto encoder = ensure_encoder(hub, phone.serial, Tier::live, false);
    request_key_frame(*encoder);  // before any session: kept
    EXPECT_TRUE(co_await eventually([&] { return encoder->running.load(); }));
    const auto resets = [&] {
      const auto report = phones_->scrcpy(phone.serial);
      return report.servers.empty() ? std::int64_t{-1} : report.servers.back().resets;
    };
    EXPECT_TRUE(co_await eventually([&] { return resets() == 1; }));
    co_await zx::test::pause(700ms);
    request_key_frame(*encoder);
    request_key_frame(*encoder);  // inside the window: deferred
    request_key_frame(*encoder);  // merged with it
    EXPECT_TRUE(co_await eventually([&] { return resets() == 3; }));
    co_await zx::test::pause(800ms);
    EXPECT_EQ(resets(), 3);
    EXPECT_EQ(encoder->key_requests.load(), 3u);
    const auto report = phones_->scrcpy(phone.serial);
    for (const auto& m : report.servers.back().messages) EXPECT_EQ(m, std::string(1, '\x11'));
    hub->cancel.cancel();
    co_await zx::test::pause(50ms);
  }());
}

// Display power: off right after the start when the flag is set; back on when the last
// running encoder of the phone stops, once, also when thumb and live stop together.
TEST_F(Streaming, DisplayPowerFollowsThePhonesRunningEncoders) {
  auto phone = add();
  auto c = config();
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    set_display_off(*hub, phone.serial, true);
    auto thumb = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    auto live = ensure_encoder(hub, phone.serial, Tier::live, false);
    EXPECT_TRUE(co_await eventually([&] { return phones_->scrcpy(phone.serial).display_power == false; }));
    EXPECT_TRUE(co_await eventually([&] { return thumb->running.load() && live->running.load(); }));
    const auto power_messages = [&] {
      std::vector<bool> all;
      for (const auto& s : phones_->scrcpy(phone.serial).servers)
        all.insert(all.end(), s.display_power.begin(), s.display_power.end());
      return all;
    };
    EXPECT_TRUE(co_await eventually([&] { return power_messages().size() == 2; }));
    // The phone has read a server's control bytes to their end once it counts it ended.
    const auto ended_servers = [&] {
      return std::ranges::count(phones_->scrcpy(phone.serial).servers, std::string("ended"), &zx::test::ScrcpyServer::state);
    };
    auto ended_before = ended_servers();

    // One of two stops: the other still shows the screen, nothing is sent.
    set_encoder_idle(*thumb, false);
    sweep_idle_encoders(*hub, Clock::now() + 1h);
    EXPECT_TRUE(co_await eventually([&] { return !thumb->running.load() && ended_servers() == ended_before + 1; }));
    EXPECT_EQ(power_messages(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(display_off(*hub, phone.serial));

    // Both tiers again, then both stop in the same sweep: the display comes back once.
    thumb = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    EXPECT_TRUE(co_await eventually([&] { return thumb->running.load(); }));
    ended_before = ended_servers();
    set_encoder_idle(*thumb, false);
    set_encoder_idle(*live, false);
    sweep_idle_encoders(*hub, Clock::now() + 1h);
    EXPECT_TRUE(co_await eventually([&] { return ended_servers() == ended_before + 2; }));
    auto all = power_messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 1) << all.size();
    EXPECT_FALSE(display_off(*hub, phone.serial));

    // Both running with the display off when the hub stops (the bridge's shut-down):
    // both stay in the registry, and still only one of them turns the display on.
    thumb = ensure_encoder(hub, phone.serial, Tier::thumb, false);
    live = ensure_encoder(hub, phone.serial, Tier::live, false);
    EXPECT_TRUE(co_await eventually([&] { return thumb->running.load() && live->running.load(); }));
    ended_before = ended_servers();
    set_display_off(*hub, phone.serial, true);
    hub->cancel.cancel();
    EXPECT_TRUE(co_await eventually([&] {
      return !thumb->running.load() && !live->running.load() && ended_servers() == ended_before + 2;
    }));
    all = power_messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 2) << all.size();
    EXPECT_FALSE(display_off(*hub, phone.serial));
  }());
}

// With more encoders than the launch limit, the others wait for a permit: at most 24
// launches are under way while the servers take their time to listen.
TEST_F(Streaming, AtMostTwentyFourStartsRunAtOnce) {
  std::vector<zx::test::Phone> phones;
  for (int i = 0; i < 13; ++i) {
    phones.push_back(add());
    phones_->set_scrcpy(phones.back().serial, {{"listen_delay", 2.0}});
  }
  auto c = config();
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    std::vector<std::shared_ptr<Encoder>> encoders;
    for (const auto& p : phones)
      for (Tier tier : {Tier::thumb, Tier::live}) encoders.push_back(ensure_encoder(hub, p.serial, tier, false));
    const auto launches = [&] {
      std::size_t n = 0;
      for (const auto& p : phones) n += phones_->scrcpy(p.serial).launches.size();
      return n;
    };
    EXPECT_TRUE(co_await eventually([&] { return launches() >= 24; }));
    EXPECT_EQ(hub->launch.available(), 0u);
    EXPECT_EQ(hub->launch.waiting(), 2u);
    EXPECT_EQ(launches(), 24u);
    EXPECT_TRUE(co_await eventually(
        [&] { return std::all_of(encoders.begin(), encoders.end(), [](const auto& e) { return e->running.load(); }); },
        30s));
    EXPECT_EQ(launches(), 26u);
    hub->cancel.cancel();
    co_await zx::test::pause(50ms);
  }(), 90s);
}

// The bridge start reads the jar and keeps the hub; only listed phones get encoders;
// the shut-down stops it.
TEST_F(Streaming, TheBridgeStartCreatesTheHubFromTheJar) {
  auto phone = add();
  const auto jar = dir_ / "scrcpy-server.jar";
  std::ofstream(jar, std::ios::binary) << std::string(100000, 'j');
  const auto base = [&] {
    zx::bridge::BridgeConfig c;
    c.data_dir = dir_;
    c.name = "Bàn thử";
    c.version = "0.1.8";
    c.refresh_period = 50ms;
    c.adb_server = zx::test::adb_endpoint_from_env();
    c.manage_adb_server = false;
    return c;
  };
  struct Case {
    const char* what;
    std::optional<fs::path> jar;
    std::string error;
  };
  std::ofstream(dir_ / "empty.jar") << "";
  const std::vector<Case> cases{
      {"missing file", dir_ / "missing.jar", "Không đọc được " + (dir_ / "missing.jar").string() + ": "},
      {"empty jar", dir_ / "empty.jar",
       "Không đọc được " + (dir_ / "empty.jar").string() + ": tệp phải từ 1 byte đến 16 MiB"},
  };
  for (const auto& c : cases) {
    auto config = base();
    config.scrcpy_jar = c.jar;
    auto started = zx::test::run(zx::bridge::start_bridge_service(std::move(config)));
    ASSERT_FALSE(started) << c.what;
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
  }

  auto config = base();
  config.scrcpy_jar = jar;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto started = co_await zx::bridge::start_bridge_service(std::move(config));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto handle = *started;
    EXPECT_TRUE(handle->stream_server);
    if (!handle->stream_server) co_return;
    auto hub = handle->stream_server->hub;
    EXPECT_EQ(hub->config.jar.bytes->size(), 100000u);
    EXPECT_EQ(ensure_encoder(hub, "no-such-phone", Tier::thumb, false), nullptr);
    std::shared_ptr<Encoder> encoder;
    EXPECT_TRUE(co_await eventually([&] {
      if (!encoder) encoder = ensure_encoder(hub, phone.serial, Tier::thumb, false);
      return encoder && encoder->running.load();
    }));
    co_await zx::bridge::shutdown_bridge_service(handle);
    EXPECT_FALSE(handle->stream_server);
    EXPECT_TRUE(hub->cancel.cancelled());
    if (encoder) {
      EXPECT_TRUE(encoder->cancel.cancelled());
      EXPECT_TRUE(co_await eventually([&] { return !encoder->running.load(); }));
    }
  }());
}
