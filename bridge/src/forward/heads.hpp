// Request heads that phones send to the forward port: the parser and the route tests
// that decide whether a connection asks for a runner bundle, the hub join WebSocket,
// or neither. Pure functions; nothing here touches a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::bridge {

struct HttpRequestHead {
  std::string method;
  std::string target;  // path with query, as sent; begins with '/'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased; both trimmed; in order

  friend bool operator==(const HttpRequestHead&, const HttpRequestHead&) = default;
};

inline constexpr std::string_view kBundlePathPrefix = "/v1/device-hub/runner/bundle/";
inline constexpr std::string_view kJoinPath = "/v1/device-hub/join";

// The head before the first CRLF CRLF of `bytes`, or nothing. A target holding a control
// byte or a byte outside ASCII gives nothing too: such a head is never acted on or sent
// on by the port, whose connection then goes to the hub untouched.
[[nodiscard]] std::optional<HttpRequestHead> parse_http_request_head(std::string_view bytes);

// The 64 hex digits of a runner bundle GET, in the case sent.
[[nodiscard]] std::optional<std::string> match_bundle_request(const HttpRequestHead& head);

[[nodiscard]] bool is_hub_join_upgrade(const HttpRequestHead& head);

// The raw (not percent-decoded) value of the first query parameter named `name`.
[[nodiscard]] std::optional<std::string> query_param(const HttpRequestHead& head, std::string_view name);

// The value of the first header named `name` (lower case).
[[nodiscard]] std::optional<std::string> find_header(const HttpRequestHead& head, std::string_view name);

// Whether a phone's header may be carried on to the hub: authorization, user-agent and
// x-* only, with a valid name and a value free of control bytes (tab allowed). Every
// header that any route passes to the hub goes through this one test, so a phone cannot
// inject header lines or a second request.
[[nodiscard]] bool passes_header_filter(std::string_view name, std::string_view value);

}  // namespace zx::bridge
