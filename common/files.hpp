// Files in the data directory are replaced whole: the bytes go to a temporary file
// beside the target, are flushed to disk, and the temporary file is renamed over the
// target, so a reader sees the old content or the new, never a mix.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zx {

// How a failure's system text is given: the system's message alone, or followed by
// " (os error N)", the form users and the hub see where the texts name the number.
enum class OsErrorText { plain, numbered };

struct ReplaceOptions {
  std::string temp_suffix = ".tmp";
  // Permission bits of the new file (applied to the temporary file at creation).
  unsigned mode = 0644;
  // A temporary left behind by an earlier run is removed first. Off for a temporary
  // whose name is unique, which can only collide with a file that is not ours.
  bool remove_stale_temp = true;
  // Put before the system's text when creating or writing the temporary fails; a failed
  // rename gives the system's text alone.
  std::string write_error_prefix;
  OsErrorText error_text = OsErrorText::plain;
};

// The temporary is created exclusively and never through a link: a link planted at its
// name cannot redirect the bytes into another file.
// Fails with the operating system's error text; the temporary file is removed on failure.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const ReplaceOptions& options = {});

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  OsErrorText error_text = OsErrorText::plain);

// A small settings file that someone else may have replaced: opened without waiting (a
// FIFO planted at the path is not waited on), refused unless it is a regular file, and
// refused when it holds more than `max_bytes` (a file that grows while read included).
std::expected<std::string, std::string> read_small_regular_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes);

}  // namespace zx
