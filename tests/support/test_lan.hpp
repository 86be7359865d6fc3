// A private network inside the harness's network namespace: a veth pair whose near
// end holds 10.77.0.1/24 and the addresses the test adds. Addresses of the /24 that
// nobody holds are silent (their packets leave on the link and nobody answers); those
// added here refuse or accept like loopback ones. Only ever used under the harness.
#pragma once

#include <string>

namespace zx::test {

inline constexpr const char* kTestLanPrefix = "10.77.0";

// Creates the link once per namespace; throws std::runtime_error when `ip` fails.
void ensure_test_lan();
// Adds one address of the /24 to the near end (idempotent).
void add_test_lan_address(const std::string& address);

}  // namespace zx::test
