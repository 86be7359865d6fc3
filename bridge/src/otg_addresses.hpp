// Which phone addresses count as part of the local network. Phones reached through
// another network are never reported to the hub or the page.
#pragma once

#include <string_view>

namespace zx::bridge {

// True only for "host:port" (a 16-bit decimal port after the last colon) whose host lies
// outside the local network: an IPv4 address outside the private, loopback, shared and
// link-local ranges; an IPv6 address (brackets allowed) other than ::1 outside fc00::/7
// and fe80::/10; or a name that is not "localhost", does not end in ".local" and does
// not hold "._adb" (ASCII case ignored).
bool is_non_lan_endpoint(std::string_view text);

}  // namespace zx::bridge
