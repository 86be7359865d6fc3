// Google sign-in in the system browser: a one-time HTTP listener on 127.0.0.1 waits for
// the browser to come back from the dashboard's /desktop-login page with the
// authorization code, which the command hands to the page.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::app {

// Opens one http(s) address in the system browser.
using BrowserOpener = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string url)>;

// The managed state `login`: shared by every sign-in of the application.
struct LoginState {
  explicit LoginState(std::string web_origin);

  std::string origin;
  // The whole wait after the browser was opened; tests shorten it.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(300);
  BrowserOpener open_browser;

  // The cancel slot: the token of the most recent login. Cancelling it ends that login.
  std::mutex slot_lock;  // "slot"
  std::optional<CancelToken> slot;
};

// Ends the login in the slot, if any; never fails.
void cancel_google_login(LoginState& state);

// The code, or "listen", "browser", "cancelled", "timeout" or "google:{error}".
boost::asio::awaitable<std::expected<std::string, std::string>> run_google_login(LoginState& state);

// ---- the callback request, as pure functions

std::optional<std::string> percent_decode_component(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

enum class CallbackOutcome { done, denied, expired, not_found };
struct CallbackVerdict {
  CallbackOutcome outcome;
  std::string value;  // the code (done) or the retained error text (denied)
};
// What one request read from the listener means; nothing when it holds no line at all.
std::optional<CallbackVerdict> judge_callback(std::string_view request, std::string_view state);
// The answer written back for an outcome.
std::string callback_answer(CallbackOutcome outcome, std::string_view origin);

}  // namespace zx::app
