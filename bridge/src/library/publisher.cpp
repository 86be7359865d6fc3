#include "bridge/src/library/publisher.hpp"

#include "bridge/src/library/access.hpp"
#include "bridge/src/library/index.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/notify.hpp"
#include "common/task.hpp"
#include "common/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <set>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A tick taken later than this after it fell due starts the schedule again from then.
constexpr auto kLateTick = std::chrono::milliseconds(5);

using ScanList = std::vector<std::pair<Share, ScanResult>>;

// The folder listings of one publisher. Each folder is listed on its own lane, so a
// folder whose server stalls holds up only its own listing; a folder still being listed
// is not listed again until that ends.
struct Listings {
  std::mutex lock;  // guards `running` and `done`
  std::set<std::string> running;
  ScanList done;
  Notify ready;  // a listing has ended
};

// The folder's listing; nothing when the pass was cancelled. A walk that can be shown to
// stay on a local share's own file system runs on the lane's local track, beside the
// remote work that stalled shares hold; any other walk may cross into a mount that waits
// on a server, so it runs on the remote track. Decided again at each pass, since the
// share's file system and the mounts below it may change.
asio::awaitable<std::optional<ScanResult>> list_folder(std::shared_ptr<BlockingLane> lane, const Share& share,
                                                       const CancelToken& cancel) {
  if (share.local) {
    auto scan_local = [path = share.path] { return scan_local_media_folder(path); };
    // A walk may rightly take minutes; each of its calls is watched, as any other.
    auto scanning = run_blocking(lane, std::move(scan_local), LaneTrack::local);
    auto listed = co_await run_guarded(std::move(scanning), &cancel, Deadline::max());
    if (!listed) co_return std::nullopt;
    if (*listed) co_return std::move(**listed);
  }
  auto scan = [path = share.path] { return scan_media_folder(path); };
  auto scanning = run_blocking(lane, std::move(scan), LaneTrack::remote);
  auto listed = co_await run_guarded(std::move(scanning), &cancel, Deadline::max());
  if (!listed) co_return std::nullopt;
  co_return std::move(*listed);
}

asio::awaitable<void> list_on_lane(std::shared_ptr<Listings> listings, Share share, CancelToken cancel) {
  // Every listed share has its lane.
  auto listing = list_folder(share.lane, share, cancel);
  auto listed = co_await std::move(listing);
  {
    std::lock_guard lock(listings->lock);
    listings->running.erase(share.key);
    if (listed) listings->done.emplace_back(std::move(share), std::move(*listed));
  }
  listings->ready.notify();
}

// 0: `wake` was signalled; 1: a listing ended.
asio::awaitable<int> wait_for_wake(Notify& wake, Notify& ready) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, wake_error, ready_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wake.wait(), asio::deferred),
                                                       asio::co_spawn(ex, ready.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wake_error;
  (void)ready_error;
  co_return order[0] == 0 ? 0 : 1;
}

// The listings to send, with every folder's state updated under the index lock. A
// folder's listing goes out when it changed and the first time on this connection
// (`sent` holds the keys listed on it).
std::vector<json::object> update_index(MediaLibrary& library, ScanList& scanned, std::set<std::string>& sent) {
  std::vector<json::object> out;
  std::unique_lock lock(library.index_lock);
  for (auto& [share, result] : scanned) {
    FolderIndexState& state = library.index[share.key];
    if (!result) {
      state.error = std::move(result.error());
      continue;
    }
    std::string fingerprint = media_listing_fingerprint(*result);
    const bool changed = fingerprint != state.fingerprint || state.error.has_value();
    state.error.reset();
    if (changed || !sent.contains(share.key))
      for (auto& message : build_media_index_messages(share, *result)) out.push_back(std::move(message));
    sent.insert(share.key);
    state.fingerprint = std::move(fingerprint);
    state.files = std::move(*result);
  }
  return out;
}

// The listings that ended, of folders still shared at the same path: a folder removed
// while it was listed is not listed to the hub after its media_unshare.
ScanList take_listed(MediaLibrary& library, Listings& listings) {
  ScanList done;
  {
    std::lock_guard lock(listings.lock);
    done.swap(listings.done);
  }
  const std::vector<Share> shares = snapshot_shares(library);
  std::erase_if(done, [&](const auto& entry) {
    return std::ranges::none_of(
        shares, [&](const Share& s) { return s.key == entry.first.key && s.path == entry.first.path; });
  });
  return done;
}

// Sends the queued unshare keys; each leaves the queue only once its message is out,
// so a key whose send failed waits for the next connection.
asio::awaitable<bool> send_queued_unshares(BridgeService& service, const HubSender& sender) {
  for (;;) {
    std::string key;
    {
      std::lock_guard lock(service.media_unshare_queue_lock);
      if (service.media_unshare_queue.empty()) co_return true;
      key = service.media_unshare_queue.front();
    }
    json::value message = build_media_unshare_message(key);
    if (!co_await sender.send(std::move(message))) co_return false;
    std::lock_guard lock(service.media_unshare_queue_lock);
    // The front is still ours: only this task takes from the queue.
    if (!service.media_unshare_queue.empty() && service.media_unshare_queue.front() == key)
      service.media_unshare_queue.erase(service.media_unshare_queue.begin());
  }
}

asio::awaitable<bool> send_unshares(const std::vector<std::string>& keys, const HubSender& sender) {
  for (const auto& key : keys) {
    json::value message = build_media_unshare_message(key);
    if (!co_await sender.send(std::move(message))) co_return false;
  }
  co_return true;
}

// One pass: the unshares, the file read again, a listing started for every shared
// folder not being listed, the folders' checks. The listings are sent as they end.
asio::awaitable<bool> run_pass(BridgeService& service, const HubSender& sender,
                               const std::shared_ptr<Listings>& listings, const CancelToken& cancel) {
  if (!co_await send_queued_unshares(service, sender)) co_return false;
  // Reads the file only; the folders themselves are looked at on their lanes.
  auto reload = [library = service.media_library] { return reload_stored_list(*library); };
  const auto gone = co_await run_blocking(std::move(reload));
  if (!co_await send_unshares(gone, sender)) co_return false;

  const auto ex = unwrap_strand(co_await asio::this_coro::executor);
  for (auto& share : snapshot_shares(*service.media_library)) {
    {
      std::lock_guard lock(listings->lock);
      if (!listings->running.insert(share.key).second) continue;
    }
    (void)spawn_task(ex, list_on_lane(listings, std::move(share), cancel));
  }
  const auto left = co_await check_media_folders(service.media_library, cancel);
  co_return co_await send_unshares(left, sender);
}

}  // namespace

asio::awaitable<void> run_media_index_task(std::shared_ptr<BridgeService> service, HubSender sender,
                                           CancelToken cancel) {
  const auto period = service->config.timings.media_index_period;
  auto listings = std::make_shared<Listings>();
  std::set<std::string> sent;
  Deadline due = Clock::now();
  for (;;) {
    if (!co_await run_pass(*service, sender, listings, cancel)) co_return;
    for (;;) {
      ScanList listed = take_listed(*service->media_library, *listings);
      for (auto& message : update_index(*service->media_library, listed, sent)) {
        json::value value = std::move(message);
        if (!co_await sender.send(std::move(value))) co_return;
      }
      auto waiting = wait_for_wake(service->media_index_wake, listings->ready);
      auto woken = co_await run_guarded(std::move(waiting), &cancel, due);
      if (!woken && woken.error() == GuardEnd::cancelled) co_return;
      if (!woken) {
        // The tick: late ticks are never made up.
        const auto now = Clock::now();
        due = now - due > kLateTick ? now + period : due + period;
        break;
      }
      if (*woken == 0) break;
    }
  }
}

asio::awaitable<void> run_media_folder_checks(std::shared_ptr<BridgeService> service, CancelToken cancel) {
  const auto period = std::chrono::duration_cast<Clock::duration>(service->config.timings.media_check_period);
  for (;;) {
    const auto gone = co_await check_media_folders(service->media_library, cancel);
    if (!gone.empty()) {
      {
        std::lock_guard lock(service->media_unshare_queue_lock);
        service->media_unshare_queue.insert(service->media_unshare_queue.end(), gone.begin(), gone.end());
      }
      service->media_index_wake.notify();
    }
    // The next pass comes a period after this one ended: a long pass is never followed
    // by a burst.
    auto pause = sleep_until(Clock::now() + period);
    auto paused = run_guarded(std::move(pause), &cancel, Deadline::max());
    if (!co_await std::move(paused)) co_return;
  }
}

}  // namespace zx::bridge
