#include "bridge/src/stream/encoder.hpp"

#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/reader.hpp"
#include "common/guard.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace zx::stream {

namespace {

constexpr auto kControlWriteLimit = 3s;
constexpr auto kOutputAfterEnd = 300ms;
constexpr std::array<std::uint8_t, 2> kDisplayOff{10, 0};
constexpr std::array<std::uint8_t, 2> kDisplayOn{10, 1};
constexpr std::array<std::uint8_t, 1> kResetVideo{17};

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

void shut_sending(const std::shared_ptr<tcp::socket>& control) {
  if (!control) return;
  boost::system::error_code ignored;
  control->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> write_all(std::shared_ptr<tcp::socket> control, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(*control, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == bytes.size();
}

asio::awaitable<bool> sleep_for(StreamSleeper& sleeper, StreamClockBase::duration duration) {
  co_await sleeper.sleep(duration);
  co_return true;
}

// Optional only because the guard needs a default-constructible value.
asio::awaitable<std::optional<std::expected<ScrcpySession, std::string>>> start_session(ScrcpyStart start) {
  co_return co_await start_scrcpy_session(std::move(start));
}

// Swaps the control connection in the slot; the one taken out has its sending side shut.
asio::awaitable<void> install_control(Encoder& encoder, std::shared_ptr<tcp::socket> control) {
  auto permit = co_await encoder.control_lock.async_acquire(asio::use_awaitable);
  shut_sending(std::exchange(encoder.control, std::move(control)));
}

struct SessionEnd {
  std::optional<std::string> reason;  // none: the encoder was stopped
};

// The session's packets, counted and published by the reader's task as it reads them:
// a frame reaches the viewers without first waiting for the session loop's turn on a
// busy run time. Closed at the session's end, so nothing of an ended session is
// published after it; `open` and `first_key` are read and written under the encoder's
// "encoder" lock.
class SessionFeed {
 public:
  SessionFeed(std::shared_ptr<Encoder> encoder, StreamClockBase::time_point started_at)
      : encoder_(std::move(encoder)), started_at_(started_at) {}

  void operator()(const SharedPacket& packet) {
    Encoder& e = *encoder_;
    const auto* frame = std::get_if<FramePacket>(&*packet);
    std::lock_guard lock(e.encoder_lock);
    if (!open_) return;
    if (frame) {
      e.frames.fetch_add(1);
      e.bytes.fetch_add(frame->bytes.size());
      if (frame->key && !first_key_) {
        first_key_ = true;
        e.start_ms.store(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(StreamClockBase::now() - started_at_).count()));
        // One hold: a viewer joining now sees Running only with the key frame cached.
        publish_packet(e, packet);
        publish_packet(e, share_packet(StatusPacket{EncoderStatus::running()}));
        return;
      }
    }
    publish_packet(e, packet);
  }

  // Ends the feed; true when the session showed a key frame.
  bool close() {
    std::lock_guard lock(encoder_->encoder_lock);
    open_ = false;
    return first_key_;
  }

 private:
  const std::shared_ptr<Encoder> encoder_;
  const StreamClockBase::time_point started_at_;
  bool open_ = true;
  bool first_key_ = false;
};

class SessionLoop {
 public:
  SessionLoop(Encoder& encoder, ScrcpySession& session, PacketChannel& packets)
      : encoder_(encoder), session_(session), packets_(packets) {}

  asio::awaitable<SessionEnd> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer key_timer(ex);
    std::optional<StreamClockBase::time_point> key_due;
    std::array<char, 2048> output;
    for (;;) {
      key_timer.expires_at(key_due ? *key_due : StreamClockBase::time_point::max());
      // Every branch's outcome comes back, the losers' too, so nothing taken by a
      // branch that lost the race is dropped.
      auto [order, cancel_error, key_error, output_error, output_n, packet_error, packet, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, wait_cancelled(&encoder_.cancel), asio::deferred),
              asio::co_spawn(ex, encoder_.key_wake.wait(), asio::deferred),
              session_.output.async_read_some(asio::buffer(output), asio::deferred),
              packets_.async_receive(asio::deferred), key_timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)cancel_error;

      // Fixed priority: cancellation, key request, server output, packet.
      if (encoder_.cancel.cancelled()) co_return SessionEnd{};
      if (!key_error || !timer_error) {
        const auto take = take_key_request(encoder_, StreamClockBase::now());
        key_due = take.due;
        if (take.send && !co_await send_control_packet(encoder_, kResetVideo))
          co_return SessionEnd{"mất kênh điều khiển"};
      }
      if (output_n > 0) {
        for (const auto& line : output_lines(std::string_view(output.data(), output_n)))
          log_line("[scrcpy] " + who() + ": " + line);
      }
      if (output_error && output_error != asio::error::operation_aborted)
        co_return SessionEnd{"scrcpy-server đã thoát"};
      if (packet_error && packet_error != asio::error::operation_aborted && packet_error != asio::experimental::error::channel_cancelled)
        co_return SessionEnd{"mất hình"};
      // The reader publishes what it reads; the channel brings only its failure.
      if (!packet_error && packet) {
        if (const auto* status = std::get_if<StatusPacket>(&*packet))
          co_return SessionEnd{"mất hình: " + status->status.text};
      }
    }
  }

 private:
  std::string who() const { return encoder_.serial + " " + std::string(tier_text(encoder_.tier)); }

  Encoder& encoder_;
  ScrcpySession& session_;
  PacketChannel& packets_;
};

// When the encoder stops with the display off, the phone gets its display back unless
// another running encoder of it still shows the screen. Each encoder clears its own
// running flag first, so when both tiers stop together the last one to decide turns
// the display on.
asio::awaitable<void> restore_display(StreamHub& hub, Encoder& encoder) {
  encoder.running.store(false);
  // Taken before "screen", so no lock nests in another: an encoder the sweep removes
  // meanwhile is still in the list, and its running flag still tells.
  const auto phone_encoders = encoders_for_serial(hub, encoder.serial);
  bool turn_on = false;
  {
    std::lock_guard screen(hub.screen_lock);
    const auto it = hub.screen.find(encoder.serial);
    if (it == hub.screen.end() || !it->second) co_return;
    bool other_running = false;
    for (const auto& other : phone_encoders)
      if (other.get() != &encoder && other->running.load()) other_running = true;
    if (!other_running) {
      hub.screen.erase(it);
      turn_on = true;
    }
  }
  if (!turn_on) co_return;
  (void)co_await send_control_packet(encoder, kDisplayOn);
  asio::steady_timer pause(co_await asio::this_coro::executor, hub.config.timings.display_on_wait);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

StreamClockBase::duration retry_delay(const StreamTimings& timings, std::uint32_t failures) {
  return timings.retry_delays[std::min<std::size_t>(failures, timings.retry_delays.size() - 1)];
}

asio::awaitable<bool> send_control_packet(Encoder& encoder, std::span<const std::uint8_t> bytes) {
  auto permit = co_await encoder.control_lock.async_acquire(asio::use_awaitable);
  if (!encoder.control) co_return false;
  auto written = co_await run_with_timeout(write_all(encoder.control, bytes), kControlWriteLimit);
  if (written && *written) co_return true;
  shut_sending(std::exchange(encoder.control, nullptr));
  co_return false;
}

asio::awaitable<void> run_encoder(std::shared_ptr<StreamHub> hub, std::shared_ptr<Encoder> encoder) {
  auto ex = co_await asio::this_coro::executor;
  Encoder& e = *encoder;
  const std::string who = e.serial + " " + std::string(tier_text(e.tier));
  std::uint32_t failures = 0;
  // The last session's server output stays open until its retry delay is over.
  std::optional<tcp::socket> last_output;

  while (!e.cancel.cancelled()) {
    publish_to_encoder(e, share_packet(StatusPacket{EncoderStatus::starting()}));
    const auto started_at = StreamClockBase::now();
    auto permit = co_await hub->launch.acquire(e.cancel);
    if (!permit) break;
    ScrcpyStart start{
        .server = hub->config.adb_server,
        .jar = &hub->config.jar,
        .jar_locks = &hub->jar,
        .scid_counter = &hub->scid_counter,
        .serial = e.serial,
        .options = e.tier == Tier::live ? hub->config.live : hub->config.thumb,
        .listen_deadline = hub->config.timings.listen_deadline,
    };
    auto guarded = co_await run_guarded(start_session(std::move(start)), e.cancel, Deadline::max());
    permit->release();
    if (!guarded) break;  // stopped while starting: the start was abandoned
    auto& started = **guarded;

    if (!started) {
      log_line("[stream] " + who + " không mở được: " + started.error());
      publish_to_encoder(e, share_packet(StatusPacket{EncoderStatus::error(started.error())}));
    } else {
      ScrcpySession session = std::move(*started);
      e.starts.fetch_add(1);
      {
        std::lock_guard lock(e.encoder_lock);
        e.cache.device_name = session.device_name;
      }
      co_await install_control(e, session.control);
      e.running.store(true);
      if (display_off(*hub, e.serial)) (void)co_await send_control_packet(e, kDisplayOff);

      TaskHandle drain = spawn_task(ex, drain_socket(session.control));
      auto packets = std::make_shared<PacketChannel>(ex, kPacketChannelCapacity);
      auto feed = std::make_shared<SessionFeed>(encoder, started_at);
      PacketSink sink = [feed](const SharedPacket& packet) { (*feed)(packet); };
      TaskHandle reader = spawn_task(ex, read_scrcpy_packets(std::move(session.video), packets, std::move(sink)));

      SessionLoop loop(e, session, *packets);
      const SessionEnd end = co_await loop.run();
      if (feed->close()) failures = 0;

      if (!end.reason) co_await restore_display(*hub, e);
      e.running.store(false);
      co_await install_control(e, nullptr);
      reader.abort();
      drain.abort();
      packets->close();
      if (!end.reason) break;

      const std::string printed = co_await collect_server_output(session.output, kOutputAfterEnd);
      const std::string text = printed.empty() ? *end.reason : *end.reason + " (" + printed + ")";
      log_line("[stream] " + who + ": " + text);
      publish_to_encoder(e, share_packet(StatusPacket{EncoderStatus::error(text)}));
      last_output.emplace(std::move(session.output));
    }

    auto waited =
        co_await run_guarded(sleep_for(*hub->config.sleeper, retry_delay(hub->config.timings, failures)), e.cancel,
                             Deadline::max());
    if (!waited) break;
    ++failures;
    last_output.reset();
  }
  e.running.store(false);
}

}  // namespace zx::stream
