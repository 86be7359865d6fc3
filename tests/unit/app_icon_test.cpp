// The icon group compiled into the program, and the reader of icon files.
#include "app/src/context.hpp"
#include "app/src/icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kPng = "\x89PNG\r\n\x1a\n";

// An icon file with one directory entry per image; `shift` moves every offset.
Bytes icon_file(const std::vector<std::pair<int, std::string>>& images, std::uint16_t type = 1, int shift = 0) {
  // Header: a reserved zero, the type (1 for an icon, 2 for a cursor) and the image count, each
  // 16-bit little-endian; the count fits in one byte here.
  Bytes out = {0, 0, static_cast<std::uint8_t>(type), 0, static_cast<std::uint8_t>(images.size()), 0};
  // The first image starts after the 6-byte header and one 16-byte directory entry per image.
  std::uint32_t offset = 6 + 16 * images.size();
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& [size, data] : images) {
    // Width and height as one byte each, so 256 is written as 0; then colour count, reserved, one
    // plane and 32 bits per pixel.
    out.insert(out.end(), {static_cast<std::uint8_t>(size % 256), static_cast<std::uint8_t>(size % 256), 0, 0, 1, 0, 32, 0});
    put32(static_cast<std::uint32_t>(data.size()));
    // A non-zero shift points every offset past the real data, so the reader finds images that run
    // past the end.
    put32(offset + shift);
    offset += data.size();
  }
  for (const auto& [size, data] : images) out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(AppIcon, TheProgramCarriesTheSevenImagesOfTheIconGroup) {
  auto images = zx::app::read_icon_group(zx::app::icon_group_file());
  std::vector<int> sizes;
  for (const auto& image : images) {
    sizes.push_back(image.width);
    EXPECT_EQ(image.width, image.height);
    // 24 bytes cover the 8-byte signature and the start of IHDR. Bytes 18 and 19 are the low half
    // of the big-endian width.
    ASSERT_GE(image.png.size(), 24u);
    EXPECT_EQ(std::string(image.png.begin(), image.png.begin() + 8), kPng);
    // The PNG's own header agrees with the directory.
    EXPECT_EQ(image.png[16 + 2] * 256 + image.png[16 + 3], image.width);
  }
  // Images come back in directory order, here in ascending size.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  // The default window icon carries all seven images.
  EXPECT_EQ(zx::app::generate_shell_context().default_window_icon.size(), 7u);
}

TEST(AppIcon, ReadingIconFiles) {
  const std::string a = kPng + "a", b = kPng + "bb";
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::pair<int, std::size_t>> images;  // width, PNG length
  };
  // 20 bytes keep the 6-byte header but only 14 of the 16-byte entry.
  Bytes truncated = icon_file({{16, a}});
  truncated.resize(20);
  // An entry whose data is not PNG is skipped while the others are kept. A cursor type, a cut
  // directory and an image past the end give no images at all, not an error.
  const Case cases[] = {
      {"two images, 256 written as 0", icon_file({{16, a}, {256, b}}), {{16, a.size()}, {256, b.size()}}},
      {"a bitmap image is skipped", icon_file({{16, "BMbitmap"}, {32, b}}), {{32, b.size()}}},
      {"a cursor file", icon_file({{16, a}}, 2), {}},
      {"directory cut short", truncated, {}},
      {"image past the end", icon_file({{16, a}}, 0, 3), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::size_t>> got;
    for (const auto& image : zx::app::read_icon_group(c.file)) got.emplace_back(image.width, image.png.size());
    EXPECT_EQ(got, c.images) << c.name;
  }
}

}  // namespace
