/*
 * Keeps the updater's shared state and shows it to the page. Environment switches pick the channel
 * and whether updates run. create_updater_shared builds the endpoint URL with a lasting install id
 * from the data folder, keeps it only for https or http to loopback, and marks the status "idle"
 * or "disabled". The status lives in UpdaterShared under status_lock, and read_update_status and
 * change_update_status both take that lock. update_status_object turns the status into the page's
 * JSON, and emit_update_status dispatches that JSON as a window event only while the main window
 * shows the expected origin.
 */
#include "app/src/update_status.hpp"

#include "app/src/launch.hpp"
#include "app/src/window.hpp"
#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"
#include "shell/shell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <sodium.h>

#include <cmath>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Allows 8 to 64 letters, digits or '-'; a file holding anything else gets a fresh id.
bool is_install_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string new_install_id(const EnvReader& env) {
  std::ostringstream thread;
  thread << std::this_thread::get_id();
  // The seed mixes time, process id, thread id and computer name, so installs started together
  // still differ.
  const std::string seed = std::to_string(unix_millis()) + ":" + std::to_string(::getpid()) + ":ThreadId(" +
                           thread.str() + "):" + computer_name(env);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // The first 12 digest bytes become 24 lower-case hex digits, a length is_install_id accepts.
  for (std::size_t i = 0; i < 12; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

template <typename T>
json::value optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::value(*value);
}

}  // namespace

// When the pace hook is set, it replaces the limit before the wait starts.
asio::awaitable<bool> UpdateNotifier::wait(std::chrono::steady_clock::duration limit) {
  if (pace) limit = pace(limit);
  // True when a permit arrives before the limit, false on timeout.
  auto woken = co_await run_with_timeout(permits_.async_receive(asio::as_tuple(asio::use_awaitable)), limit);
  co_return woken.has_value();
}

std::string default_update_channel() { return "stable"; }

std::string update_channel(const EnvReader& env) {
  auto value = env("ZORVADEX_UPDATE_CHANNEL");
  // Only an exact "beta" selects beta; anything else, "Beta" included, stays stable.
  if (value && *value == "beta") return "beta";
  return default_update_channel();
}

bool updates_disabled_by_env(const EnvReader& env) {
  auto value = env("ZORVADEX_UPDATE");
  // Only the exact value "0" turns updates off.
  return value && *value == "0";
}

std::string read_or_create_install_id(const std::filesystem::path& data_dir, const EnvReader& env) {
  const auto file = data_dir / "install-id";
  // An unreadable file, invalid UTF-8 or a malformed id all lead to a new id.
  if (auto text = read_file(file); text && is_valid_utf8(*text)) {
    const auto id = trim_ws(*text);
    if (is_install_id(id)) return std::string(id);
  }
  auto id = new_install_id(env);
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  (void)replace_file(file, id);
  return id;
}

std::optional<std::string> build_update_endpoint(const std::string& origin, const std::filesystem::path& data_dir,
                                                 const std::string& channel, const EnvReader& env) {
  const auto id = read_or_create_install_id(data_dir, env);
  std::string base;
  // A non-blank override replaces the whole base, placeholders included; the cid and channel are
  // still appended.
  if (auto url = env("ZORVADEX_UPDATE_URL"); url && is_valid_utf8(*url) && !trim_ws(*url).empty()) {
    base = std::string(trim_ws(*url));
  } else {
    base = origin;
    while (base.ends_with('/')) base.pop_back();
    base += "/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  }
  // A base that already has a query gets '&': "...?a=1" becomes "...?a=1&cid=...&channel=stable".
  std::string text = base + (base.find('?') == std::string::npos ? "?" : "&") + "cid=" + id + "&channel=" + channel;
  // The placeholders' braces are not URL characters: they are read as the plug-in will
  // send them, filled in.
  std::string probe = text;
  // Each brace becomes 'x', so "{{target}}" is checked as "xxtargetxx".
  for (auto at = probe.find_first_of("{}"); at != std::string::npos; at = probe.find_first_of("{}", at))
    probe.replace(at, 1, "x");
  // An unparsable URL gives no endpoint, which later marks updates "disabled".
  if (!boost::urls::parse_absolute_uri(probe)) return std::nullopt;
  return text;
}

bool is_secure_or_loopback_url(const std::string& text) {
  std::string probe = text;
  for (auto at = probe.find_first_of("{}"); at != std::string::npos; at = probe.find_first_of("{}", at))
    probe.replace(at, 1, "x");
  auto url = boost::urls::parse_absolute_uri(probe);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http" || !url->has_authority()) return false;
  const auto host = url->encoded_host();
  return host == "127.0.0.1" || host == "localhost";
}

std::shared_ptr<UpdaterShared> create_updater_shared(asio::any_io_executor ex, const std::string& origin,
                                                     const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& bench,
                                                     const std::string& version, const EnvReader& env) {
  const auto channel = update_channel(env);
  std::optional<std::string> endpoint;
  // A bench run or the environment switch skips the endpoint, so no install-id file is read or
  // written.
  if (!bench && !updates_disabled_by_env(env)) endpoint = build_update_endpoint(origin, data_dir, channel, env);
  if (endpoint && !is_secure_or_loopback_url(*endpoint)) endpoint.reset();
  DesktopUpdateStatus status;
  status.current = version;
  // The state says "disabled" when the endpoint is missing, refused or insecure.
  status.state = endpoint ? "idle" : "disabled";
  status.channel = channel;
  return std::make_shared<UpdaterShared>(std::move(ex), std::move(endpoint), std::move(status));
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the epoch reads as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

DesktopUpdateStatus read_update_status(UpdaterShared& shared) {
  std::lock_guard lock(shared.status_lock);
  return shared.status;
}

// Returns the status as the change left it, copied while the lock is still held.
DesktopUpdateStatus change_update_status(UpdaterShared& shared, const std::function<void(DesktopUpdateStatus&)>& change) {
  std::lock_guard lock(shared.status_lock);
  change(shared.status);
  return shared.status;
}

json::object update_status_object(const DesktopUpdateStatus& status) {
  json::object out;
  out["current"] = status.current;
  out["state"] = status.state;
  out["version"] = optional_value(status.version);
  out["notes"] = optional_value(status.notes);
  // A progress that is not finite is sent as null, like an absent one.
  out["progress"] = status.progress && std::isfinite(*status.progress) ? json::value(*status.progress) : nullptr;
  out["installAt"] = optional_value(status.install_at);
  out["deferred"] = status.deferred;
  out["error"] = optional_value(status.error);
  out["checkedAt"] = optional_value(status.checked_at);
  out["channel"] = status.channel;
  return out;
}

std::string write_update_status_json(const DesktopUpdateStatus& status) {
  return json::serialize(update_status_object(status));
}

std::string update_event_script(const DesktopUpdateStatus& status) {
  return "window.dispatchEvent(new CustomEvent(\"zorvadex-desktop-update\", { detail: " +
         write_update_status_json(status) + " }))";
}

std::optional<std::string> url_origin(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  std::string scheme(url->scheme());
  std::string origin = scheme + "://" + std::string(url->encoded_host());
  if (url->has_port()) {
    const auto port = url->port_number();
    const bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!is_default) origin += ":" + std::to_string(port);
  }
  return origin;
}

void emit_update_status(shell::Shell& shell, const std::string& origin, const DesktopUpdateStatus& status) {
  // The window's address is read on the event loop, right before the script goes in, so
  // a page of another origin that has just loaded never gets the event.
  auto& backend = shell.backend();
  // The script and origin are captured by value, so the posted work does not depend on the
  // caller's arguments.
  backend.post([&backend, origin, script = update_event_script(status)] {
    const std::string window(kMainWindow);
    auto url = backend.url(window);
    if (!url) return;
    auto page_origin = url_origin(*url);
    // A missing window, an unparsable address or another origin drops the event silently.
    if (!page_origin || *page_origin != origin) return;
    backend.eval(window, script);
  });
}

}  // namespace zx::app
