// Which phone paths a push may write, and the name a dropped file lands under.
#include "bridge/src/agent/push.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace zx::bridge {

namespace {

constexpr std::size_t kMaxPhonePath = 1024;
constexpr std::size_t kMaxFileName = 150;
constexpr std::size_t kMaxExtension = 16;

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

}  // namespace

bool is_allowed_phone_path(std::string_view phone_path) {
  const bool under_prefix = std::ranges::any_of(
      kAllowedPhonePathPrefixes, [&](std::string_view prefix) { return phone_path.starts_with(prefix); });
  if (!under_prefix || phone_path.size() > kMaxPhonePath) return false;
  if (phone_path.find("/../") != std::string_view::npos || phone_path.ends_with("/..")) return false;
  for (std::string_view rest = phone_path; !rest.empty();) {
    const auto c = next_utf8_char(rest);
    if (!c || is_control(c->first)) return false;
    rest.remove_prefix(c->second);
  }
  return true;
}

std::string safe_push_file_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string text = utf8_lossy(name);
  std::string kept;
  for (std::string_view rest = text; !rest.empty();) {
    const auto c = next_utf8_char(rest);
    if (!is_control(c->first)) kept.append(rest.substr(0, c->second));
    rest.remove_prefix(c->second);
  }
  // Blanks and dots alternate in names like " . .x": strip both until neither is left.
  std::string_view cleaned = trim_ws(kept);
  while (cleaned.starts_with('.')) {
    while (cleaned.starts_with('.')) cleaned.remove_prefix(1);
    cleaned = trim_ws(cleaned);
  }

  std::string result(cleaned);
  if (result.size() > kMaxFileName) {
    std::string_view extension;
    if (const auto dot = cleaned.rfind('.'); dot != std::string_view::npos && cleaned.size() - dot <= kMaxExtension)
      extension = cleaned.substr(dot);
    std::string_view stem = cleaned.substr(0, cleaned.size() - extension.size());
    // Whole characters only: back off over continuation bytes.
    while (stem.size() + extension.size() > kMaxFileName) {
      std::size_t cut = stem.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
      stem.remove_suffix(stem.size() - cut);
    }
    // The cut may end on a blank, which must not end the name.
    if (extension.empty()) stem = trim_ws(stem);
    result = std::string(stem) + std::string(extension);
  }
  return result.empty() ? "file.bin" : result;
}

}  // namespace zx::bridge
