#include "bridge/src/agent/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zx::bridge::CommandRefusal;

constexpr std::string_view kAgent = "com.brivalune.llmagent";

TEST(AgentGuard, RefusesByRuleInOrder) {
  using namespace zx::bridge;
  struct Case {
    std::string command;
    bool reboot_allowed;
    CommandRefusal expected;
    std::string_view package = kAgent;
  };
  const Case cases[] = {
      // Power: words and the one substring, skipped whole when the caller allows reboot.
      {"REBOOT", false, kRefusedReboot},
      {"REBOOT", true, std::nullopt},
      {"svc   power \t reboot", false, kRefusedReboot},
      {"svc\u00a0power\u2003reboot", false, kRefusedReboot},
      {"svc   power   reboot", true, std::nullopt},
      {"shutdown -h now", false, kRefusedReboot},
      {"poweroff", true, std::nullopt},
      {"echo hi;reboot", false, kRefusedReboot},
      {"echo x|poweroff", false, kRefusedReboot},
      {"echo x&&shutdown", false, kRefusedReboot},
      {"(reboot", false, kRefusedReboot},
      {"`reboot`", false, kRefusedReboot},
      {"$(reboot)", false, std::nullopt},
      {"echo 'reboot'", false, std::nullopt},
      // Boot modes need the word and "reboot" anywhere.
      {"reboot recovery", false, kRefusedReboot},
      {"reboot recovery", true, kRefusedBootMode},
      {"Reboot  BOOTLOADER", true, kRefusedBootMode},
      {"echo bootloader", true, std::nullopt},
      {"echo rebooted;bootloader", true, kRefusedBootMode},
      // Wipe: plain substrings, so any swipe is refused too.
      {"ls /cache/recovery", true, kRefusedWipe},
      {"input swipe 1 2 3 4", false, kRefusedWipe},
      {"am broadcast -a android.intent.action.FACTORY_RESET", true, kRefusedWipe},
      {"am broadcast -a android.intent.action.MASTER_CLEAR", true, kRefusedWipe},
      // Main folders: whole text, entry and a blank, or entry at the end.
      {"rm -rf /", true, kRefusedSystemFolder},
      {"RM  -RF\t/system", true, kRefusedSystemFolder},
      {"cd /sdcard && rm -rf /sdcard", true, kRefusedSystemFolder},
      {"rm -rf /sdcard && ls", true, kRefusedSystemFolder},
      {"rm -rf /data ", true, kRefusedSystemFolder},
      {"rm -rf /sdcard/Download/x", true, std::nullopt},
      {"rm -rf /sdcard/", true, std::nullopt},
      {"rm -rf /data;ls", true, std::nullopt},
      {"rm -r /system", true, std::nullopt},
      // The agent: package and keyword anywhere, in any order.
      {"pm uninstall com.brivalune.llmagent", true, kRefusedAgentRemoval},
      {"am force-stop COM.BRIVALUNE.LLMAGENT", false, kRefusedAgentRemoval},
      {"pm disable-user com.brivalune.llmagent", true, kRefusedAgentRemoval},
      {"echo com.brivalune.llmagent; pm uninstall x", true, kRefusedAgentRemoval},
      {"pm uninstall com.brivalune.llmagent", true, kRefusedAgentRemoval, "COM.Brivalune.LLMAGENT"},
      {"pm clear com.brivalune.llmagent", true, std::nullopt},
      {"pm uninstall com.example.other", true, std::nullopt},
      {"pm uninstall com.brivalune.llmagent", true, std::nullopt, ""},
      {"", false, std::nullopt},
      {"ls -la /sdcard", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_dangerous_command(c.command, c.package, c.reboot_allowed), c.expected)
        << '"' << c.command << "\" reboot allowed: " << c.reboot_allowed << " package: " << c.package;
  }
}

TEST(AgentGuard, SplitsAtEachSeparator) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string text;
    V pieces;
  };
  const Case cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"a;;b", {"a", "", "b"}},
      {";a&", {"", "a", ""}},
      {"x|y`z(w", {"x", "y", "z", "w"}},
      {"x) $y <z>\"q\"", {"x)", "$y", "<z>\"q\""}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    zx::bridge::CommandWordSplit split{c.text};
    V pieces;
    for (int guard = 0; guard < 100; ++guard) {
      const auto piece = zx::bridge::split_command_word(split);
      if (!piece) break;
      pieces.push_back(*piece);
    }
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(AgentGuard, RefusalText) {
  EXPECT_EQ(zx::bridge::command_refusal_text(zx::bridge::kRefusedAgentRemoval), "Lệnh bị chặn vì gỡ / dừng Brvagent.");
}

}  // namespace
