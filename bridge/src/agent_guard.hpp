// The filter that shell commands from the page and the hub pass before they run on a
// phone: no reboot or power-off (unless the caller allows it), no recovery or
// bootloader, no wipe, no deleting the main folders, no removing or stopping the
// agent. A fixed list of words and substrings, deliberately not a shell parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zx::bridge {

// The on-phone agent: the guard refuses commands that would remove or stop it.
inline constexpr std::string_view kProtectedPackage = "com.brivalune.llmagent";

// The reason a command is refused; none when it may run. Always one of the constants
// below, so it never dangles.
using CommandRefusal = std::optional<std::string_view>;

inline constexpr std::string_view kRefusedReboot = "khởi động lại / tắt máy";
inline constexpr std::string_view kRefusedBootMode = "vào recovery / bootloader";
inline constexpr std::string_view kRefusedWipe = "xoá sạch máy";
inline constexpr std::string_view kRefusedSystemFolder = "xoá thư mục hệ thống";
inline constexpr std::string_view kRefusedAgentRemoval = "gỡ / dừng Brvagent";

// Walks a text piece by piece. Separators are Unicode white space and ; & | ` (
// each on its own: two in a row give an empty piece, and one at either end gives an
// empty first or last piece.
struct CommandWordSplit {
  std::string_view rest;
  bool done = false;
};

std::optional<std::string_view> split_command_word(CommandWordSplit& state);

CommandRefusal check_dangerous_command(std::string_view command, std::string_view protected_package,
                                       bool reboot_allowed);

// What the page and the hub are told when the guard refuses a command.
std::string command_refusal_text(std::string_view reason);

}  // namespace zx::bridge
