// Listing one shared folder: its pictures and videos down to six levels, with sizes,
// modification times and captions from captions.csv or a .txt file beside a picture.
// Blocking: runs on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::bridge {

struct MediaLibrary;
struct Share;

struct MediaFile {
  std::string rel;
  std::string caption;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;

  friend bool operator==(const MediaFile&, const MediaFile&) = default;
};

inline constexpr std::size_t kMaxListedFiles = 5000;
inline constexpr int kMaxScanDepth = 6;
inline constexpr std::uint64_t kMaxCaptionsCsvBytes = 2097152;
inline constexpr std::uint64_t kMaxCaptionFileBytes = 8192;

using ScanResult = std::expected<std::vector<MediaFile>, std::string>;

ScanResult scan_media_folder(const std::filesystem::path& root);
// The same walk of a local share's folder, when it can be shown to stay on the folder's
// own local file system (open_local_walk_root) and so never waits on a server; nothing
// when it cannot, and `scan_media_folder` must list it.
std::optional<ScanResult> scan_local_media_folder(const std::filesystem::path& root);
std::vector<std::pair<Share, ScanResult>> scan_shared_folders_blocking(const MediaLibrary& library);

// Lower-cased key (file name or stem) -> caption.
std::map<std::string, std::string> parse_captions_csv(std::string_view text);

// Unicode lower-casing of valid UTF-8 text.
std::string lowercase_text(std::string_view text);
// Whether `a` sorts before `b` by their lower-cased forms.
[[nodiscard]] bool compare_names_lowercase(std::string_view a, std::string_view b);

}  // namespace zx::bridge
