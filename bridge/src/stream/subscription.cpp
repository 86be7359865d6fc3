#include "bridge/src/stream/subscription.hpp"

#include "bridge/src/stream/fanout.hpp"
#include "bridge/src/stream/protocol.hpp"
#include "common/guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

namespace zx::stream {

namespace asio = boost::asio;

namespace {

// A subscription's hold on one encoder as an active user, released when dropped.
struct Attachment {
  Attachment(std::shared_ptr<Encoder> encoder, BroadcastReceiver<SharedPacket> receiver, Tier tier)
      : encoder(std::move(encoder)), receiver(std::move(receiver)), tier(tier) {}
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { set_encoder_idle(*encoder, false); }

  std::vector<SharedPacket> backlog;  // delivered before anything newer
  std::shared_ptr<Encoder> encoder;
  BroadcastReceiver<SharedPacket> receiver;
  SharedPacket config;  // the last configuration packet seen
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  const Tier tier;
  bool header_sent = false;
  bool wait_for_key = true;
  // The encoder was failing when attached: its cached video is of a session that is gone.
  std::optional<std::string> error;
  // After the broadcast ended: not looked at again before this time.
  std::optional<Clock::time_point> closed_until;
};

bool holds_key_frame(const std::vector<SharedPacket>& packets) {
  return std::ranges::any_of(packets, [](const SharedPacket& p) {
    const auto* frame = std::get_if<FramePacket>(&*p);
    return frame && frame->key;
  });
}

enum class End { closed, failed };

class Subscription {
 public:
  Subscription(std::uint32_t id, std::string serial, Tier tier, std::shared_ptr<StreamHub> hub, OutgoingSender queue,
               std::shared_ptr<SubscriptionStats> stats, CommandReceiver commands, SubscriptionTimings timings)
      : id_(id),
        serial_(std::move(serial)),
        tier_(tier),
        hub_(std::move(hub)),
        queue_(std::move(queue)),
        stats_(std::move(stats)),
        commands_(std::move(commands)),
        timings_(timings),
        rng_(std::random_device{}()) {}

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Releases every hold: the pending and current attachments, then the paused hold.
  ~Subscription() {
    ticker_stop_.cancel();
    pending_.reset();
    current_.reset();
    if (paused_hold_) set_encoder_idle(*std::exchange(paused_hold_, nullptr), true);
  }

  asio::awaitable<End> run() {
    if (!co_await attach_current()) co_return End::failed;
    // The re-attach timer is a task of its own that wakes this loop, so waiting for the
    // next packet needs no timed race: one per frame costs more than the frame.
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_ticker(commands_.wake(), ticks_, ticker_stop_, timings_.reattach_period), asio::detached);
    for (;;) {
      const unsigned start = rng_() % 4;
      bool handled = false;
      for (unsigned i = 0; i < 4 && !handled; ++i) {
        switch ((start + i) % 4) {
          case 0: {
            auto take = commands_.try_recv();
            if (take.command) {
              handled = true;
              const SubscriptionCommand command = *take.command;
              if (!co_await handle_command(command)) co_return End::failed;
            } else if (take.closed) {
              co_return End::closed;
            }
            break;
          }
          case 1: {
            if (!current_) break;
            auto item = poll(*current_);
            if (!item) break;
            handled = true;
            if (!co_await handle_current(*item)) co_return End::failed;
            break;
          }
          case 2: {
            if (!pending_) break;
            auto item = poll(*pending_);
            if (!item) break;
            handled = true;
            if (!co_await handle_pending(*item)) co_return End::failed;
            break;
          }
          default: {
            if (ticks_->load() == 0) break;
            handled = true;
            ticks_->fetch_sub(1);
            if (!co_await handle_timer()) co_return End::failed;
            break;
          }
        }
      }
      if (!handled) co_await wait_for_sources();
    }
  }

  // The bridge ends the subscription: the session frees the id, and the viewer learns
  // why, when there is room for one more message.
  void report_end() {
    commands_.close();
    const std::optional<std::string> text(kQueueFullText);
    WsMessage message = WsMessage::text_message(state_message(id_, "error", shown_tier(), text));
    (void)queue_.try_send(message);
  }

 private:
  Tier shown_tier() const { return current_ ? current_->tier : tier_; }

  // Joins the encoder's broadcast and takes its cache in one step. Null when the phone
  // is not connected.
  std::unique_ptr<Attachment> attach_subscription(Tier tier) {
    auto encoder = ensure_encoder(hub_, serial_, tier, false);
    if (!encoder) return nullptr;
    auto snapshot = subscribe_encoder_packets(encoder);
    auto a = std::make_unique<Attachment>(std::move(encoder), std::move(snapshot.receiver), tier);
    // The cache outlives a failed session: replayed only while the encoder runs, so a
    // viewer joining an encoder that waits to retry is told the failure rather than
    // shown the old video as live.
    switch (snapshot.status.kind) {
      case EncoderStatus::Kind::Running:
        if (snapshot.packets) {
          a->backlog = std::move(*snapshot.packets);
        } else {
          request_key_frame(*a->encoder);
        }
        break;
      case EncoderStatus::Kind::Error:
        a->error = snapshot.status.text;
        break;
      case EncoderStatus::Kind::Starting:
        break;
    }
    return a;
  }

  // A phone the bridge does not list (yet) is no reason to end the tile: the viewer is
  // told once, and the timer attaches as soon as the phone is listed.
  asio::awaitable<bool> attach_current() {
    auto a = attach_subscription(tier_);
    if (!a) {
      static const std::string no_phone(kNoPhoneText);
      co_return co_await send_state_message("error", &no_phone);
    }
    const bool started = co_await send_state_message("starting", nullptr);
    current_ = std::move(a);
    if (!started) co_return false;
    if (current_->error) {
      const std::string text = *current_->error;
      if (!co_await send_state_message("error", &text)) co_return false;
    }
    co_return co_await flush_backlog();
  }

  asio::awaitable<bool> flush_backlog() {
    if (!current_) co_return true;
    const std::vector<SharedPacket> backlog = std::exchange(current_->backlog, {});
    for (const auto& packet : backlog) {
      if (!co_await deliver_packet(packet)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> promote_attachment(std::unique_ptr<Attachment> a) {
    current_.reset();
    stats_->switches.fetch_add(1);
    current_ = std::move(a);
    co_return co_await flush_backlog();
  }

  asio::awaitable<bool> deliver_packet(const SharedPacket& packet) {
    if (!current_) co_return true;
    Attachment& c = *current_;
    if (const auto* session = std::get_if<SessionPacket>(&*packet)) {
      c.size.emplace(session->width, session->height);
      c.config.reset();
      c.header_sent = false;
      c.wait_for_key = true;
      co_return true;
    }
    if (std::holds_alternative<ConfigPacket>(*packet)) {
      c.config = packet;
      c.header_sent = false;
      c.wait_for_key = true;
      co_return true;
    }
    const auto* frame = std::get_if<FramePacket>(&*packet);
    if (!frame) co_return true;
    if (!frame->key) {
      if (c.wait_for_key) {
        stats_->dropped.fetch_add(1);
        co_return true;
      }
      co_return send_frame(c, packet, *frame);
    }
    if (!c.header_sent) {
      if (!c.config || !c.size) {
        request_key_frame(*c.encoder);
        co_return true;
      }
      c.header_sent = true;
      ++gen_;
      VideoHeader header{id_, gen_, c.tier, c.size->first, c.size->second, encoder_device_name(*c.encoder)};
      std::string text = video_header_message(header);
      if (!co_await send_text_timed(std::move(text))) co_return false;
      const auto& config = std::get<ConfigPacket>(*c.config);
      WsMessage message = encode_frame(id_, kKindConfig, 0, gen_, 0, c.config, config.bytes);
      if (!co_await queue_.send(std::move(message), timings_.text_send_limit)) co_return false;
      last_state_.clear();  // "live" follows every header
      if (!co_await send_state_message("live", nullptr)) co_return false;
    }
    co_return send_frame(c, packet, *frame);
  }

  // Offers a frame without waiting; false only when the queue is closed.
  bool send_frame(Attachment& c, const SharedPacket& packet, const FramePacket& frame) {
    WsMessage message =
        encode_frame(id_, kKindFrame, frame.key ? kFlagKey : 0, gen_, frame.pts, packet, frame.bytes);
    switch (queue_.try_send(message)) {
      case Offer::sent:
        stats_->frames.fetch_add(1);
        stats_->bytes.fetch_add(frame.bytes.size());
        c.wait_for_key = false;
        return true;
      case Offer::full:
        stats_->dropped.fetch_add(1);
        c.wait_for_key = true;
        request_key_frame(*c.encoder);
        return true;
      case Offer::closed:
        return false;
    }
    return false;
  }

  // `msg` (may be null) must outlive the call.
  asio::awaitable<bool> send_state_message(std::string_view state, const std::string* msg) {
    std::string key = std::string(state) + ":" + (msg ? *msg : std::string());
    if (key == last_state_) co_return true;
    last_state_ = std::move(key);
    std::optional<std::string> text;
    if (msg) text = *msg;
    std::string message = state_message(id_, state, shown_tier(), text);
    co_return co_await send_text_timed(std::move(message));
  }

  asio::awaitable<bool> send_text_timed(std::string text) {
    WsMessage message = WsMessage::text_message(std::move(text));
    co_return co_await queue_.send(std::move(message), timings_.text_send_limit);
  }

  // The next event of an attachment's broadcast, without waiting. After the end of the
  // broadcast the attachment is left alone for a pause, so a dead encoder does not spin.
  std::optional<BroadcastItem<SharedPacket>> poll(Attachment& a) {
    if (a.closed_until) {
      if (Clock::now() < *a.closed_until) return std::nullopt;
      a.closed_until.reset();
    }
    auto item = a.receiver.try_recv();
    if (item && std::holds_alternative<BroadcastClosed>(*item)) a.closed_until = Clock::now() + timings_.closed_pause;
    return item;
  }

  asio::awaitable<bool> handle_current(const BroadcastItem<SharedPacket>& item) {
    if (std::holds_alternative<BroadcastLagged>(item)) {
      stats_->dropped.fetch_add(1);
      current_->wait_for_key = true;
      request_key_frame(*current_->encoder);
      co_return true;
    }
    if (std::holds_alternative<BroadcastClosed>(item)) co_return true;
    const SharedPacket packet = std::get<SharedPacket>(item);
    if (const auto* status = std::get_if<StatusPacket>(&*packet)) {
      switch (status->status.kind) {
        case EncoderStatus::Kind::Starting:
          co_return co_await send_state_message("starting", nullptr);
        case EncoderStatus::Kind::Running:
          co_return true;
        case EncoderStatus::Kind::Error:
          current_->header_sent = false;
          current_->wait_for_key = true;
          co_return co_await send_state_message("error", &status->status.text);
      }
      co_return true;
    }
    co_return co_await deliver_packet(packet);
  }

  asio::awaitable<bool> handle_pending(const BroadcastItem<SharedPacket>& item) {
    Attachment& p = *pending_;
    if (std::holds_alternative<BroadcastLagged>(item)) {
      request_key_frame(*p.encoder);
      co_return true;
    }
    if (std::holds_alternative<BroadcastClosed>(item)) co_return true;
    const SharedPacket& packet = std::get<SharedPacket>(item);
    if (std::holds_alternative<SessionPacket>(*packet)) {
      p.backlog.clear();
      p.backlog.push_back(packet);
    } else if (std::holds_alternative<ConfigPacket>(*packet)) {
      std::erase_if(p.backlog, [](const SharedPacket& q) { return !std::holds_alternative<SessionPacket>(*q); });
      p.backlog.push_back(packet);
    } else if (const auto* frame = std::get_if<FramePacket>(&*packet); frame && frame->key) {
      p.backlog.push_back(packet);
      auto promoted = std::exchange(pending_, nullptr);
      co_return co_await promote_attachment(std::move(promoted));
    }
    co_return true;
  }

  // A current encoder stopped by the idle sweep is replaced by a fresh attachment; a
  // tile still waiting for its phone tries again.
  asio::awaitable<bool> handle_timer() {
    if (paused_) co_return true;
    if (!current_) co_return co_await attach_current();
    if (!current_->encoder->cancel.cancelled()) co_return true;
    current_.reset();
    co_return co_await attach_current();
  }

  asio::awaitable<bool> handle_command(const SubscriptionCommand command) {
    switch (command.kind) {
      case SubscriptionCommand::Kind::pause:
        if (command.on == paused_) co_return true;
        paused_ = command.on;
        if (paused_) {
          // The paused hold first, so the encoder never looks unused in between.
          if (current_) {
            paused_hold_ = ensure_encoder(hub_, serial_, current_->tier, true);
            current_.reset();
          }
          pending_.reset();
          co_return co_await send_state_message("paused", nullptr);
        } else {
          auto hold = std::exchange(paused_hold_, nullptr);
          const bool attached = co_await attach_current();
          if (hold) set_encoder_idle(*hold, true);
          co_return attached;
        }
      case SubscriptionCommand::Kind::tier: {
        tier_ = command.tier;
        if (paused_) co_return true;
        if (current_ && current_->tier == command.tier) {
          pending_.reset();
          co_return true;
        }
        if (pending_ && pending_->tier == command.tier) co_return true;
        pending_.reset();
        auto a = attach_subscription(command.tier);
        if (!a) co_return true;  // the phone is gone: the video shown goes on until it ends
        if (!current_ || holds_key_frame(a->backlog)) co_return co_await promote_attachment(std::move(a));
        pending_ = std::move(a);
        co_return true;
      }
      case SubscriptionCommand::Kind::key:
        if (current_) {
          current_->wait_for_key = true;
          request_key_frame(*current_->encoder);
        }
        co_return true;
    }
    co_return true;
  }

  // Sleeps until a command, a packet of either attachment or a timer tick may be ready.
  // The attachments' broadcasts wake the one wake-up that commands and ticks use, armed
  // once per sleep: a frame costs each subscription one notify.
  asio::awaitable<void> wait_for_sources() {
    const auto& wake = commands_.wake();
    Deadline deadline = Deadline::max();
    for (Attachment* a : {current_.get(), pending_.get()}) {
      if (!a) continue;
      if (a->closed_until) {
        deadline = std::min(deadline, *a->closed_until);
        continue;
      }
      if (!a->receiver.arm(wake)) co_return;  // a packet is ready already
    }
    // Only an attachment paused after its broadcast ended needs a deadline of its own.
    if (deadline == Deadline::max())
      co_await wake->wait();
    else
      (void)co_await run_guarded(wait_wake(wake), nullptr, deadline);
  }

  static asio::awaitable<bool> wait_wake(std::shared_ptr<Notify> wake) {
    co_await wake->wait();
    co_return true;
  }

  static asio::awaitable<bool> wait_stop(CancelToken stop) {
    co_await wait_cancelled(&stop);
    co_return true;
  }

  // Counts a tick every `period` (the first at once) and wakes the loop, until `stop`.
  static asio::awaitable<void> run_ticker(std::shared_ptr<Notify> wake,
                                          std::shared_ptr<std::atomic<std::uint64_t>> ticks, CancelToken stop,
                                          Clock::duration period) {
    for (Deadline next = Clock::now();; next += period) {
      if (next > Clock::now()) {
        auto slept = co_await run_guarded(wait_stop(stop), &stop, next);
        if (slept || slept.error() == GuardEnd::cancelled) co_return;
      }
      if (stop.cancelled()) co_return;
      ticks->fetch_add(1);
      wake->notify();
    }
  }

  const std::uint32_t id_;
  const std::string serial_;
  Tier tier_;  // the wanted tier
  bool paused_ = false;
  std::unique_ptr<Attachment> current_;
  std::unique_ptr<Attachment> pending_;
  std::shared_ptr<Encoder> paused_hold_;
  std::uint16_t gen_ = 0;
  std::string last_state_;
  const std::shared_ptr<StreamHub> hub_;
  OutgoingSender queue_;
  const std::shared_ptr<SubscriptionStats> stats_;
  CommandReceiver commands_;
  const SubscriptionTimings timings_;
  std::minstd_rand rng_;
  // Ticks of the re-attach timer not yet handled; the ticker stops with the subscription.
  std::shared_ptr<std::atomic<std::uint64_t>> ticks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  CancelToken ticker_stop_;
};

}  // namespace

asio::awaitable<void> run_subscription(std::uint32_t id, std::string serial, Tier tier, std::shared_ptr<StreamHub> hub,
                                       OutgoingSender queue, std::shared_ptr<SubscriptionStats> stats,
                                       CommandReceiver commands, SubscriptionTimings timings) {
  Subscription subscription(id, std::move(serial), tier, std::move(hub), std::move(queue), std::move(stats),
                            std::move(commands), timings);
  const End end = co_await subscription.run();
  if (end != End::closed) subscription.report_end();
}

}  // namespace zx::stream
