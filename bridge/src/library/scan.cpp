/*
 * Lists one folder's pictures and videos by a depth-first walk that keeps a stack of pending
 * folders and opens each one through a supplied opener. For each folder it reads every entry,
 * looks at it without following links, sorts the entries by lower-cased name, pushes subfolders,
 * reads captions from captions.csv or from a .txt file with the same stem, and collects media
 * files until kMaxListedFiles. The whole list is then sorted by lower-cased relative path. The two
 * entry points differ only in how folders are opened: by full path, or with openat2 beneath an
 * already opened root. Every file system call that returns is followed by
 * BlockingLane::progress().
 */
#include "bridge/src/library/scan.hpp"

#include "bridge/src/library/access.hpp"
#include "bridge/src/library/library.hpp"
#include "common/blocking.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>

namespace zx::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenFolderFailed = "Không mở được thư mục: ";
constexpr std::string_view kNotFolder = "Đường dẫn không phải thư mục";

// Built on the first call and then shared by every caller for the process's life. It falls back to
// the "C" locale when C.UTF-8 cannot be made.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made ? made : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// Encodes one code point as 1 to 4 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9, so C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// closedir also closes the descriptor that was handed to fdopendir, so a folder's dir_fd is closed
// when its DIR is released.
struct FdCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads a regular file named `name` in `dir` whole when it holds at most `limit` bytes;
// never follows a link, never blocks on a FIFO, never reads more than limit + 1 bytes.
// Each read is of a bounded size, so a share that answers slowly answers each in time.
std::optional<std::string> read_small_file(int dir, const char* name, std::uint64_t limit) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  BlockingLane::progress();
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat info {};
  const int stat_rc = ::fstat(fd, &info);
  BlockingLane::progress();
  if (stat_rc != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  // One byte more than the limit, so a file that is too large shows itself by filling that byte.
  // With limit 8192, a 9000-byte file reads 8193 bytes, held > limit, and the result is nothing.
  bytes.resize(static_cast<std::size_t>(limit) + 1);
  std::size_t held = 0;
  while (held < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + held, std::min(bytes.size() - held, kShareCallBytes));
    BlockingLane::progress();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  if (held > limit) return std::nullopt;
  bytes.resize(held);
  return bytes;
}

// Names the media server maps unchanged: no backslash, no control character.
bool servable_name(std::string_view name) {
  // Keeps a name only when normalize_rel_path would leave it exactly as it is; any name it would
  // alter is dropped.
  if (name.find('\\') != std::string_view::npos) return false;
  return normalize_rel_path(name) == name;
}

// `lower` is used for sorting and for matching captions; `info` comes from fstatat without
// following links.
struct Entry {
  std::string name;
  std::string lower;
  struct stat info;
};

// `path` is the full path, used by the by-path opener; `prefix` is the path below the root with a
// trailing slash ("" at the root), used for rel and by openat2; `depth` is 0 at the root.
struct Pending {
  std::string path;
  std::string prefix;
  int depth;
};

}  // namespace

std::string lowercase_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    // The length comes from the lead byte alone, and continuation bytes are not checked. A stray
    // continuation byte (0x80–0xBF) or a sequence cut off by the end of the text is copied
    // unchanged.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > text.size()) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // For "É" (C3 89): 0xC3 & 0x1F = 0x03, then (0x03<<6)|0x09 = 0xC9, which towlower_l maps to
    // 0xE9, written back as C3 A9.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale)));
    i += len;
  }
  return out;
}

// Both texts are lower-cased again on every call.
bool compare_names_lowercase(std::string_view a, std::string_view b) { return lowercase_text(a) < lowercase_text(b); }

std::map<std::string, std::string> parse_captions_csv(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string_view first_line = text.substr(0, text.find('\n'));
  // ';' is chosen only when the first line has a ';' and no ','. So "a;b" uses ';', while "a;b,c"
  // uses ','.
  const char delimiter =
      first_line.find(';') != std::string_view::npos && first_line.find(',') == std::string_view::npos ? ';' : ',';

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  auto end_cell = [&] { row.push_back(std::exchange(cell, {})); };
  auto end_row = [&] {
    end_cell();
    rows.push_back(std::exchange(row, {}));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, "" stands for one quote mark, and delimiters and line ends are kept as text.
    // A quote mark in the middle of a cell starts quoting without ending the cell.
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      end_cell();
    } else if (c == '\n') {
      end_row();
    } else if (c == '\r') {
      end_row();
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cell += c;
    }
  }
  // Keeps a last row that has no line end; an empty text gives no rows.
  if (!cell.empty() || !row.empty()) end_row();

  std::map<std::string, std::string> table;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& cells = rows[r];
    // front() always exists, since end_row pushes a cell before a row. A blank line gives an empty
    // key and is skipped below.
    const std::string key = lowercase_text(trim_ws(cells.front()));
    // Only the first row can count as a header, and only by these starting words.
    if (r == 0 && (key.starts_with("tên") || key.starts_with("ten") || key.starts_with("name") ||
                   key.starts_with("file")))
      continue;
    if (key.empty()) continue;
    std::string value;
    // The remaining cells are joined again with the delimiter, so an unquoted delimiter inside a
    // caption is kept (its quotes are not). A later row with the same key replaces an earlier one.
    for (std::size_t k = 1; k < cells.size(); ++k) {
      if (k > 1) value += delimiter;
      value += cells[k];
    }
    table[key] = std::string(trim_ws(value));
  }
  return table;
}

namespace {

// The walk below a folder; `open_folder` opens each folder on the way (the root first).
template <typename Open>
ScanResult walk_media_folder(const fs::path& root, Open open_folder) {
  std::vector<MediaFile> files;
  std::vector<Pending> stack{{root.string(), "", 0}};
  // Stops taking folders once the cap is reached; the inner break stops the current folder.
  while (!stack.empty() && files.size() < kMaxListedFiles) {
    const Pending folder = std::move(stack.back());
    stack.pop_back();
    const int dir_fd = open_folder(folder);
    BlockingLane::progress();
    if (dir_fd < 0) continue;
    std::unique_ptr<DIR, FdCloser> dir(::fdopendir(dir_fd));
    // When fdopendir fails, the descriptor has no owner yet, so it is closed here.
    if (!dir) {
      ::close(dir_fd);
      continue;
    }
    std::vector<Entry> entries;
    // Each call into the folder's file system that comes back is marked, so a walk that
    // goes on, however long, is never taken for a share that stopped answering.
    for (;;) {
      const dirent* item = ::readdir(dir.get());
      BlockingLane::progress();
      if (!item) break;
      std::string name = item->d_name;
      // Hidden names and names that are not valid UTF-8 are left out.
      if (name.starts_with('.') || !is_valid_utf8(name)) continue;
      Entry entry{.name = std::move(name), .lower = {}, .info = {}};
      const int stat_rc = ::fstatat(dir_fd, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW);
      BlockingLane::progress();
      if (stat_rc != 0) continue;
      entry.lower = lowercase_text(entry.name);
      entries.push_back(std::move(entry));
    }
    // The stable sort keeps readdir order among names that lower-case alike. For two such .txt
    // files ("A.txt", "a.txt"), or two captions.csv, the later one wins.
    std::ranges::stable_sort(entries, {}, &Entry::lower);

    std::map<std::string, std::string> captions;
    std::map<std::string, std::string> text_files;  // stem -> name
    std::vector<const Entry*> media;
    for (const auto& entry : entries) {
      // Links are never followed or listed.
      if (S_ISLNK(entry.info.st_mode) || !servable_name(entry.name)) continue;
      if (S_ISDIR(entry.info.st_mode)) {
        // Root depth 0 pushes children at depth 1, so folders down to depth kMaxScanDepth are
        // listed and none deeper.
        if (folder.depth < kMaxScanDepth)
          stack.push_back({folder.path + "/" + entry.name, folder.prefix + entry.name + "/", folder.depth + 1});
        continue;
      }
      if (entry.lower == "captions.csv") {
        if (auto text = read_small_file(dir_fd, entry.name.c_str(), kMaxCaptionsCsvBytes))
          captions = parse_captions_csv(utf8_lossy(*text));
      } else if (entry.lower.ends_with(".txt")) {
        text_files[entry.lower.substr(0, entry.lower.rfind('.'))] = entry.name;
      } else if (S_ISREG(entry.info.st_mode) && media_kind(entry.name)) {
        media.push_back(&entry);
      }
    }
    for (const Entry* entry : media) {
      const std::string& lname = entry->lower;
      const std::string stem = lname.substr(0, lname.rfind('.'));
      std::string caption;
      bool found = false;
      // The full lower-cased name is tried before the stem, so "Beach.JPG" matches the key
      // "beach.jpg" and then "beach". An empty CSV caption falls through to beach.txt.
      if (!captions.empty()) {
        auto hit = captions.find(lname);
        if (hit == captions.end()) hit = captions.find(stem);
        if (hit != captions.end() && !hit->second.empty()) {
          caption = hit->second;
          found = true;
        }
      }
      if (!found && !text_files.empty()) {
        if (const auto hit = text_files.find(stem); hit != text_files.end()) {
          if (auto text = read_small_file(dir_fd, hit->second.c_str(), kMaxCaptionFileBytes))
            caption = std::string(trim_ws(utf8_lossy(*text)));
        }
      }
      std::string rel = folder.prefix + entry->name;
      // A path that is too long is dropped and does not count toward the cap.
      if (rel.size() > kMaxRelBytes) continue;
      const auto seconds = static_cast<std::int64_t>(entry->info.st_mtim.tv_sec);
      files.push_back(MediaFile{.rel = std::move(rel),
                                .caption = std::move(caption),
                                .size = static_cast<std::uint64_t>(entry->info.st_size),
                                .mtime = seconds < 0 ? 0 : seconds});
      if (files.size() >= kMaxListedFiles) break;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(files.size());
  // Each path is lower-cased once, and the sort moves indices rather than re-lowering paths in
  // every comparison.
  for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(lowercase_text(files[i].rel), i);
  std::ranges::stable_sort(order, {}, &std::pair<std::string, std::size_t>::first);
  std::vector<MediaFile> sorted;
  sorted.reserve(files.size());
  for (const auto& [lower, i] : order) sorted.push_back(std::move(files[i]));
  return sorted;
}

}  // namespace

ScanResult scan_media_folder(const fs::path& root) {
  struct stat root_info {};
  const int stat_rc = ::stat(root.c_str(), &root_info);
  // errno is saved before progress() runs, because progress() may change it.
  const int stat_error = errno;
  BlockingLane::progress();
  if (stat_rc != 0) return std::unexpected(std::string(kOpenFolderFailed) + platform::system_error_text(stat_error));
  struct stat link_info {};
  // stat follows a link but lstat does not, so a root that is itself a link to a folder is
  // refused.
  const bool link = ::lstat(root.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
  BlockingLane::progress();
  if (!S_ISDIR(root_info.st_mode) || link) return std::unexpected(std::string(kNotFolder));
  return walk_media_folder(
      root, [](const Pending& folder) { return ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

std::optional<ScanResult> scan_local_media_folder(const fs::path& root) {
  const int root_fd = open_local_walk_root(root);
  // No provable local root: the caller falls back to scan_media_folder.
  if (root_fd < 0) return std::nullopt;
  // Every folder is opened from the root without following a link and without crossing
  // into another mount, and entries are looked at without following links: the walk
  // reaches no file system but the root's. A mount made below the folder after the table
  // was read is the one way out: looking at its mount point's entry asks the mounted file
  // system (opening it fails with EXDEV). A small window, accepted.
  auto listed = walk_media_folder(root, [root_fd](const Pending& folder) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_BENEATH keeps every open inside root_fd, and "." opens the root itself.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    const std::string rel = folder.prefix.empty() ? "." : folder.prefix;
    long fd;
    do fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
  });
  ::close(root_fd);
  return listed;
}

std::vector<std::pair<Share, ScanResult>> scan_shared_folders_blocking(const MediaLibrary& library) {
  std::vector<std::pair<Share, ScanResult>> results;
  // The shares are scanned one after another from a single snapshot. A failed scan keeps its error
  // beside its share instead of stopping the others.
  for (auto& share : snapshot_shares(library)) {
    ScanResult listed = scan_media_folder(share.path);
    results.emplace_back(std::move(share), std::move(listed));
  }
  return results;
}

}  // namespace zx::bridge
