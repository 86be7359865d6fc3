// The save command's pure steps: the name a file is saved under and the dialog offered.
#include "app/src/save_file.hpp"

#include "common/text.hpp"

#include <cctype>

namespace zx::app {

namespace {

// Catches C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string safe_save_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string out;
  std::size_t chars = 0;
  // The loop counts characters, not bytes, and stops after 150; the lead byte's high bits give
  // each sequence's length.
  for (std::size_t i = 0; i < text.size() && chars < kSaveNameChars; ++chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead;
    // Only two-byte sequences are decoded, because every C1 control is two bytes long. Longer ones
    // leave c as the lead byte (0xE0 or above), which is never a control.
    if (length == 2) c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    const std::string_view piece(text.data() + i, length);
    i += length;
    // Reserved characters are checked only on single-byte pieces, so a multi-byte character is
    // kept whole. "a:b.txt" becomes "a_b.txt".
    if (is_control(c) || (length == 1 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) !=
                                             std::string_view::npos)) {
      out.push_back('_');
    } else {
      out.append(piece);
    }
  }
  return out;
}

std::optional<std::string> save_name_extension(std::string_view safe_name) {
  const auto dot = safe_name.rfind('.');
  // ".bashrc" and "name." both have no extension, so no filter is offered for them.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == safe_name.size()) return std::nullopt;
  return std::string(safe_name.substr(dot + 1));
}

shell::SaveDialogOptions save_dialog_options(std::string_view name) {
  shell::SaveDialogOptions options;
  options.title = "Lưu tệp";
  options.file_name = safe_save_name(name);
  if (auto extension = save_name_extension(options.file_name)) {
    std::string label = *extension;
    // Only the label is upper-cased ("txt" becomes "TXT"); the filter pattern keeps the name's own
    // case.
    for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    options.filters.push_back({std::move(label), {std::move(*extension)}});
  }
  return options;
}

}  // namespace zx::app
