/*
 * Parses an icon file's directory and extracts its PNG images along with their sizes.
 * read_icon_group checks the six-byte header, then walks the 16-byte entries, reading each image's
 * size and offset through little_endian. It copies out only the images that start with the PNG
 * signature. icon_group_file hands it the file compiled into the program.
 */
#include "app/src/icon.hpp"

#include <string_view>

namespace zx::app {

// Generated from app/icons/icon.ico by the build.
extern const std::uint8_t kIconGroupFile[];
extern const std::size_t kIconGroupFileSize;

namespace {

// Assembles width bytes, least significant first: bytes 0x34, 0x12 starting at at give 0x1234. It
// does no bounds check, so callers must have checked the range.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::vector<shell::IconImage> read_icon_group(std::span<const std::uint8_t> file) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (file.size() < kHeader || little_endian(file, 0, 2) != 0 || little_endian(file, 2, 2) != 1) return {};
  const std::size_t count = little_endian(file, 4, 2);
  // Every entry must fit in the file before any is read: three entries need at least 6 + 48 = 54
  // bytes.
  if (file.size() < kHeader + count * kEntry) return {};
  std::vector<shell::IconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    const std::size_t size = little_endian(file, entry + 8, 4);
    const std::size_t offset = little_endian(file, entry + 12, 4);
    // Compared by subtraction so that offset + size cannot overflow. A single entry outside the
    // file voids the whole result, not just that image.
    if (offset > file.size() || size > file.size() - offset) return {};
    auto image = file.subspan(offset, size);
    if (image.size() < kPngSignature.size() ||
        std::string_view(reinterpret_cast<const char*>(image.data()), kPngSignature.size()) != kPngSignature)
      continue;
    // The directory writes 256 as 0.
    const int width = file[entry] == 0 ? 256 : file[entry];
    const int height = file[entry + 1] == 0 ? 256 : file[entry + 1];
    images.push_back({width, height, std::vector<std::uint8_t>(image.begin(), image.end())});
  }
  return images;
}

std::span<const std::uint8_t> icon_group_file() { return {kIconGroupFile, kIconGroupFileSize}; }

}  // namespace zx::app
