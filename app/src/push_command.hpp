// The page's file drop onto a phone: an APK is staged in a temporary place and
// installed; any other file lands in the phone's Download folder and is announced to
// its media scanner. The file comes as the call's raw body, its metadata as headers.
#pragma once

#include "bridge/src/service.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zx::app {

inline constexpr std::size_t kInstallOutputChars = 300;

boost::asio::awaitable<std::expected<boost::json::value, std::string>> bridge_push(
    std::shared_ptr<bridge::BridgeService> service, shell::InvokeArgs args);

// ---- pure steps

// A header's text when every byte is visible ASCII or tab; none otherwise or when absent.
std::optional<std::string> readable_header(const shell::Headers& headers, std::string_view name);

// %XX (either case) becomes that byte; anything else, a lone '%' and '+' included, stays.
std::string percent_decode(std::string_view text);

// "/data/local/tmp/zorvadex-install-{}.apk" with the time as nanoseconds since the Unix
// epoch in lower-case hexadecimal (0 before the epoch).
std::string staged_apk_path(std::chrono::system_clock::time_point now);

// The answer for an install that ran: success when the output holds "Success", else
// the install error with the start of the trimmed output.
std::expected<boost::json::value, std::string> install_answer(const std::string& staged_path,
                                                              std::string_view output);

}  // namespace zx::app
