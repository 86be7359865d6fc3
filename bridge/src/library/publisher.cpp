#include "bridge/src/library/publisher.hpp"

#include "bridge/src/library/index.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A tick taken later than this after it fell due starts the schedule again from then.
constexpr auto kLateTick = std::chrono::milliseconds(5);

using ScanList = std::vector<std::pair<Share, ScanResult>>;

asio::awaitable<bool> wait_for_wake(Notify& wake) {
  co_await wake.wait();
  co_return true;
}

// The listings to send, with every folder's state updated under the index lock.
std::vector<json::object> update_index(MediaLibrary& library, ScanList& scanned, bool first_pass) {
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
    if (changed || first_pass)
      for (auto& message : build_media_index_messages(share, *result)) out.push_back(std::move(message));
    state.fingerprint = std::move(fingerprint);
    state.files = std::move(*result);
  }
  return out;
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

asio::awaitable<bool> run_pass(BridgeService& service, const HubSender& sender, bool first_pass) {
  if (!co_await send_queued_unshares(service, sender)) co_return false;
  // Stats every shared folder, and waits for an add or remove saving the file.
  auto reload = [library = service.media_library] { return reload_media_folders(*library); };
  const auto gone = co_await run_blocking(std::move(reload));
  for (const auto& key : gone) {
    json::value message = build_media_unshare_message(key);
    if (!co_await sender.send(std::move(message))) co_return false;
  }
  auto scan = [library = service.media_library] { return scan_shared_folders_blocking(*library); };
  ScanList scanned = co_await run_blocking(std::move(scan));
  for (auto& message : update_index(*service.media_library, scanned, first_pass)) {
    json::value value = std::move(message);
    if (!co_await sender.send(std::move(value))) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> run_media_index_task(std::shared_ptr<BridgeService> service, HubSender sender,
                                           CancelToken cancel) {
  const auto period = service->config.timings.media_index_period;
  Deadline due = Clock::now();
  bool first_pass = true;
  for (;;) {
    if (!co_await run_pass(*service, sender, first_pass)) co_return;
    first_pass = false;
    auto woken = co_await run_guarded(wait_for_wake(service->media_index_wake), &cancel, due);
    if (!woken && woken.error() == GuardEnd::cancelled) co_return;
    if (!woken) {
      // The tick: late ticks are never made up.
      const auto now = Clock::now();
      due = now - due > kLateTick ? now + period : due + period;
    }
  }
}

}  // namespace zx::bridge
