// Viewer sessions over a real loopback WebSocket, with encoders streaming from the fake
// phone behind the real adb server: the messages a viewer sees for its subscriptions,
// tier changes, pause, key requests, statistics, control packets reaching the phone, and
// what happens to a viewer that reads too slowly or not at all.

#include "bridge/src/stream/encoder.hpp"
#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/hub.hpp"
#include "bridge/src/stream/protocol.hpp"
#include "bridge/src/stream/session.hpp"
#include "common/guard.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/run.hpp"
#include "tests/support/helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

// Assertions that end a test coroutine.
#define CO_ASSERT_TRUE(condition)    \
  do {                               \
    const bool holds = (condition);  \
    EXPECT_TRUE(holds) << #condition; \
    if (!holds) co_return;           \
  } while (0)

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace zx::stream;
using tcp = asio::ip::tcp;

namespace {

struct Message {
  bool binary = false;
  std::string text;
  json::object object;              // text messages
  std::vector<std::uint8_t> bytes;  // binary messages

  std::uint32_t id() const {
    if (!binary) return object.contains("id") ? static_cast<std::uint32_t>(object.at("id").to_number<std::uint64_t>()) : 0;
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  }
  std::string type() const { return binary ? "binary" : std::string(object.at("t").as_string()); }
  unsigned gen() const {
    if (!binary) return static_cast<unsigned>(object.at("gen").to_number<std::uint64_t>());
    return (unsigned{bytes[6]} << 8) | bytes[7];
  }
  // "state:starting", "video:1" (gen), "config:1", "key:1", "frame:1" (gen), "stats"
  std::string tag() const {
    if (binary) {
      const std::string kind = bytes[4] == kKindConfig ? "config" : (bytes[5] & kFlagKey) ? "key" : "frame";
      return kind + ":" + std::to_string(gen());
    }
    const auto t = type();
    if (t == "state") return "state:" + std::string(object.at("state").as_string());
    if (t == "video") return "video:" + std::to_string(gen());
    return t;
  }
};

// One viewer: a Beast client on a loopback connection to a session run behind a Beast
// server accept, as the stream server runs it.
class Viewer {
 public:
  std::vector<Message> messages;
  bool reading = true;  // false: the client stops reading (the data piles up)
  bool closed = false;  // the client's reading has ended
  zx::CancelToken session_done;

  static asio::awaitable<std::shared_ptr<Viewer>> open(std::shared_ptr<StreamHub> hub, ViewerTimings timings,
                                                       int socket_buffer = 0) {
    auto ex = co_await asio::this_coro::executor;
    auto viewer = std::make_shared<Viewer>(ex);
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    auto done = viewer->session_done;
    asio::co_spawn(
        ex,
        [](tcp::acceptor acceptor, std::shared_ptr<StreamHub> hub, ViewerTimings timings, int buffer,
           zx::CancelToken done) -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (!ec) {
            if (buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(buffer));
            auto ws = std::make_shared<ViewerWebSocket>(zx::bridge::MaybeTlsStream(std::move(socket)));
            ws->read_message_max(65536);
            ws->auto_fragment(false);
            auto [accept_error] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
            if (!accept_error) co_await run_viewer_session(ws, hub, timings);
          }
          done.cancel();
        }(std::move(acceptor), std::move(hub), timings, socket_buffer, done),
        asio::detached);

    tcp::socket socket(ex);
    socket.open(tcp::v4());
    if (socket_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    viewer->ws_.emplace(std::move(socket));
    co_await viewer->ws_->async_handshake("127.0.0.1", "/zxstream", asio::use_awaitable);
    asio::co_spawn(ex, read_all(viewer), asio::detached);
    co_return viewer;
  }

  explicit Viewer(asio::any_io_executor) {}

  asio::awaitable<void> send(const std::string& text) {
    ws_->text(true);
    (void)co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> send(const json::object& command) {
    const std::string text = json::serialize(command);
    co_await send(text);
  }
  asio::awaitable<void> control(std::uint32_t id, const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> message{std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8),
                                      std::uint8_t(id)};
    message.insert(message.end(), packet.begin(), packet.end());
    ws_->binary(true);
    (void)co_await ws_->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  }

  // Closes the connection and waits for the session to return.
  asio::awaitable<bool> close() {
    reading = true;
    if (!closed) (void)co_await zx::run_with_timeout(close_ws(), 5s);
    co_return co_await eventually([&] { return session_done.cancelled(); });
  }

  // The tags of the messages for `id` from message `from` on.
  std::vector<std::string> trace(std::uint32_t id, std::size_t from = 0) const {
    std::vector<std::string> tags;
    for (std::size_t i = from; i < messages.size(); ++i)
      if (messages[i].type() != "stats" && messages[i].id() == id) tags.push_back(messages[i].tag());
    return tags;
  }
  bool saw(std::uint32_t id, const std::string& tag, std::size_t from = 0) const {
    const auto tags = trace(id, from);
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
  std::vector<const Message*> of_type(const std::string& type, std::size_t from = 0) const {
    std::vector<const Message*> out;
    for (std::size_t i = from; i < messages.size(); ++i)
      if (messages[i].type() == type) out.push_back(&messages[i]);
    return out;
  }

  // The tests' waits run up to 20 s.
  static asio::awaitable<bool> eventually(const std::function<bool()>& done, zx::Clock::duration limit = 20s) {
    return zx::test::eventually(done, limit);
  }

 private:
  asio::awaitable<bool> close_ws() {
    (void)co_await ws_->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

  static asio::awaitable<void> read_all(std::shared_ptr<Viewer> self) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      while (!self->reading) co_await zx::test::pause(20ms);
      buffer.clear();
      auto [ec, n] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      Message m;
      const auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      if (self->ws_->got_text()) {
        m.text.assign(reinterpret_cast<const char*>(p), data.size());
        m.object = json::parse(m.text).as_object();
      } else {
        m.binary = true;
        m.bytes.assign(p, p + data.size());
      }
      self->messages.push_back(std::move(m));
    }
    self->closed = true;
  }

  std::optional<websocket::stream<tcp::socket>> ws_;
};

json::object sub(std::uint32_t id, const std::string& serial, const char* tier = nullptr) {
  json::object o{{"t", "sub"}, {"id", id}, {"serial", serial}};
  if (tier) o["tier"] = tier;
  return o;
}
json::object command(const char* t, std::uint32_t id) { return {{"t", t}, {"id", id}}; }

std::vector<std::string> first(const std::vector<std::string>& tags, std::size_t n) {
  return {tags.begin(), tags.begin() + std::min(n, tags.size())};
}

std::vector<std::uint8_t> touch(std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint8_t> p(32, 0);
  p[0] = 2;
  p[18] = std::uint8_t(w >> 8);
  p[19] = std::uint8_t(w);
  p[20] = std::uint8_t(h >> 8);
  p[21] = std::uint8_t(h);
  return p;
}

class ViewerSession : public zx::test::PhoneTest {
 protected:
  StreamConfig config() {
    StreamConfig c;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(1000);
    c.jar = make_scrcpy_jar(std::move(bytes));
    c.adb_server = zx::test::adb_endpoint_from_env();
    c.sleeper = sleeper_;
    c.timings.sweep_period = 50ms;
    c.timings.listen_deadline = 3s;
    c.timings.key_window = 300ms;
    return c;
  }

  static ViewerTimings timings() {
    ViewerTimings t;
    t.stats_period = 150ms;
    t.pump_wait = 500ms;
    t.write_limit = 10s;
    t.subscription.reattach_period = 200ms;
    return t;
  }

  // The viewer leaves: the session returns and no encoder keeps a user.
  static asio::awaitable<void> finish(const std::shared_ptr<Viewer>& viewer, const std::shared_ptr<StreamHub>& hub) {
    EXPECT_TRUE(co_await viewer->close());
    EXPECT_TRUE(co_await Viewer::eventually([&] {
      for (const auto& e : list_encoders(*hub))
        if (e->active_users.load() != 0) return false;
      return true;
    }));
    hub->cancel.cancel();
    co_await zx::test::pause(100ms);
  }

  // Runs the test's task on one thread, then again on three, as the bridge runs.
  template <typename MakeTask>
  void run_everywhere(MakeTask make_task) {
    {
      SCOPED_TRACE("one thread");
      zx::test::run(make_task());
    }
    SCOPED_TRACE("three threads");
    zx::test::Runtime runtime(3);
    runtime.run(make_task(), 60s);
    runtime.stop(1s);
  }

  std::shared_ptr<zx::test::RecordingSleeper> sleeper_ = std::make_shared<zx::test::RecordingSleeper>(100);
};

}  // namespace

// A fresh subscription and one joining a streaming encoder both see "starting", the
// header with gen 1, the configuration, "live" and a key frame, in that order; the
// joiner also gets the cached frames of the group at once.
TEST_F(ViewerSession, SubscriptionsBeginWithHeaderConfigLiveAndKeyFrame) {
  auto phone = add();
  run_everywhere([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    co_await viewer->send(sub(1, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->trace(1).size() >= 8; }));
    const std::vector<std::string> begin{"state:starting", "video:1", "config:1", "state:live", "key:1"};
    EXPECT_EQ(first(viewer->trace(1), 5), begin);
    const auto starting = std::find_if(viewer->messages.begin(), viewer->messages.end(),
                                       [](const Message& m) { return m.tag() == "state:starting"; });
    EXPECT_EQ(starting->text, R"({"t":"state","id":1,"state":"starting","tier":"thumb","msg":null})");
    const auto video = viewer->of_type("video");
    CO_ASSERT_TRUE(!(video.empty()));
    EXPECT_EQ(video[0]->text,
              R"({"t":"video","id":1,"gen":1,"tier":"thumb","codec":"h264","w":160,"h":120,"name":"Pixel_7"})");
    for (const auto& tag : viewer->trace(1)) EXPECT_NE(tag, "state:error");
    for (const auto& m : viewer->messages) {
      if (!m.binary) continue;
      EXPECT_GT(m.bytes.size(), 16u);
      if (m.bytes[4] == kKindConfig) {
        EXPECT_EQ(m.bytes[5], 0);
        EXPECT_EQ(std::vector<std::uint8_t>(m.bytes.begin() + 8, m.bytes.begin() + 16), std::vector<std::uint8_t>(8, 0));
      }
      const std::vector<std::uint8_t> start_code{0, 0, 0, 1};
      EXPECT_EQ(std::vector<std::uint8_t>(m.bytes.begin() + 16, m.bytes.begin() + 20), start_code);
    }

    // The encoder streams now: a second tile of the same phone gets the cached group.
    const auto from = viewer->messages.size();
    co_await viewer->send(sub(2, phone.serial, "thumb"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->trace(2, from).size() >= 6; }));
    EXPECT_EQ(first(viewer->trace(2, from), 5), begin);
    EXPECT_EQ(list_encoders(*hub).size(), 1u);
    co_await finish(viewer, hub);
  });
}

// A tier change switches over with the new tier's first key frame: the next gen, no
// "starting", one more switch in the stats (whose keys come in their order); a pause
// stops the frames with "paused", a resume starts over with "starting" and a new header.
TEST_F(ViewerSession, TierChangeAndPauseAndResume) {
  auto phone = add();
  run_everywhere([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    co_await viewer->send(sub(1, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));

    auto from = viewer->messages.size();
    const json::object to_live{{"t", "tier"}, {"id", 1}, {"tier", "live"}};
    co_await viewer->send(to_live);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:2", from); }));
    auto after = viewer->trace(1, from);
    EXPECT_EQ(std::count(after.begin(), after.end(), std::string("state:starting")), 0);
    const auto header = std::find(after.begin(), after.end(), std::string("video:2"));
    CO_ASSERT_TRUE(header != after.end());
    EXPECT_EQ(std::vector<std::string>(header, header + 4),
              (std::vector<std::string>{"video:2", "config:2", "state:live", "key:2"}));
    const auto videos = viewer->of_type("video", from);
    CO_ASSERT_TRUE(!(videos.empty()));
    EXPECT_EQ(videos[0]->object.at("tier").as_string(), std::string("live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] {
      const auto stats = viewer->of_type("stats");
      if (stats.empty()) return false;
      const auto& subs = stats.back()->object.at("subs").as_array();
      return subs.size() == 1 && subs[0].at("switches") == 1;
    }));
    const auto& stats = *viewer->of_type("stats").back();
    std::vector<std::string> keys;
    for (const auto& kv : stats.object) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "subs", "queue"}));
    keys.clear();
    for (const auto& kv : stats.object.at("subs").as_array()[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "tier", "frames", "bytes", "dropped", "switches"}));
    EXPECT_EQ(stats.object.at("subs").as_array()[0].at("tier").as_string(), std::string("live"));
    EXPECT_GT(stats.object.at("subs").as_array()[0].at("frames").to_number<std::uint64_t>(), 0u);

    // Pause without "on": paused, and no frame after it.
    from = viewer->messages.size();
    co_await viewer->send(command("pause", 1));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "state:paused", from); }));
    co_await zx::test::pause(300ms);
    after = viewer->trace(1, from);
    const auto paused = std::find(after.begin(), after.end(), std::string("state:paused"));
    EXPECT_EQ(paused + 1, after.end());
    // The live encoder stays, held while paused.
    auto encoders = encoders_for_serial(*hub, phone.serial);
    CO_ASSERT_TRUE(!(encoders.empty()));
    EXPECT_EQ(encoders[0]->tier, Tier::live);
    EXPECT_EQ(encoders[0]->paused_holders.load(), 1u);

    from = viewer->messages.size();
    const json::object resume{{"t", "pause"}, {"id", 1}, {"on", false}};
    co_await viewer->send(resume);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:3", from); }));
    EXPECT_EQ(first(viewer->trace(1, from), 5),
              (std::vector<std::string>{"state:starting", "video:3", "config:3", "state:live", "key:3"}));
    EXPECT_EQ(encoders[0]->paused_holders.load(), 0u);
    co_await finish(viewer, hub);
  });
}

// "key" asks the phone for a key frame: the phone restarts its stream, which the
// viewer sees as a new header and key frame; unsub and sub with the same id start again
// at gen 1; stats come only while the connection has subscriptions.
TEST_F(ViewerSession, KeyRequestsResubscribingAndStats) {
  auto phone = add();
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    co_await zx::test::pause(600ms);
    EXPECT_TRUE(viewer->of_type("stats").empty());

    co_await viewer->send(sub(7, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(7, "key:1") && !viewer->of_type("stats").empty(); }));
    const auto resets = [&] {
      const auto report = phones_->scrcpy(phone.serial);
      return report.servers.empty() ? std::int64_t{-1} : report.servers.back().resets;
    };
    co_await zx::test::pause(400ms);  // past the key window of the first request
    const auto resets_before = resets();
    auto from = viewer->messages.size();
    co_await viewer->send(command("key", 7));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return resets() > resets_before; }));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(7, "key:2", from); }));

    // Unsubscribed: the same id starts over at gen 1.
    co_await viewer->send(command("unsub", 7));
    from = viewer->messages.size();
    co_await viewer->send(sub(7, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(7, "video:1", from); }));
    EXPECT_TRUE(viewer->saw(7, "state:starting", from));

    // No subscription left: the stats stop.
    co_await viewer->send(command("unsub", 7));
    co_await zx::test::pause(500ms);
    const auto stats = viewer->of_type("stats").size();
    co_await zx::test::pause(600ms);
    EXPECT_EQ(viewer->of_type("stats").size(), stats);
    co_await finish(viewer, hub);
  }());
}

// Control packets reach the phone byte for byte through the encoder that shows the
// size the viewer draws; refused ones never arrive; display power sets the hub's flag.
TEST_F(ViewerSession, ControlPacketsReachThePhone) {
  auto phone = add();
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    phones_->set_scrcpy(phone.serial, {{"size", json::array{160, 120}}});
    co_await viewer->send(sub(1, phone.serial, "thumb"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    phones_->set_scrcpy(phone.serial, {{"size", json::array{320, 240}}});
    co_await viewer->send(sub(2, phone.serial, "live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(2, "key:1"); }));

    // The control messages each tier's server received, reset-video requests left out.
    const auto received = [&](const std::string& max_size) {
      const auto report = phones_->scrcpy(phone.serial);
      std::string scid;
      for (const auto& l : report.launches)
        if (l.options.at("max_size") == max_size) scid = l.scid;
      std::vector<std::string> out;
      for (const auto& s : report.servers)
        if (s.scid == scid)
          for (const auto& m : s.messages)
            if (m != std::string(1, '\x11')) out.push_back(m);
      return out;
    };
    const auto as_text = [](const std::vector<std::uint8_t>& p) { return std::string(p.begin(), p.end()); };

    const auto thumb_touch = touch(160, 120);
    const auto live_touch = touch(320, 240);
    std::vector<std::uint8_t> key(14, 0);
    key[5] = 4;  // a key code
    const std::vector<std::uint8_t> panel{5};
    co_await viewer->control(2, thumb_touch);  // sent on the live tile, drawn at the thumb's size
    co_await viewer->control(1, live_touch);
    co_await viewer->control(1, key);          // no size: the live encoder first
    const auto other_touch = touch(999, 999);
    co_await viewer->control(2, other_touch);  // no encoder of that size
    const std::vector<std::uint8_t> unlisted{4, 0}, power_2{10, 2}, power_off{10, 0}, power_on{10, 1};
    co_await viewer->control(1, unlisted);
    co_await viewer->control(1, power_2);
    co_await viewer->control(99, panel);           // no such subscription
    co_await viewer->control(2, panel);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return received("1280").size() >= 3; }));
    co_await zx::test::pause(300ms);
    EXPECT_EQ(received("480"), (std::vector<std::string>{as_text(thumb_touch)}));
    EXPECT_EQ(received("1280"), (std::vector<std::string>{as_text(live_touch), as_text(key), as_text(panel)}));

    co_await viewer->control(1, power_off);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return display_off(*hub, phone.serial); }));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return phones_->scrcpy(phone.serial).display_power == false; }));
    co_await viewer->control(1, power_on);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return !display_off(*hub, phone.serial); }));
    co_await finish(viewer, hub);
  }());
}

// A subscription made while the phone's encoder waits to retry after a failure is told
// the failure, not shown the old video as live.
TEST_F(ViewerSession, SubscribingToAFailingEncoderGivesItsError) {
  auto phone = add();
  sleeper_ = std::make_shared<zx::test::RecordingSleeper>(1);  // real retry waits
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    co_await viewer->send(sub(1, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    phones_->set_scrcpy(phone.serial, {{"fault", "exit"}});
    EXPECT_EQ(phones_->scrcpy_stop(phone.serial), 1);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "state:error"); }));

    const auto from = viewer->messages.size();
    co_await viewer->send(sub(2, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(2, "state:error", from); }));
    co_await zx::test::pause(300ms);
    const auto tags = viewer->trace(2, from);
    EXPECT_EQ(first(tags, 2), (std::vector<std::string>{"state:starting", "state:error"}));
    EXPECT_EQ(std::count(tags.begin(), tags.end(), std::string("state:live")), 0);
    for (const auto& m : viewer->of_type("state", from))
      if (m->id() == 2 && m->object.at("state") == "error") {
        EXPECT_FALSE(m->object.at("msg").as_string().empty());
      }
    phones_->set_scrcpy(phone.serial, {{"fault", nullptr}});
    co_await finish(viewer, hub);
  }(), 90s);
}

// A tile for a phone the bridge does not list yet (its tiles come back before the first
// device refresh, the phone re-enumerates on USB) is told so once and stays: once the
// phone is listed it shows it without a new "sub". No encoder is made meanwhile, however
// many times the tile looks for its phone.
TEST_F(ViewerSession, ATileWaitsForItsPhoneToBeListed) {
  auto phone = add();
  auto c = config();
  // The idle sweep also asks for the phones: it looks once at the start and then not
  // again within the test, so the looks counted after that are the tile's.
  c.timings.sweep_period = 1h;
  const std::string serial = phone.serial;
  auto listed = std::make_shared<std::atomic<bool>>(false);
  auto looks = std::make_shared<std::atomic<int>>(0);
  c.connected_phones = [serial, listed, looks] {
    ++*looks;
    return listed->load() ? std::vector<std::string>{serial} : std::vector<std::string>{};
  };
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    CO_ASSERT_TRUE(co_await Viewer::eventually([&] { return looks->load() >= 1; }));
    auto viewer = co_await Viewer::open(hub, timings());
    co_await viewer->send(sub(3, serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(3, "state:error"); }));
    // The attach that told the tile, then three re-attach attempts.
    const int told = looks->load();
    CO_ASSERT_TRUE(co_await Viewer::eventually([&] { return looks->load() >= told + 3; }));
    EXPECT_EQ(viewer->trace(3), std::vector<std::string>{"state:error"});
    EXPECT_TRUE(list_encoders(*hub).empty());
    const auto errors = viewer->of_type("state");
    CO_ASSERT_TRUE(!(errors.empty()));
    EXPECT_EQ(errors.back()->text,
              std::string(R"({"t":"state","id":3,"state":"error","tier":"thumb","msg":")") + kNoPhoneText + "\"}");

    listed->store(true);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(3, "key:1"); }));
    EXPECT_EQ(first(viewer->trace(3), 6), (std::vector<std::string>{"state:error", "state:starting", "video:1",
                                                                      "config:1", "state:live", "key:1"}));
    co_await finish(viewer, hub);
  }());
}

// A tier change given up while its key frame is awaited lets go of the other tier's
// encoder, which the idle sweep then stops: a "tier" back to the shown tier, and a
// "pause" during the wait.
TEST_F(ViewerSession, AnAbandonedTierChangeReleasesTheOtherEncoder) {
  auto phone = add();
  auto c = config();
  c.idle_time = 300ms;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto viewer = co_await Viewer::open(hub, timings());
    co_await viewer->send(sub(1, phone.serial));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    // Live servers launched from now on never listen: the live tier has no key frame.
    phones_->set_scrcpy(phone.serial, {{"fault", "never_listen"}});
    for (const std::string abandon : {"tier", "pause"}) {
      SCOPED_TRACE(abandon);
      const json::object to_live{{"t", "tier"}, {"id", 1}, {"tier", "live"}};
      co_await viewer->send(to_live);
      std::shared_ptr<Encoder> live;
      EXPECT_TRUE(co_await Viewer::eventually([&] {
        for (const auto& e : encoders_for_serial(*hub, phone.serial))
          if (e->tier == Tier::live) live = e;
        return live != nullptr;
      }));
      CO_ASSERT_TRUE(live != nullptr);
      if (abandon == "tier") {
        const json::object back{{"t", "tier"}, {"id", 1}, {"tier", "thumb"}};
        co_await viewer->send(back);
      } else {
        co_await viewer->send(command("pause", 1));
      }
      EXPECT_TRUE(co_await Viewer::eventually([&] { return live->cancel.cancelled(); }));
    }
    // The thumb encoder stays: shown, then held while paused.
    const auto left = encoders_for_serial(*hub, phone.serial);
    CO_ASSERT_TRUE(left.size() == 1u);
    EXPECT_EQ(left[0]->tier, Tier::thumb);
    EXPECT_FALSE(left[0]->cancel.cancelled());
    phones_->set_scrcpy(phone.serial, {{"fault", nullptr}});
    co_await finish(viewer, hub);
  }());
}

// A viewer that stops reading: frames that find the queue full are dropped and counted,
// and the encoder is asked for a key frame; a header that then cannot be queued in time
// ends the subscription, whose id is free again.
TEST_F(ViewerSession, AViewerThatStopsReading) {
  auto phone = add();
  phones_->set_scrcpy(phone.serial, {{"stream", "live"}, {"fps", 120}});
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    const auto users = [&] {
      unsigned n = 0;
      for (const auto& e : list_encoders(*hub)) n += e->active_users.load();
      return n;
    };
    auto t = timings();
    t.write_limit = 60s;
    t.subscription.text_send_limit = 30s;
    auto viewer = co_await Viewer::open(hub, t, 8192);
    co_await viewer->send(sub(1, phone.serial, "live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    auto encoder = encoders_for_serial(*hub, phone.serial).at(0);
    const auto requests = encoder->key_requests.load();

    // Stalled until a full queue made the subscription ask for a key frame.
    viewer->reading = false;
    EXPECT_TRUE(co_await Viewer::eventually([&] { return encoder->key_requests.load() > requests; }, 30s));
    viewer->reading = true;
    EXPECT_TRUE(co_await Viewer::eventually([&] {
      for (const auto* s : viewer->of_type("stats"))
        for (const auto& entry : s->object.at("subs").as_array())
          if (entry.at("dropped").to_number<std::uint64_t>() > 0) return true;
      return false;
    }));
    EXPECT_TRUE(co_await viewer->close());
    EXPECT_TRUE(co_await Viewer::eventually([&] { return users() == 0; }));

    // Now with a short wait for room: the subscription gives up, and its id is free.
    t.subscription.text_send_limit = 300ms;
    viewer = co_await Viewer::open(hub, t, 8192);
    co_await viewer->send(sub(1, phone.serial, "live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    viewer->reading = false;
    EXPECT_TRUE(co_await Viewer::eventually([&] { return users() == 0; }, 30s));
    viewer->reading = true;
    const auto from = viewer->messages.size();
    co_await viewer->send(sub(1, phone.serial, "live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "video:1", from); }));
    co_await finish(viewer, hub);
  }(), 120s);
}

// A viewer that stops reading for longer than the write limit is disconnected: the
// session returns and releases its encoders.
TEST_F(ViewerSession, StalledWritesCloseTheConnection) {
  auto phone = add();
  phones_->set_scrcpy(phone.serial, {{"stream", "live"}, {"fps", 120}});
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, config(), zx::CancelToken());
    auto t = timings();
    t.write_limit = 400ms;
    auto viewer = co_await Viewer::open(hub, t, 8192);
    co_await viewer->send(sub(1, phone.serial, "live"));
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(1, "key:1"); }));
    viewer->reading = false;
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->session_done.cancelled(); }, 30s));
    viewer->reading = true;
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->closed; }));
    co_await finish(viewer, hub);
  }(), 90s);
}

// A connection holds at most 512 subscriptions: the 513th "sub" is dropped, commands for
// the others still work, and an "unsub" makes room again, also for the id just freed.
TEST_F(ViewerSession, AtMost512SubscriptionsPerConnection) {
  auto phone = add();
  phones_->set_scrcpy(phone.serial, {{"listen_delay", 20.0}});  // the encoder stays at "starting"
  auto c = config();
  c.timings.listen_deadline = 30s;
  zx::test::run([&]() -> asio::awaitable<void> {
    auto hub = create_stream_hub(co_await asio::this_coro::executor, std::move(c), zx::CancelToken());
    auto t = timings();
    t.subscription.reattach_period = 1s;
    auto viewer = co_await Viewer::open(hub, t);
    const auto startings = [&](std::optional<std::uint32_t> id = {}) {
      std::size_t n = 0;
      for (const auto& m : viewer->messages)
        if (m.tag() == "state:starting" && (!id || m.id() == *id)) ++n;
      return n;
    };
    for (std::uint32_t id = 0; id < 512; ++id) {
      const auto s = sub(id, phone.serial);
      co_await viewer->send(s);
    }
    EXPECT_TRUE(co_await Viewer::eventually([&] { return startings() == 512; }, 60s));
    const auto over = sub(512, phone.serial);
    co_await viewer->send(over);
    const auto pause = command("pause", 511);
    co_await viewer->send(pause);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return viewer->saw(511, "state:paused"); }));
    const auto unsub = command("unsub", 0);
    co_await viewer->send(unsub);
    const auto again = sub(0, phone.serial);
    co_await viewer->send(again);
    EXPECT_TRUE(co_await Viewer::eventually([&] { return startings(0) == 2; }));
    co_await zx::test::pause(200ms);
    EXPECT_TRUE(viewer->trace(512).empty());
    EXPECT_TRUE(co_await Viewer::eventually([&] {
      const auto stats = viewer->of_type("stats");
      return !stats.empty() && stats.back()->object.at("subs").as_array().size() == 512;
    }));
    phones_->set_scrcpy(phone.serial, {{"listen_delay", 0.05}});
    co_await finish(viewer, hub);
  }(), 120s);
}
