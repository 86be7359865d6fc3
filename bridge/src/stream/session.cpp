#include "bridge/src/stream/session.hpp"

#include "bridge/src/stream/encoder.hpp"
#include "bridge/src/stream/protocol.hpp"
#include "bridge/src/stream/pump.hpp"
#include "common/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <unordered_map>
#include <vector>

namespace zx::stream {

namespace asio = boost::asio;

namespace {

struct SubscriptionHandle {
  std::string serial;
  CommandSender commands;  // dropping it ends the task
  std::shared_ptr<SubscriptionStats> stats;
  Tier tier;  // last asked for by "sub" or "tier"
};

// What the session's reading and its stats timer share. Both run on the session's
// strand, so nothing here needs a lock.
struct SessionState {
  explicit SessionState(asio::any_io_executor ex) : stats_timer(std::move(ex)) {}

  std::unordered_map<std::uint32_t, SubscriptionHandle> subs;
  std::optional<OutgoingSender> sender;  // the session's own sending handle
  asio::steady_timer stats_timer;
  bool ended = false;

  // Subscriptions the bridge ended by itself give their ids back.
  void prune() {
    std::erase_if(subs, [](const auto& entry) { return entry.second.commands.task_ended(); });
  }

  // The session's end: subscriptions close, the stats stop, and the pump is left with
  // the subscriptions' handles only.
  void end() {
    ended = true;
    subs.clear();
    sender.reset();
    stats_timer.cancel();
  }
};

void offer_stats(SessionState& state) {
  state.prune();
  if (state.subs.empty() || !state.sender) return;
  std::vector<SubscriptionStatsEntry> entries;
  entries.reserve(state.subs.size());
  for (const auto& [id, handle] : state.subs) {
    const auto& s = *handle.stats;
    entries.push_back({id, handle.tier, s.frames.load(), s.bytes.load(), s.dropped.load(), s.switches.load()});
  }
  WsMessage message = WsMessage::text_message(stats_message(entries, state.sender->queued()));
  (void)state.sender->try_send(message);  // a full queue skips this round
}

asio::awaitable<void> run_stats(std::shared_ptr<SessionState> state, Clock::duration period) {
  auto next = Clock::now();
  while (!state->ended) {
    offer_stats(*state);
    next += period;  // ticks missed while busy come one after another
    state->stats_timer.expires_at(next);
    (void)co_await state->stats_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void handle_viewer_command(const Cmd& cmd, SessionState& state, const std::shared_ptr<StreamHub>& hub,
                           const asio::any_io_executor& ex, const SubscriptionTimings& timings) {
  state.prune();
  auto& subs = state.subs;
  if (cmd.t == "sub") {
    if (!cmd.serial || !valid_serial(*cmd.serial) || subs.size() >= kMaxSubscriptions || subs.contains(cmd.id) ||
        !state.sender)
      return;
    const Tier tier = cmd.tier.value_or(Tier::thumb);
    auto stats = std::make_shared<SubscriptionStats>();
    auto [sender, receiver] = make_command_channel();
    // On the connection's strand, beside the pump: a frame wakes the subscription, whose
    // hand-over to the pump then queues on a strand already running instead of a second
    // hop through the scheduler, and a burst for several tiles ends in one pump turn.
    asio::co_spawn(ex,
                   run_subscription(cmd.id, *cmd.serial, tier, hub, *state.sender, stats, std::move(receiver), timings),
                   asio::detached);
    subs.emplace(cmd.id, SubscriptionHandle{*cmd.serial, std::move(sender), std::move(stats), tier});
    return;
  }
  const auto it = subs.find(cmd.id);
  if (it == subs.end()) return;
  auto& handle = it->second;
  if (cmd.t == "unsub") {
    subs.erase(it);
  } else if (cmd.t == "tier") {
    if (!cmd.tier) return;
    handle.tier = *cmd.tier;
    handle.commands.send(SubscriptionCommand::to_tier(*cmd.tier));
  } else if (cmd.t == "pause") {
    handle.commands.send(SubscriptionCommand::pause(cmd.on.value_or(true)));
  } else if (cmd.t == "key") {
    handle.commands.send(SubscriptionCommand::key());
  }
}

// One binary message: a control packet for the phone behind one of the subscriptions.
asio::awaitable<void> route_control(std::span<const std::uint8_t> message, SessionState& state, StreamHub& hub) {
  const auto control = split_control_message(message);
  if (!control) co_return;
  state.prune();
  const auto it = state.subs.find(control->id);
  if (it == state.subs.end()) co_return;
  const std::string serial = it->second.serial;
  if (!check_control_packet(control->packet)) co_return;
  if (const auto off = display_power_off(control->packet)) set_display_off(hub, serial, *off);
  const auto target = control_target_size(control->packet);
  for (const auto& encoder : encoders_for_serial(hub, serial)) {
    if (!encoder->running.load()) continue;
    if (target) {
      std::uint32_t width = 0, height = 0;
      {
        std::lock_guard lock(encoder->encoder_lock);
        width = encoder->cache.width;
        height = encoder->cache.height;
      }
      if (width != target->width || height != target->height) continue;
    }
    if (co_await send_control_packet(*encoder, control->packet)) co_return;
  }
}

asio::awaitable<bool> wait_done(CancelToken done) {
  auto [ec] = co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec && !done.cancelled()) throw boost::system::system_error(ec);
  co_return true;
}

// Ends the session's part when the session is left at any point, also when unwound.
struct EndOnExit {
  std::shared_ptr<SessionState> state;
  ~EndOnExit() { state->end(); }
};

}  // namespace

asio::awaitable<void> run_viewer_session(std::shared_ptr<ViewerWebSocket> ws, std::shared_ptr<StreamHub> hub) {
  const ViewerTimings timings;
  co_await run_viewer_session(std::move(ws), std::move(hub), timings);
}

asio::awaitable<void> run_viewer_session(std::shared_ptr<ViewerWebSocket> ws, std::shared_ptr<StreamHub> hub,
                                         ViewerTimings timings) {
  const auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_outgoing_queue(kOutgoingCapacity);

  // The pump writes on this strand too: one reader and one writer on the stream.
  CancelToken pump_done;
  asio::co_spawn(ex, run_ws_pump(std::move(receiver), ws, timings.write_limit),
                 [pump_done](std::exception_ptr) { pump_done.cancel(); });

  auto state = std::make_shared<SessionState>(ex);
  state->sender.emplace(std::move(sender));
  {
    EndOnExit end_on_exit{state};
    asio::co_spawn(ex, run_stats(state, timings.stats_period), asio::detached);

    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const auto data = buffer.cdata();
      const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      if (ws->got_text()) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (const auto cmd = parse_cmd(text)) handle_viewer_command(*cmd, *state, hub, ex, timings.subscription);
      } else {
        co_await route_control(bytes, *state, *hub);
      }
    }
  }
  // A pump stuck on a viewer that does not read is left to finish by itself.
  (void)co_await run_with_timeout(wait_done(pump_done), timings.pump_wait);
}

}  // namespace zx::stream
