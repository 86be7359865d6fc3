/*
 * Builds the test network by running `ip` through the shell: each failing command throws, and both
 * functions return early once their work is already done.
 */
#include "tests/support/test_lan.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zx::test {

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

void ensure_test_lan() {
  if (std::system("ip link show zxlan0 >/dev/null 2>&1") == 0) return;
  run("ip link add zxlan0 type veth peer name zxlan1");
  run(std::string("ip addr add ") + kTestLanPrefix + ".1/24 dev zxlan0");
  run("ip link set zxlan0 up");
  run("ip link set zxlan1 up");
}

void add_test_lan_address(const std::string& address) {
  ensure_test_lan();
  const std::string has = "ip -o addr show dev zxlan0 | grep -q ' " + address + "/'";
  if (std::system(has.c_str()) == 0) return;
  run("ip addr add " + address + "/32 dev zxlan0");
}

}  // namespace zx::test
