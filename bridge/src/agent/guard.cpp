#include "bridge/src/agent/guard.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zx::bridge {

namespace {

constexpr std::array<std::string_view, 4> kGuardedRmCommands = {"rm -rf /", "rm -rf /system", "rm -rf /data",
                                                                "rm -rf /sdcard"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte length of the UTF-8 character that starts at `lead`; a stray byte counts alone.
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Length of the separator at the start of `text`, or 0.
std::size_t separator_at(std::string_view text) {
  switch (text.front()) {
    case ';':
    case '&':
    case '|':
    case '`':
    case '(': return 1;
    default: break;
  }
  const std::size_t n = std::min(char_length(static_cast<unsigned char>(text.front())), text.size());
  return trim_ws(text.substr(0, n)).empty() ? n : 0;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

}  // namespace

std::optional<std::string_view> split_command_word(CommandWordSplit& state) {
  if (state.done) return std::nullopt;
  const std::string_view text = state.rest;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = separator_at(text.substr(i))) {
      state.rest = text.substr(i + n);
      return text.substr(0, i);
    }
    i += std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  state.done = true;
  state.rest = {};
  return text;
}

CommandRefusal check_dangerous_command(std::string_view command, std::string_view protected_package,
                                       bool reboot_allowed) {
  const std::string lowered = ascii_lower(command);
  std::string t;
  for (const std::string_view piece : split_ws(lowered)) {
    if (!t.empty()) t += ' ';
    t += piece;
  }
  std::vector<std::string_view> words;
  CommandWordSplit split{t};
  while (const auto word = split_command_word(split)) words.push_back(*word);
  const std::string package = ascii_lower(protected_package);

  auto has_word = [&](std::initializer_list<std::string_view> wanted) {
    return std::ranges::any_of(words, [&](std::string_view w) { return std::ranges::find(wanted, w) != wanted.end(); });
  };
  const std::string_view text = t;

  if (!reboot_allowed && (has_word({"shutdown", "poweroff", "reboot"}) || contains(text, "svc power reboot")))
    return kRefusedReboot;
  if (has_word({"bootloader", "recovery"}) && contains(text, "reboot")) return kRefusedBootMode;
  if (contains_any(text, {"wipe", "factory_reset", "master_clear", "recovery"})) return kRefusedWipe;
  for (const std::string_view rm : kGuardedRmCommands) {
    if (text == rm || contains(text, std::string(rm) + ' ') || text.ends_with(rm)) return kRefusedSystemFolder;
  }
  if (!package.empty() && contains(text, package) && contains_any(text, {"uninstall", "force-stop", "disable"}))
    return kRefusedAgentRemoval;
  return std::nullopt;
}

std::string command_refusal_text(std::string_view reason) { return "Lệnh bị chặn vì " + std::string(reason) + "."; }

}  // namespace zx::bridge
