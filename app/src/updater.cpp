/*
 * Runs the updater: after each wait on the notifier it checks the endpoint and downloads an
 * offered update, then passes it through signature and version checks before storing it as
 * pending. A countdown follows, driven by the page's decision and by wakes, and ends in the
 * install. All steps share one UpdaterShared, whose status, pending slot and decision each have
 * their own mutex, and every status change is sent to the page. The install takes the pending
 * update and writes the installer on the blocking pool while the bridge still runs. Only then does
 * it stop the bridge and start the installer; should the installer fail, the file is removed and
 * the bridge started again.
 */
#include "app/src/updater.hpp"

#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace zx::app {

namespace asio = boost::asio;

namespace {

// Progress is stored on every chunk but sent to the page only when it has grown by at least this
// much since the last send: 0.05 is kept quiet, 0.1 is sent, and then 0.15 stays quiet until 0.2.
constexpr double kProgressStep = 0.1;

// The "error" state stays until the next status change; the stale progress is dropped so the page
// shows no bar, and checked_at is stamped.
void set_error(shell::Shell& shell, UpdaterShared& shared, const std::string& origin, std::string text) {
  auto status = change_update_status(shared, [&](DesktopUpdateStatus& s) {
    s.state = "error";
    s.error = std::move(text);
    s.progress.reset();
    s.checked_at = unix_millis();
  });
  emit_update_status(shell, origin, status);
}

// Turns a task's join into an awaitable of bool so it can be raced against a limit by
// run_with_timeout.
asio::awaitable<bool> joined(TaskHandle task) {
  co_await task.join();
  co_return true;
}

// The bridge as the install stopped it: enough to start it again as it was.
struct StoppedBridge {
  std::shared_ptr<bridge::BridgeHandle> handle;
  TaskHandle shutdown;
};

// The installer runs after at most `limit`; the shut-down itself goes on to its end.
asio::awaitable<std::optional<StoppedBridge>> stop_bridge_for_install(shell::Shell& shell,
                                                                      std::chrono::steady_clock::duration limit) {
  // With no bridge managed under "desk" there is nothing to stop, and so nothing to start again
  // later.
  auto desk = shell.state<bridge::BridgeHandle>("desk");
  if (!desk) co_return std::nullopt;
  StoppedBridge stopped{desk, {}};
  // The shut-down is its own task, so running out of time does not stop it; the handle kept in
  // `shutdown` lets restart_bridge join it later.
  stopped.shutdown = spawn_task(shell.runtime(), bridge::shutdown_bridge_service(desk));
  (void)co_await run_with_timeout(joined(stopped.shutdown), limit);
  co_return std::move(stopped);
}

// After an installer that could not start, the user keeps a working bridge: started
// only once the old one has wholly stopped (no second hub link on the same pairing),
// with the certificate the window trusts and the ports the page was given.
asio::awaitable<void> restart_bridge(shell::Shell& shell, StoppedBridge stopped) {
  // Both waits come before restart_config is read, so the config reflects the bridge's final
  // state.
  co_await stopped.shutdown.join();
  co_await bridge::wait_bridge_stopped(stopped.handle);
  // Keeps the certificate, the ports and the media token, and the reverses made while
  // the shut-down ran: taken once it has ended.
  bridge::BridgeConfig config = bridge::restart_config(*stopped.handle->service);
  // Drops this reference to the old handle before the new bridge starts.
  stopped.handle.reset();
  auto started = co_await bridge::start_bridge_service(std::move(config));
  if (!started) {
    std::fprintf(stderr, "[zorvadex] updater: bridge restart: %s\n", started.error().c_str());
    co_return;
  }
  // Replaces the managed "desk" state, so later readers of "desk" get the new bridge.
  shell.manage<bridge::BridgeHandle>("desk", std::move(*started));
}

asio::awaitable<void> install(shell::Shell& shell, UpdaterShared& shared, const std::string& origin) {
  // Swapping under ready_lock empties the shared slot, so a failed install leaves nothing pending
  // and the next cycle checks the endpoint again.
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(shared.ready_lock);
    pending.swap(shared.pending);
  }
  // An empty slot means nothing to install, and the status is left as it was.
  if (!pending) co_return;
  emit_update_status(shell, origin, change_update_status(shared, [](DesktopUpdateStatus& s) {
                       s.state = "installing";
                       s.install_at.reset();
                     }));
  // The checks and the write of the installer, where the usual failures happen, come
  // while the bridge still runs.
  const auto settings = updater_plugin_settings(shell);
  // The blocking work owns a shared copy of the update and copies of the settings, the current
  // version and the folder, so it reads neither the shared state nor this coroutine's locals.
  auto prepare = [update = std::make_shared<const PendingUpdate>(std::move(*pending)), settings,
                  current = read_update_status(shared).current, folder = shared.installer_folder] {
    return shell::prepare_installer(update->offer, update->bytes, settings, current, folder);
  };
  // The bytes now live only in the lambda.
  pending.reset();
  auto path = co_await run_blocking(std::move(prepare));
  if (!path) {
    set_error(shell, shared, origin, "cài bản mới lỗi: " + path.error());
    co_return;
  }
  // The bridge is stopped only after the installer was written, so a failed prepare never
  // interrupts it.
  auto stopped = co_await stop_bridge_for_install(shell, shared.timings.shutdown_limit);
  auto started = launch_update_installer(shared, *path, settings.install_mode);
  // launch_update_installer calls end_process on success, and the default one calls std::_Exit.
  if (started) co_return;  // only a test's end_process returns
  set_error(shell, shared, origin, "cài bản mới lỗi: " + started.error());
  // The written installer is removed on the blocking pool with its error ignored, and the bridge
  // is started again only if it was stopped.
  auto remove = [path = *path] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  co_await run_blocking(std::move(remove));
  if (stopped) co_await restart_bridge(shell, std::move(*stopped));
}

// One countdown cycle after another, until the install or a wake without decision
// that finds no pending update.
asio::awaitable<bool> countdown(shell::Shell& shell, UpdaterShared& shared, const std::string& origin) {
  for (;;) {
    const bool deferred = read_update_status(shared).deferred;
    // A deferred cycle uses the long countdown and clears install_at, so the page shows no time.
    // Otherwise install_at is now plus the wait: with the 90 s default at 1 000 000 ms, install_at
    // is 1 090 000.
    const auto wait = deferred ? shared.timings.deferred_countdown : shared.timings.countdown;
    const auto wait_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    emit_update_status(shell, origin, change_update_status(shared, [&](DesktopUpdateStatus& s) {
                         s.state = "ready";
                         s.progress.reset();
                         if (deferred)
                           s.install_at.reset();
                         else
                           s.install_at = unix_millis() + wait_ms;
                       }));
    // True when woken, false when the wait ran out.
    const bool woken = co_await shared.wake.wait(wait);
    UpdateDecision decision;
    {
      std::lock_guard lock(shared.decision_lock);
      // The decision is taken and reset to none in one step under its lock, so each decision acts
      // once.
      decision = std::exchange(shared.decision, UpdateDecision::none);
    }
    // "later" starts a new cycle, whose length follows the deferred flag as read again at the top
    // of the loop.
    if (decision == UpdateDecision::later) continue;
    if (decision == UpdateDecision::install) co_return true;
    // A wake without a decision starts the cycle again with a fresh install_at.
    if (woken) continue;
    // A deferred countdown that ran out clears the flag, so the next cycle is the short countdown
    // and the install follows it.
    if (deferred) {
      change_update_status(shared, [](DesktopUpdateStatus& s) { s.deferred = false; });
      continue;
    }
    co_return true;
  }
}

}  // namespace

// Starts from the defaults; a missing "updater" object, or a "pubkey" or "windows.installMode"
// that is not a string, keeps the default.
shell::UpdaterPluginSettings updater_plugin_settings(const shell::Shell& shell) {
  shell::UpdaterPluginSettings settings;
  const auto* updater = shell.context().plugins.if_contains("updater");
  if (!updater || !updater->is_object()) return settings;
  if (const auto* key = updater->as_object().if_contains("pubkey"); key && key->is_string())
    settings.pubkey = std::string(key->as_string());
  if (const auto* windows = updater->as_object().if_contains("windows"); windows && windows->is_object())
    if (const auto* mode = windows->as_object().if_contains("installMode"); mode && mode->is_string())
      settings.install_mode = std::string(mode->as_string());
  return settings;
}

asio::awaitable<std::expected<bool, std::string>> check_and_download_update(shell::Shell& shell,
                                                                            std::shared_ptr<UpdaterShared> owner,
                                                                            const std::string& origin,
                                                                            const std::string& endpoint) {
  using Result = std::expected<bool, std::string>;
  UpdaterShared& shared = *owner;
  // The page sees "checking" before the network request starts.
  emit_update_status(shell, origin, change_update_status(shared, [](DesktopUpdateStatus& s) { s.state = "checking"; }));
  const auto settings = updater_plugin_settings(shell);
  const std::string current = read_update_status(shared).current;
  // The pool's work owns what it touches: a cancelled task stops waiting, not the transfer.
  auto check = [endpoint, current, timeout = settings.timeout] {
    return shell::check_update(endpoint, current, timeout);
  };
  auto checked = co_await run_blocking(std::move(check));
  // Failures go back to the caller, which sets the error status.
  if (!checked) co_return Result(std::unexpect, checked.error());
  // An empty offer means the current version is the latest; any earlier error is cleared.
  if (!*checked) {
    emit_update_status(shell, origin, change_update_status(shared, [](DesktopUpdateStatus& s) {
                         s.state = "latest";
                         s.error.reset();
                         s.checked_at = unix_millis();
                       }));
    co_return Result(false);
  }
  const shell::UpdateOffer offer = **checked;
  emit_update_status(shell, origin, change_update_status(shared, [&](DesktopUpdateStatus& s) {
                       s.state = "downloading";
                       s.version = offer.version;
                       s.notes = offer.notes;
                       s.progress = 0.0;
                       s.error.reset();
                       s.checked_at = unix_millis();
                     }));

  // Holding `owner` keeps UpdaterShared alive for the blocking work; the shell is taken by
  // reference.
  auto download = [&shell, owner, origin, offer, timeout = settings.timeout] {
    std::uint64_t received = 0;
    double last_sent = 0;
    // Every chunk counts toward `received`, but without a known nonzero total no progress is set.
    // The ratio is capped at 1: 3 MB of a 10 MB total gives 0.3.
    auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
      received += chunk;
      if (!total || *total == 0) return;
      const double progress = std::min(static_cast<double>(received) / static_cast<double>(*total), 1.0);
      auto status = change_update_status(*owner, [&](DesktopUpdateStatus& s) { s.progress = progress; });
      if (progress - last_sent >= kProgressStep) {
        last_sent = progress;
        emit_update_status(shell, origin, status);
      }
    };
    return shell::download_update(offer, timeout, on_chunk, owner->max_download_bytes);
  };
  auto bytes = co_await run_blocking(std::move(download));
  if (!bytes) co_return Result(std::unexpect, bytes.error());

  // Checked before the page hears "ready": an update that is not signed by our key or
  // is not newer never becomes pending, and the bridge is never stopped for it.
  auto key = shell::decode_minisign_public_key(settings.pubkey);
  if (!key) co_return Result(std::unexpect, key.error());
  if (auto verified = shell::verify_minisign(*bytes, offer.signature, *key); !verified)
    co_return Result(std::unexpect, verified.error());
  if (!shell::is_newer_version(offer.version, current))
    co_return Result(std::unexpect, "the update " + offer.version + " is not newer than " + current);
  {
    std::lock_guard lock(shared.ready_lock);
    // The bytes move into the slot under ready_lock, where install takes them.
    shared.pending = PendingUpdate{offer, std::move(*bytes)};
  }
  co_return Result(true);
}

asio::awaitable<void> run_updater_task(shell::Shell& shell, std::shared_ptr<UpdaterShared> shared, std::string origin) {
  // Without an endpoint the task ends at once.
  if (!shared->endpoint) co_return;
  const std::string endpoint = *shared->endpoint;
  auto wait = shared->timings.first_wait;
  for (;;) {
    (void)co_await shared->wake.wait(wait);
    wait = shared->timings.periodic_wait;
    bool pending;
    {
      std::lock_guard lock(shared->ready_lock);
      // An update already pending skips the check and goes straight to the countdown.
      pending = shared->pending.has_value();
    }
    if (!pending) {
      auto downloaded = co_await check_and_download_update(shell, shared, origin, endpoint);
      if (!downloaded) {
        set_error(shell, *shared, origin, downloaded.error());
        continue;
      }
      // False means nothing is on offer, so the task waits again.
      if (!*downloaded) continue;
    }
    if (co_await countdown(shell, *shared, origin)) co_await install(shell, *shared, origin);
  }
}

std::expected<void, std::string> launch_update_installer(UpdaterShared& shared, const std::filesystem::path& path,
                                                         const std::string& install_mode) {
  // The arguments follow the install mode; if the start fails, its text is returned and the
  // process keeps running.
  auto child = platform::start_process(path, shell::installer_arguments(install_mode));
  if (!child) return std::unexpected(child.error());
  // std::_Exit does not flush the C streams, so stderr is flushed before end_process.
  std::fflush(stderr);
  shared.end_process();
  return {};
}

std::expected<void, std::string> start_update_installer(shell::Shell& shell, UpdaterShared& shared,
                                                        const PendingUpdate& pending) {
  // Performs the same prepare and launch as install, but synchronously on the caller's thread and
  // without stopping the bridge.
  const auto settings = updater_plugin_settings(shell);
  const std::string current = read_update_status(shared).current;
  auto path = shell::prepare_installer(pending.offer, pending.bytes, settings, current, shared.installer_folder);
  if (!path) return std::unexpected(path.error());
  return launch_update_installer(shared, *path, settings.install_mode);
}

void install_deferred_update(shell::Shell& shell, UpdaterShared& shared) {
  // Acts only when the page deferred the install. The lock is held through the prepare and the
  // launch, the result is discarded, and the slot is emptied either way.
  if (!read_update_status(shared).deferred) return;
  std::lock_guard lock(shared.ready_lock);
  if (!shared.pending) return;
  (void)start_update_installer(shell, shared, *shared.pending);
  shared.pending.reset();
}

}  // namespace zx::app
