/*
 * Keeps one Encoder per serial and tier in hub.devices; ensure_encoder creates it and spawns
 * run_encoder for it on the hub's executor. Each encoder counts its active users and paused
 * holders and records since when it has been idle. A detached sweep coroutine calls
 * sweep_idle_encoders every sweep_period. It cancels and drops encoders idle past their limit, and
 * prunes the jar locks and screen flags of phones neither connected nor still holding an encoder.
 * devices_lock is always taken before an encoder's idle_lock, and connected_phones is called
 * outside devices_lock.
 */
#include "bridge/src/stream/hub.hpp"

#include "bridge/src/stream/encoder.hpp"
#include "common/guard.hpp"
#include "common/random.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace asio = boost::asio;

namespace zx::stream {

namespace {

asio::awaitable<bool> wait_timer(asio::steady_timer& timer) {
  // as_tuple turns a cancelled or failed wait into an error code, and so into false, instead of an
  // exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> run_idle_sweep(std::weak_ptr<StreamHub> weak, CancelToken cancel,
                                     StreamClockBase::duration period) {
  // Holds only a weak_ptr, so the sweep never keeps the hub alive and ends once the hub is gone.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = StreamClockBase::now();  // the first tick comes at once
  for (;;) {
    timer.expires_at(next);
    auto ticked = co_await run_guarded(wait_timer(timer), cancel, Deadline::max());
    // A falsy result from the guarded wait ends the sweep.
    if (!ticked) co_return;
    // Each deadline follows the previous one, not the sweep's finish, so a 500 ms period ticks at
    // 0, 500 and 1000 ms even when a sweep runs slowly.
    next += period;
    auto hub = weak.lock();
    if (!hub) co_return;
    sweep_idle_encoders(*hub, StreamClockBase::now());
  }
}

}  // namespace

asio::awaitable<void> StreamSleeper::sleep(StreamClockBase::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // The error code is discarded, so a cancelled sleep just ends early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

StreamHub::StreamHub(asio::any_io_executor executor, StreamConfig config, CancelToken cancel,
                     std::uint32_t scid_seed)
    : executor(std::move(executor)),
      config(std::move(config)),
      launch(std::max<std::size_t>(this->config.launch_limit, 1)),
      cancel(std::move(cancel)),
      scid_counter(scid_seed) {}

std::shared_ptr<StreamHub> create_stream_hub(asio::any_io_executor executor, StreamConfig config, CancelToken cancel) {
  std::array<unsigned char, 4> seed{};
  random_bytes(seed);
  // Assembled little-endian: bytes 01 02 03 04 give 0x04030201 as the session id counter's start.
  const std::uint32_t first = std::uint32_t{seed[0]} | std::uint32_t{seed[1]} << 8 | std::uint32_t{seed[2]} << 16 |
                              std::uint32_t{seed[3]} << 24;
  auto hub = std::make_shared<StreamHub>(executor, std::move(config), std::move(cancel), first);
  spawn(executor, run_idle_sweep(hub, hub->cancel, hub->config.timings.sweep_period), asio::detached);
  return hub;
}

std::shared_ptr<Encoder> ensure_encoder(const std::shared_ptr<StreamHub>& hub, const std::string& serial, Tier tier,
                                        bool paused_holder) {
  // An unset connected_phones admits every serial; a set one rejects unlisted serials before
  // devices gains an entry.
  if (hub->config.connected_phones) {
    const auto phones = hub->config.connected_phones();
    if (std::find(phones.begin(), phones.end(), serial) == phones.end()) return nullptr;
  }
  std::shared_ptr<Encoder> encoder;
  bool created = false;
  {
    std::lock_guard devices(hub->devices_lock);
    auto& tiers = hub->devices[serial];
    auto& slot = tiers[tier];
    if (!slot) {
      slot = std::make_shared<Encoder>(serial, tier, hub->cancel.child(), hub->config.timings.key_window);
      created = true;
    }
    encoder = slot;
    // Counted under "devices": the sweep cannot remove it between finding and counting.
    std::lock_guard idle(encoder->idle_lock);
    // A paused hold starts the idle clock only when there is no active user and the clock is not
    // already running; an active user stops the clock.
    if (paused_holder) {
      encoder->paused_holders.fetch_add(1);
      if (encoder->active_users.load() == 0 && !encoder->idle_since) encoder->idle_since = StreamClockBase::now();
    } else {
      encoder->active_users.fetch_add(1);
      encoder->idle_since.reset();
    }
  }
  // Spawned after devices_lock is released, and only by the caller that filled the slot.
  if (created) spawn(hub->executor, run_encoder(hub, encoder), asio::detached);
  return encoder;
}

void set_encoder_idle(Encoder& encoder, bool paused_holder) {
  std::lock_guard idle(encoder.idle_lock);
  auto& count = paused_holder ? encoder.paused_holders : encoder.active_users;
  // A count already at 0 is left alone, so an unmatched release cannot wrap the unsigned counter.
  if (count.load() > 0) count.fetch_sub(1);
  // The clock starts once no active user is left, and an earlier start time is kept.
  if (encoder.active_users.load() == 0 && !encoder.idle_since) encoder.idle_since = StreamClockBase::now();
}

std::vector<std::shared_ptr<Encoder>> encoders_for_serial(const StreamHub& hub, const std::string& serial) {
  std::vector<std::shared_ptr<Encoder>> out;
  std::lock_guard devices(hub.devices_lock);
  const auto phone = hub.devices.find(serial);
  if (phone == hub.devices.end()) return out;
  // Live comes before thumb, whatever the map's own order.
  for (Tier tier : {Tier::live, Tier::thumb}) {
    if (const auto it = phone->second.find(tier); it != phone->second.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::shared_ptr<Encoder>> list_encoders(const StreamHub& hub) {
  std::vector<std::shared_ptr<Encoder>> out;
  std::lock_guard devices(hub.devices_lock);
  for (const auto& [serial, tiers] : hub.devices)
    for (const auto& [tier, encoder] : tiers) out.push_back(encoder);
  return out;
}

EncoderStats encoder_stats(const Encoder& encoder) {
  EncoderStats stats;
  {
    // Width and height change with the cache under encoder_lock; the counters are atomics read one
    // at a time, so together they are not one instant's snapshot.
    std::lock_guard lock(encoder.encoder_lock);
    stats.width = encoder.cache.width;
    stats.height = encoder.cache.height;
  }
  stats.frames = encoder.frames.load();
  stats.bytes = encoder.bytes.load();
  stats.starts = encoder.starts.load();
  stats.start_ms = encoder.start_ms.load();
  stats.key_requests = encoder.key_requests.load();
  return stats;
}

void sweep_idle_encoders(StreamHub& hub, StreamClockBase::time_point now) {
  // Read before "devices": the device list has a lock of its own.
  std::optional<std::set<std::string>> connected;
  if (hub.config.connected_phones) {
    const auto phones = hub.config.connected_phones();
    connected.emplace(phones.begin(), phones.end());
  }
  std::set<std::string> with_encoders;
  {
    std::lock_guard devices(hub.devices_lock);
    for (auto phone = hub.devices.begin(); phone != hub.devices.end();) {
      auto& tiers = phone->second;
      for (auto it = tiers.begin(); it != tiers.end();) {
        Encoder& encoder = *it->second;
        std::optional<StreamClockBase::time_point> since;
        {
          std::lock_guard idle(encoder.idle_lock);
          since = encoder.idle_since;
        }
        bool stop = false;
        // Only an idle encoder with no active user can stop; any paused holder makes the limit
        // paused_idle_time instead of idle_time.
        if (since && encoder.active_users.load() == 0) {
          const auto limit = encoder.paused_holders.load() > 0 ? hub.config.paused_idle_time : hub.config.idle_time;
          // An idle start later than now counts as zero elapsed; with idle_time 4 s and idle since
          // t, the encoder stops at now = t + 4 s.
          const auto elapsed = now > *since ? now - *since : StreamClockBase::duration::zero();
          stop = elapsed >= limit;
        }
        if (stop) {
          // Cancelled before leaving the map; holders of the shared_ptr keep the object but see
          // its token cancelled.
          encoder.cancel.cancel();
          it = tiers.erase(it);
        } else {
          ++it;
        }
      }
      // A phone with no tiers left is removed; one still holding encoders is remembered so its
      // tables survive even after it disconnects.
      if (tiers.empty()) {
        phone = hub.devices.erase(phone);
      } else {
        with_encoders.insert(phone->first);
        ++phone;
      }
    }
  }
  // Without a connected_phones list nothing is pruned.
  if (!connected) return;
  // A phone that went away leaves no entries behind once its encoders are gone.
  const auto keep = [&](const std::string& serial) { return connected->contains(serial) || with_encoders.contains(serial); };
  hub.jar.prune(keep);
  std::lock_guard screen(hub.screen_lock);
  std::erase_if(hub.screen, [&](const auto& entry) { return !keep(entry.first); });
}

void set_display_off(StreamHub& hub, const std::string& serial, bool off) {
  std::lock_guard screen(hub.screen_lock);
  hub.screen[serial] = off;
}

// A serial with no entry reads as display on.
bool display_off(const StreamHub& hub, const std::string& serial) {
  std::lock_guard screen(hub.screen_lock);
  const auto it = hub.screen.find(serial);
  return it != hub.screen.end() && it->second;
}

}  // namespace zx::stream
