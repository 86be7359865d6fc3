#include "bridge/src/stream/cache.hpp"
#include "bridge/src/stream/fanout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using namespace zx::stream;

namespace {

SharedPacket session(std::uint32_t w = 720, std::uint32_t h = 1280) { return share_packet(SessionPacket{w, h}); }
SharedPacket config() { return share_packet(ConfigPacket{{0, 0, 0, 1, 0x67}}); }
SharedPacket frame(bool key, std::uint64_t pts, std::size_t size = 4) {
  return share_packet(FramePacket{key, pts, std::vector<std::uint8_t>(size, 0xAB)});
}
SharedPacket status(EncoderStatus s) { return share_packet(StatusPacket{std::move(s)}); }

// A readable name per packet: S, C, K<pts>, D<pts>, T(status kind).
std::string name(const SharedPacket& p) {
  if (std::holds_alternative<SessionPacket>(*p)) return "S";
  if (std::holds_alternative<ConfigPacket>(*p)) return "C";
  if (const auto* f = std::get_if<FramePacket>(&*p)) return (f->key ? "K" : "D") + std::to_string(f->pts);
  return "T" + std::to_string(static_cast<int>(std::get<StatusPacket>(*p).status.kind));
}

std::vector<std::string> names(const std::optional<std::vector<SharedPacket>>& packets) {
  std::vector<std::string> out;
  if (!packets) return {"none"};
  for (const auto& p : *packets) out.push_back(name(p));
  return out;
}

}  // namespace

TEST(StreamCache, SnapshotRules) {
  struct Case {
    const char* what;
    std::vector<SharedPacket> published;
    std::vector<std::string> snapshot;
  };
  std::vector<SharedPacket> full_group{session(), config(), frame(true, 0)};
  for (int i = 1; i <= 89; ++i) full_group.push_back(frame(false, i));
  auto over_count = full_group;
  over_count.push_back(frame(false, 90));
  auto restored = over_count;
  restored.push_back(frame(false, 91));  // still dropping
  restored.push_back(frame(true, 92));
  std::vector<std::string> full_names{"S", "C", "K0"};
  for (int i = 1; i <= 89; ++i) full_names.push_back("D" + std::to_string(i));

  const std::vector<Case> cases{
      {"nothing yet", {}, {"none"}},
      {"session and config, no key frame", {session(), config()}, {"none"}},
      {"deltas before any key frame are not kept", {session(), config(), frame(false, 1)}, {"none"}},
      {"key frame and deltas", {session(), config(), frame(true, 5), frame(false, 6), frame(false, 7)},
       {"S", "C", "K5", "D6", "D7"}},
      {"a new key frame starts a new group", {session(), config(), frame(true, 1), frame(false, 2), frame(true, 3)},
       {"S", "C", "K3"}},
      {"a new config empties the group", {session(), config(), frame(true, 1), config()}, {"none"}},
      {"a new session empties everything", {session(), config(), frame(true, 1), session()}, {"none"}},
      {"statuses change nothing but the status", {session(), config(), frame(true, 1), status(EncoderStatus::running())},
       {"S", "C", "K1"}},
      {"key frame plus 89 deltas is the limit", full_group, full_names},
      {"the 91st frame gives the group up", over_count, {"none"}},
      {"the next key frame restores it", restored, {"S", "C", "K92"}},
      {"a key frame over 6 MiB is kept", {session(), frame(true, 1, kCacheMaxBytes + 1)}, {"S", "K1"}},
      {"the delta after it gives the group up", {session(), frame(true, 1, kCacheMaxBytes + 1), frame(false, 2, 1)},
       {"none"}},
      {"a delta reaching exactly 6 MiB is kept",
       {frame(true, 1, kCacheMaxBytes - 10), frame(false, 2, 10)}, {"K1", "D2"}},
      {"a delta passing 6 MiB gives the group up",
       {frame(true, 1, kCacheMaxBytes - 10), frame(false, 2, 11)}, {"none"}},
  };
  for (const auto& c : cases) {
    PacketCache cache;
    for (const auto& p : c.published) apply_packet(cache, p);
    EXPECT_EQ(names(cache_packets(cache)), c.snapshot) << c.what;
  }
}

TEST(StreamCache, SessionSetsTheVideoSizeAndStatusOutlivesSessions) {
  PacketCache cache;
  apply_packet(cache, session(1080, 2340));
  apply_packet(cache, status(EncoderStatus::error("mất hình")));
  apply_packet(cache, session(720, 1600));
  EXPECT_EQ(cache.width, 720u);
  EXPECT_EQ(cache.height, 1600u);
  EXPECT_EQ(cache.status, EncoderStatus::error("mất hình"));
}

TEST(StreamCache, KeyRequestGateKeepsOneDeferredRequestForTheWindowsEnd) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::time_point(100s);
  KeyRequestGate gate;
  EXPECT_EQ(gate.request(t0, 2s), KeyRequestGate::Outcome::passed);
  auto take = gate.take(t0, 2s);
  EXPECT_TRUE(take.send);
  EXPECT_FALSE(take.due);

  // 1.5 s later: kept for the window's end; a third inside the window merges with it.
  EXPECT_EQ(gate.request(t0 + 1500ms, 2s), KeyRequestGate::Outcome::deferred);
  EXPECT_EQ(gate.request(t0 + 1900ms, 2s), KeyRequestGate::Outcome::merged);
  take = gate.take(t0 + 1500ms, 2s);
  EXPECT_FALSE(take.send);
  EXPECT_EQ(take.due, t0 + 2s);
  take = gate.take(t0 + 2s, 2s);
  EXPECT_TRUE(take.send);
  EXPECT_TRUE(take.passed);
  EXPECT_FALSE(take.due);

  // The deferred request opened a new window at its own time.
  EXPECT_EQ(gate.request(t0 + 3s, 2s), KeyRequestGate::Outcome::deferred);
  EXPECT_EQ(gate.request(t0 + 3500ms, 2s), KeyRequestGate::Outcome::merged);
  take = gate.take(t0 + 4s, 2s);
  EXPECT_TRUE(take.send && take.passed);

  // A request after the window while one waits passes at once and takes its place.
  EXPECT_EQ(gate.request(t0 + 5s, 2s), KeyRequestGate::Outcome::deferred);
  EXPECT_EQ(gate.request(t0 + 6s + 1ms, 2s), KeyRequestGate::Outcome::passed);
  take = gate.take(t0 + 6s + 1ms, 2s);
  EXPECT_TRUE(take.send);
  EXPECT_FALSE(take.due);
}

TEST(StreamCache, RequestKeyFrameCountsAndWakesOncePerWindow) {
  Encoder encoder("R58M", Tier::thumb, zx::CancelToken(), 2s);
  const auto t0 = std::chrono::steady_clock::time_point(50s);
  request_key_frame(encoder, t0);
  request_key_frame(encoder, t0 + 1500ms);  // deferred, not counted yet
  EXPECT_EQ(encoder.key_requests.load(), 1u);
  EXPECT_TRUE(encoder.key_wake.try_take());
  EXPECT_TRUE(take_key_request(encoder, t0 + 1500ms).send);  // the first one
  EXPECT_TRUE(take_key_request(encoder, t0 + 2s).send);      // the deferred one
  EXPECT_EQ(encoder.key_requests.load(), 2u);
  request_key_frame(encoder, t0 + 4s + 1ms);
  EXPECT_EQ(encoder.key_requests.load(), 3u);
}

// Subscribers joining at every point of a stream get the group since the last key frame
// and then exactly what follows: no gap, no duplicate, one shared payload.
TEST(StreamCache, ALateReceiverGetsAConsistentSnapshotFromTheLastKeyFrame) {
  auto encoder = std::make_shared<Encoder>("R58M", Tier::live, zx::CancelToken(), 2s);
  constexpr int kFrames = 3000;
  constexpr int kGroup = 30;
  std::atomic<bool> done{false};
  // Halfway, the publisher waits (a bounded while) for one snapshot that holds packets, so
  // at least one subscriber joins mid-stream even when this thread gets no core for the
  // whole of the publisher's run (a loaded machine).
  std::atomic<bool> joined_mid_stream{false};
  std::thread publisher([&] {
    publish_to_encoder(*encoder, session());
    publish_to_encoder(*encoder, config());
    for (int i = 0; i < kFrames; ++i) {
      if (i == kFrames / 2) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!joined_mid_stream && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
      publish_to_encoder(*encoder, frame(i % kGroup == 0, i));
    }
    done = true;
  });
  int checked = 0;
  while (!done) {
    auto snapshot = subscribe_encoder_packets(encoder);
    std::vector<std::int64_t> pts;
    if (snapshot.packets) {
      joined_mid_stream = true;
      ASSERT_GE(snapshot.packets->size(), 3u);
      EXPECT_EQ(name((*snapshot.packets)[0]), "S");
      EXPECT_EQ(name((*snapshot.packets)[1]), "C");
      for (std::size_t i = 2; i < snapshot.packets->size(); ++i)
        pts.push_back(static_cast<std::int64_t>(std::get<FramePacket>(*(*snapshot.packets)[i]).pts));
      EXPECT_EQ(pts.front() % kGroup, 0) << "starts at a key frame";
    }
    // Whatever the broadcast brings continues the snapshot's sequence.
    for (int got = 0; got < 50 && !done;) {
      auto item = snapshot.receiver.try_recv();
      if (!item) continue;
      if (item->index() != 0) break;  // fell behind the publisher: checked as far as it went
      const auto& packet = std::get<0>(*item);
      const auto* f = std::get_if<FramePacket>(&*packet);
      if (!f) continue;
      if (!pts.empty()) {
        EXPECT_EQ(static_cast<std::int64_t>(f->pts), pts.back() + 1);
      }
      pts.push_back(static_cast<std::int64_t>(f->pts));
      ++got;
    }
    ++checked;
  }
  publisher.join();
  EXPECT_TRUE(joined_mid_stream);
  EXPECT_GT(checked, 0);

  auto last = subscribe_encoder_packets(encoder);
  ASSERT_TRUE(last.packets);
  EXPECT_EQ(last.packets->size(), 2u + kGroup);
  // The cache holds the very packets it published: payloads are shared, not copied.
  auto again = subscribe_encoder_packets(encoder);
  EXPECT_EQ(last.packets->back().get(), again.packets->back().get());
}
