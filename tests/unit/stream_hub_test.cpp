/*
 * Exercises the stream hub's encoder registry: one shared encoder per serial and tier, counts of
 * active users and paused holders, and the idle sweep that stops unused encoders after a short
 * limit, or a long one while a paused hold remains. It also checks that state kept for phones no
 * longer connected is pruned, that scid counters start apart, and that failed starts back off on a
 * fixed schedule. IdleHub never runs its io_context, so sweep_idle_encoders is called directly
 * with chosen times. Only the last test runs a real executor, against a scripted adb peer and a
 * sleeper that records each requested wait.
 */
#include "bridge/src/stream/encoder.hpp"
#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/hub.hpp"

#include "tests/support/recording_sleeper.hpp"
#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace zx::stream;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Every hub here starts from this config, whose jar is built from a few fixed bytes; tests then
// override connected_phones, adb_server or sleeper.
StreamConfig test_config() {
  StreamConfig config;
  const std::string jar = "dummy jar";
  config.jar = make_scrcpy_jar(std::make_shared<const std::vector<std::uint8_t>>(jar.begin(), jar.end()));
  return config;
}

// A hub whose io_context never runs: encoder tasks and the sweep never start, so the
// registry's rules can be driven tick by tick with explicit times.
struct IdleHub {
  explicit IdleHub(StreamConfig config = test_config())
      : hub(create_stream_hub(io.get_executor(), std::move(config), zx::CancelToken())) {}
  // Cancels the hub's token before the members go; they are destroyed in reverse order, hub first
  // and then io.
  ~IdleHub() { hub->cancel.cancel(); }
  asio::io_context io;
  std::shared_ptr<StreamHub> hub;
};

// Counts per-serial entries rather than encoders, under devices_lock so the map cannot change
// mid-read.
std::size_t registry_size(const StreamHub& hub) {
  std::lock_guard lock(hub.devices_lock);
  return hub.devices.size();
}

}  // namespace

TEST(StreamHub, OneEncoderPerSerialAndTier) {
  IdleHub h;
  // The fourth argument marks a paused hold: a and b each add an active user (2 in all), while the
  // live call adds to paused_holders only.
  auto a = ensure_encoder(h.hub, "R58M", Tier::thumb, false);
  auto b = ensure_encoder(h.hub, "R58M", Tier::thumb, false);
  auto live = ensure_encoder(h.hub, "R58M", Tier::live, true);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, live);
  EXPECT_EQ(a->active_users.load(), 2u);
  EXPECT_EQ(live->paused_holders.load(), 1u);
  EXPECT_EQ(list_encoders(*h.hub).size(), 2u);
  // Live first, then thumb; only what exists.
  EXPECT_EQ(encoders_for_serial(*h.hub, "R58M"), (std::vector<std::shared_ptr<Encoder>>{live, a}));
  EXPECT_TRUE(encoders_for_serial(*h.hub, "other").empty());
  auto only_thumb = ensure_encoder(h.hub, "Z", Tier::thumb, false);
  EXPECT_EQ(encoders_for_serial(*h.hub, "Z"), (std::vector<std::shared_ptr<Encoder>>{only_thumb}));
}

TEST(StreamHub, ConcurrentCallersShareOneEncoder) {
  IdleHub h;
  std::vector<std::shared_ptr<Encoder>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = ensure_encoder(h.hub, "R58M", Tier::live, false); });
  for (auto& t : threads) t.join();
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  EXPECT_EQ(got[0]->active_users.load(), 8u);
}

// Each setup leaves the encoder with idle_since set; a sweep at idle_since + kept_at keeps it and
// one at idle_since + stopped_at stops it. With no paused hold the limit is 4 s; with one it is 30
// s.
TEST(StreamHub, IdleSweepStopsUnusedEncoders) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Encoder>(IdleHub&)> setup;  // returns the encoder, idle from "now"
    Clock::duration kept_at;
    Clock::duration stopped_at;
  };
  const std::vector<Case> cases{
      {"the only active user left", [](IdleHub& h) {
         auto e = ensure_encoder(h.hub, "R58M", Tier::thumb, false);
         // Releases the one active use; the bool picks which count is released, false for active
         // users and true for paused holds.
         set_encoder_idle(*e, false);
         return e;
       }, 3999ms, 4s},
      {"paused: hold taken, active use released", [](IdleHub& h) {
         auto e = ensure_encoder(h.hub, "R58M", Tier::live, false);
         // Adds a paused hold while the active use is still held, so after the release below
         // paused_holders is 1 and active_users 0, which gives the 30 s limit.
         ensure_encoder(h.hub, "R58M", Tier::live, true);
         set_encoder_idle(*e, false);
         return e;
       }, 29999ms, 30s},
      {"a paused hold on a brand-new encoder", [](IdleHub& h) {
         return ensure_encoder(h.hub, "R58M", Tier::live, true);
       }, 29999ms, 30s},
      {"released paused hold: back to the short limit", [](IdleHub& h) {
         auto e = ensure_encoder(h.hub, "R58M", Tier::live, true);
         // Releasing the only paused hold leaves both counts at 0, so the short 4 s limit applies
         // again.
         set_encoder_idle(*e, true);
         return e;
       }, 3999ms, 4s},
  };
  for (const auto& c : cases) {
    IdleHub h;
    auto encoder = c.setup(h);
    std::optional<Clock::time_point> since;
    {
      std::lock_guard lock(encoder->idle_lock);
      since = encoder->idle_since;
    }
    ASSERT_TRUE(since) << c.what;
    // One millisecond short of the limit, so the encoder must survive this sweep.
    sweep_idle_encoders(*h.hub, *since + c.kept_at);
    EXPECT_FALSE(encoder->cancel.cancelled()) << c.what;
    EXPECT_EQ(list_encoders(*h.hub).size(), 1u) << c.what;
    sweep_idle_encoders(*h.hub, *since + c.stopped_at);
    EXPECT_TRUE(encoder->cancel.cancelled()) << c.what;
    // The whole per-serial entry is removed once its last encoder stops, not just that tier's
    // slot.
    EXPECT_EQ(registry_size(*h.hub), 0u) << c.what << ": the phone's entry is gone";
    // Its holders keep the record but a new request makes a fresh encoder.
    EXPECT_NE(ensure_encoder(h.hub, "R58M", encoder->tier, false), encoder) << c.what;
  }
}

TEST(StreamHub, AnActiveUserKeepsTheEncoderAndClearsTheIdleTime) {
  IdleHub h;
  auto e = ensure_encoder(h.hub, "R58M", Tier::thumb, false);
  set_encoder_idle(*e, false);
  set_encoder_idle(*e, false);  // an extra release stays at 0
  EXPECT_EQ(e->active_users.load(), 0u);
  // A new active user clears idle_since, so even a sweep an hour later leaves the encoder running.
  ensure_encoder(h.hub, "R58M", Tier::thumb, false);
  sweep_idle_encoders(*h.hub, Clock::now() + 1h);
  EXPECT_FALSE(e->cancel.cancelled());
  std::lock_guard lock(e->idle_lock);
  EXPECT_FALSE(e->idle_since);
}

// Phones absent from connected_phones get no encoder. Once phones disconnect, the sweep drops
// their display-off flag and jar lock, except for a phone whose encoder is still in use.
TEST(StreamHub, OnlyConnectedPhonesGetEncodersAndGonePhonesArePruned) {
  auto connected = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"A", "B"});
  auto config = test_config();
  config.connected_phones = [connected] { return *connected; };
  IdleHub h(std::move(config));
  // "C" is not in the connected list, so ensure_encoder returns null instead of creating an
  // encoder.
  EXPECT_EQ(ensure_encoder(h.hub, "C", Tier::thumb, false), nullptr);
  auto a = ensure_encoder(h.hub, "A", Tier::thumb, false);
  ASSERT_TRUE(a);
  set_display_off(*h.hub, "A", true);
  set_display_off(*h.hub, "B", true);
  (void)h.hub->jar.lock_for("A");
  (void)h.hub->jar.lock_for("B");

  *connected = {};  // both phones went away; A still has an encoder in use
  // Both phones are gone, but A still holds an active encoder, so only B's flag and jar lock go:
  // the jar size drops from 2 to 1.
  sweep_idle_encoders(*h.hub, Clock::now());
  EXPECT_TRUE(display_off(*h.hub, "A"));
  EXPECT_FALSE(display_off(*h.hub, "B"));
  EXPECT_EQ(h.hub->jar.size(), 1u);

  set_encoder_idle(*a, false);
  // 5 s exceeds the 4 s limit for A's now-idle encoder, so it stops and A's remaining state is
  // pruned with it.
  sweep_idle_encoders(*h.hub, Clock::now() + 5s);
  EXPECT_FALSE(display_off(*h.hub, "A"));
  EXPECT_EQ(h.hub->jar.size(), 0u);
  std::lock_guard lock(h.hub->screen_lock);
  EXPECT_TRUE(h.hub->screen.empty());
}

TEST(StreamHub, ScidCounterStartsFromTheSystemRandomSource) {
  IdleHub a;
  IdleHub b;
  // Two hubs created back to back must start from different counters.
  EXPECT_NE(a.hub->scid_counter.load(), b.hub->scid_counter.load());
}

// An adb server that refuses every phone: every attempt fails, and the encoder backs
// off 1, 2, 4, 8, 15, 30, 30 s, publishing Starting and Error each time.
TEST(StreamHub, FailedStartsBackOffOnTheFixedSchedule) {
  // The scripted adb peer answers the request with a failure naming the device, so every start
  // attempt fails at the same step.
  zx::test::ScriptPeer adb({zx::test::ScriptStep::expect_request(),
                            zx::test::ScriptStep::reply(zx::test::fail_payload("device 'R58M' not found"))});
  auto sleeper = std::make_shared<zx::test::RecordingSleeper>(1000);
  auto config = test_config();
  config.adb_server = adb.endpoint();
  config.sleeper = sleeper;
  zx::test::run([](StreamConfig config, std::shared_ptr<zx::test::RecordingSleeper> sleeper) -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(config), zx::CancelToken());
    auto encoder = ensure_encoder(hub, "R58M", Tier::thumb, false);
    auto snapshot = subscribe_encoder_packets(encoder);
    std::vector<EncoderStatus> statuses;
    // Polls for up to 400 × 10 ms, stopping early once seven backoff waits have been recorded.
    for (int i = 0; i < 400 && sleeper->recorded().size() < 7; ++i) co_await zx::test::pause(10ms);
    hub->cancel.cancel();
    // Drains what is already queued without waiting; an item whose alternative is not index 0 ends
    // the drain.
    while (auto item = snapshot.receiver.try_recv()) {
      if (item->index() != 0) break;
      if (const auto* s = std::get_if<StatusPacket>(&*std::get<0>(*item))) statuses.push_back(s->status);
    }
    const auto waits = sleeper->recorded();
    EXPECT_GE(waits.size(), 7u);
    if (waits.size() < 7) co_return;
    // The schedule doubles from 1 s, takes 15 s where doubling would give 16, then stays at 30 s.
    EXPECT_EQ(std::vector<Clock::duration>(waits.begin(), waits.begin() + 7),
              (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 15s, 30s, 30s}));
    // The first Starting may have been published before the subscription.
    if (!statuses.empty() && statuses.front() == EncoderStatus::starting()) statuses.erase(statuses.begin());
    EXPECT_GE(statuses.size(), 4u);
    if (statuses.size() < 4) co_return;
    // The error text carries the adb failure message after a fixed prefix.
    const auto error = EncoderStatus::error(
        "Không chép được scrcpy-server: ADB từ chối: device 'R58M' not found");
    EXPECT_EQ(statuses[0], error);
    EXPECT_EQ(statuses[1], EncoderStatus::starting());
    EXPECT_EQ(statuses[2], error);
    EXPECT_EQ(statuses[3], EncoderStatus::starting());
    // No failed attempt adds to starts.
    EXPECT_EQ(encoder->starts.load(), 0u);
    co_await zx::test::pause(20ms);  // the task ends through its token
  }(std::move(config), sleeper));
}
