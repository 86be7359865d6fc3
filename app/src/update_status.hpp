// What the updater is made of before it runs: the channel, the switches that turn it
// off, the install id and the update endpoint, the shared updater state with the status
// the page sees, its JSON, and the page event that carries it.
#pragma once

#include "app/src/launch.hpp"
#include "shell/updater.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zx::shell {
class Shell;
}

namespace zx::app {


struct DesktopUpdateStatus {
  std::string current;
  std::string state;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<double> progress;
  std::optional<std::uint64_t> install_at;
  bool deferred = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> checked_at;
  std::string channel;
};

// A downloaded update waiting to be installed; only in memory.
struct PendingUpdate {
  shell::UpdateOffer offer;
  std::string bytes;
};

enum class UpdateDecision : std::uint8_t { none = 0, install = 1, later = 2 };

// Wakes the updater task. Holds at most one stored wake: wakes given while nobody
// waits count as one, and the next wait ends at once.
class UpdateNotifier {
 public:
  explicit UpdateNotifier(boost::asio::any_io_executor ex) : permits_(std::move(ex), 1) {}
  void wake() { permits_.try_send(boost::system::error_code{}); }
  // True when a wake ended the wait, false when `limit` passed.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

  // Given each wait's limit, gives the time actually waited. Tests record the schedule
  // through it and shorten the waits; the program waits as asked.
  std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> pace;

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

// The managed state `upd`; lives as long as the program.
struct UpdaterShared {
  UpdaterShared(boost::asio::any_io_executor ex, std::optional<std::string> endpoint, DesktopUpdateStatus initial)
      : endpoint(std::move(endpoint)), status(std::move(initial)), wake(std::move(ex)) {}

  const std::optional<std::string> endpoint;  // present only when it passed is_secure_or_loopback_url
  std::mutex status_lock;                     // "status"
  DesktopUpdateStatus status;
  std::mutex ready_lock;  // "ready"
  std::optional<PendingUpdate> pending;
  UpdateNotifier wake;
  std::mutex decision_lock;  // "decision"
  UpdateDecision decision = UpdateDecision::none;

  // Periods of the task; tests shorten them before the task starts.
  struct Timings {
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(20);
    std::chrono::steady_clock::duration periodic_wait = std::chrono::hours(4);
    std::chrono::steady_clock::duration countdown = std::chrono::seconds(90);
    std::chrono::steady_clock::duration deferred_countdown = std::chrono::hours(6);
    std::chrono::steady_clock::duration shutdown_limit = std::chrono::seconds(3);
  } timings;
  // The largest installer a download takes; tests make it small.
  std::uint64_t max_download_bytes = shell::kMaxUpdateBytes;
  // Where installers are written before they run.
  std::filesystem::path installer_folder = std::filesystem::temp_directory_path();
  // Called once the installer has started: the installer replaces this program.
  std::function<void()> end_process = [] { std::_Exit(0); };
};

// ---- settings

std::string default_update_channel();
std::string update_channel(const EnvReader& env = process_env);
bool updates_disabled_by_env(const EnvReader& env = process_env);
// Reads the install id from `install-id`, or makes and stores a new one.
std::string read_or_create_install_id(const std::filesystem::path& data_dir, const EnvReader& env = process_env);
std::optional<std::string> build_update_endpoint(const std::string& origin, const std::filesystem::path& data_dir,
                                                 const std::string& channel, const EnvReader& env = process_env);
bool is_secure_or_loopback_url(const std::string& url);

std::shared_ptr<UpdaterShared> create_updater_shared(boost::asio::any_io_executor ex, const std::string& origin,
                                                     const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& bench,
                                                     const std::string& version, const EnvReader& env = process_env);

// ---- status

std::uint64_t unix_millis();
DesktopUpdateStatus read_update_status(UpdaterShared& shared);
// Changes the status under "status" and gives a copy of the result.
DesktopUpdateStatus change_update_status(UpdaterShared& shared, const std::function<void(DesktopUpdateStatus&)>& change);
// The ten keys, always all present, in the page's order.
boost::json::object update_status_object(const DesktopUpdateStatus& status);
std::string write_update_status_json(const DesktopUpdateStatus& status);

// The page event "zorvadex-desktop-update", sent only when the window "main" shows a page
// of the dashboard's origin. Does not wait for the event loop.
void emit_update_status(shell::Shell& shell, const std::string& origin, const DesktopUpdateStatus& status);
// The script that dispatches the event.
std::string update_event_script(const DesktopUpdateStatus& status);
// The origin of a URL as the URL standard writes it; nothing when it does not parse.
std::optional<std::string> url_origin(const std::string& url);

}  // namespace zx::app
