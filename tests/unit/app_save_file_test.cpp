// The save dialog the page's name leads to, and the write that replaces a file.
#include "app/src/save_file.hpp"
#include "common/files.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Repeats piece n times. An n of zero gives an empty string.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Characters that are forbidden in file names, and control characters (C1 ones too), become '_',
// while a no-break space is kept. The filter label is the upper-cased text after the last dot, and
// the extension keeps its case. A leading-dot-only name, a trailing dot, or ".." gives no filter.
TEST(AppSaveFile, DialogFromName) {
  struct Case {
    std::string name;
    std::string proposed;
    std::vector<zx::shell::DialogFilter> filters;
  };
  const Case cases[] = {
      {"report.csv", "report.csv", {{"CSV", {"csv"}}}},
      {"a/b:c*d?.txt", "a_b_c_d_.txt", {{"TXT", {"txt"}}}},
      {"x\\y\"z<w>|v.Md", "x_y_z_w__v.Md", {{"MD", {"Md"}}}},
      {".env", ".env", {}},
      {"archive.tar.gz", "archive.tar.gz", {{"GZ", {"gz"}}}},
      {"notes.", "notes.", {}},
      {"..", "..", {}},
      {"", "", {}},
      {" spaced . name ", " spaced . name ", {{" NAME ", {" name "}}}},
      {"tab\there\x7f\xC2\x85\xC2\x9F\xC2\xA0.log", "tab_here___\xC2\xA0.log", {{"LOG", {"log"}}}},
      {"nh\xE1\xBA\xADt k\xC3\xBD.txt", "nh\xE1\xBA\xADt k\xC3\xBD.txt", {{"TXT", {"txt"}}}},
      {times("a", 200), times("a", 150), {}},
      {times("\xE1\xBB\x87", 149) + ".txt", times("\xE1\xBB\x87", 149) + ".", {}},
      {times("b", 146) + ".json", times("b", 146) + ".jso", {{"JSO", {"jso"}}}},
  };
  for (const auto& c : cases) {
    const auto options = zx::app::save_dialog_options(c.name);
    EXPECT_EQ(options.title, "Lưu tệp");
    EXPECT_EQ(options.file_name, c.proposed) << c.name;
    ASSERT_EQ(options.filters.size(), c.filters.size()) << c.name;
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(options.filters[i].label, c.filters[i].label) << c.name;
      EXPECT_EQ(options.filters[i].extensions, c.filters[i].extensions) << c.name;
    }
  }
}

// Each test gets a fresh random directory, removed in TearDown, so that entries() sees only what
// the test made.
class AppSaveFileWrite : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zx-save-" + zx::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // Sorted, so the comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AppSaveFileWrite, ReplacesTheFileAndKeepsItsPermissions) {
  const fs::path target = dir_ / "private.txt";
  ASSERT_TRUE(zx::replace_file(target, "old content that is longer", {.mode = 0600}));
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);

  // Writing through a symlink replaces the link's target and leaves the link in place. The target
  // keeps its 0600 mode, and no temporary file remains beside it.
  ASSERT_TRUE(zx::app::write_saved_file(link, "new"));
  EXPECT_EQ(zx::read_file(target), "new");
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.txt", "private.txt"}));

  // An empty content still creates the file.
  ASSERT_TRUE(zx::app::write_saved_file(dir_ / "fresh.txt", ""));
  EXPECT_EQ(zx::read_file(dir_ / "fresh.txt"), "");
}

// A write that fails leaves what was there and no temporary file.
TEST_F(AppSaveFileWrite, FailureLeavesTheTargetAlone) {
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  // The error is a fixed prefix followed by the system's error text. The directory and its
  // contents are untouched, and no temporary file is left behind.
  EXPECT_EQ(zx::app::write_saved_file(folder, "text"), std::unexpected(std::string("Không ghi được tệp: Is a directory")));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(entries(), std::vector<std::string>{"folder"});

  EXPECT_EQ(zx::app::write_saved_file(dir_ / "missing" / "a.txt", "text"),
            std::unexpected(std::string("Không ghi được tệp: No such file or directory")));
}

}  // namespace
