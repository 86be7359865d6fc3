#include "bridge/src/library/access.hpp"

#include "bridge/src/library/library.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zx::bridge {

namespace fs = std::filesystem;

namespace {

struct Extension {
  std::string_view ext;
  std::string_view kind;
  std::string_view mime;
};

constexpr std::array<Extension, 15> kExtensions = {{
    {"jpg", "image", "image/jpeg"},   {"jpeg", "image", "image/jpeg"}, {"png", "image", "image/png"},
    {"gif", "image", "image/gif"},    {"bmp", "image", "image/bmp"},   {"webp", "image", "image/webp"},
    {"heic", "image", "image/heic"},  {"heif", "image", "image/heic"}, {"mp4", "video", "video/mp4"},
    {"m4v", "video", "video/mp4"},    {"mov", "video", "video/quicktime"}, {"3gp", "video", "video/3gpp"},
    {"mkv", "video", "video/x-matroska"}, {"avi", "video", "video/x-msvideo"}, {"webm", "video", "video/webm"},
}};

const Extension* find_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return nullptr;
  std::string ext(name.substr(dot + 1));
  if (ext.size() > 4) return nullptr;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto found = std::ranges::find(kExtensions, std::string_view(ext), &Extension::ext);
  return found == kExtensions.end() ? nullptr : &*found;
}

// U+0000..U+001F and U+007F..U+009F, in UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The real path behind an open descriptor.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return path;
}

struct Candidate {
  fs::path folder;     // the share's folder as listed
  bool local = false;  // the share's file system serves its files itself
  std::string rel;     // normalised
};

// File system types that never ask a server (linux/magic.h): disks, memory, images.
// FUSE is not among them whatever it fronts, nor is anything unknown.
constexpr std::array<unsigned long, 20> kLocalFileSystems = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0xCA451A4E,  // bcachefs
    0x2FC12FC1,  // zfs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x3434,      // nilfs2
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x4D44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x7366746E,  // ntfs3
    0x482B,      // hfsplus
    0x9660,      // iso9660
    0x15013346,  // udf
    0x73717368,  // squashfs
    0xE0F5E1E2,  // erofs
    0x794C7630,  // overlay
};

bool local_type(const struct statfs& info) {
  return std::ranges::find(kLocalFileSystems, static_cast<unsigned long>(info.f_type)) != kLocalFileSystems.end();
}

// The id of the mount an open descriptor lies on, from what the system holds (never a
// round trip to a server).
std::optional<std::uint64_t> mount_id(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return info.stx_mnt_id;
}

// File system types, as the mount table names them, of the magic numbers above.
constexpr std::array<std::string_view, 23> kLocalTypeNames = {
    "ext2",  "ext3", "ext4",  "xfs",   "btrfs", "f2fs",    "bcachefs", "zfs",   "jfs",      "reiserfs", "nilfs2", "tmpfs",
    "ramfs", "vfat", "msdos", "exfat", "ntfs3", "hfsplus", "iso9660",  "udf",   "squashfs", "erofs",    "overlay",
};

// The kernel's own mount table of this process, read without asking any mounted file
// system anything. Nothing when it cannot be read.
std::optional<std::string> read_mount_table() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    table.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return table;
}

// Calls `visit` with each line of a mount table until it answers false. A line reads
// "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER".
template <typename F>
void for_each_mount_line(std::string_view table, F visit) {
  for (std::string_view rest = table; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && !visit(line)) return;
  }
}

// The table writes space, tab, newline and backslash in a path as \ooo.
std::string unescape_mount_path(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether the mount table line of mount `id` names a local type. Nothing when the table
// cannot be read or has no such mount.
std::optional<bool> table_says_local(std::uint64_t id) {
  const auto table = read_mount_table();
  if (!table) return std::nullopt;
  const std::string prefix = std::to_string(id) + ' ';
  std::optional<bool> local;
  for_each_mount_line(*table, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) return false;
    std::string_view type = line.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    local = std::ranges::find(kLocalTypeNames, type) != kLocalTypeNames.end();
    return false;
  });
  return local;
}

// What is known of mounts by id: local or not, from the type of a descriptor's file
// system or the mount table, so a thread that must not wait can tell a local mount by
// its id alone. Forgotten whenever the mount table changes, so an id that a later mount
// takes again is never trusted; an id is noted only while a descriptor holds its mount.
class LocalMounts {
 public:
  LocalMounts() : table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  LocalMounts(const LocalMounts&) = delete;
  LocalMounts& operator=(const LocalMounts&) = delete;

  std::optional<bool> known(std::uint64_t id) {
    std::lock_guard lock(mounts_lock_);
    forget_if_changed();
    const auto found = std::ranges::find(known_, id, &Known::id);
    if (found == known_.end()) return std::nullopt;
    return found->local;
  }

  void note(std::uint64_t id, bool local) {
    std::lock_guard lock(mounts_lock_);
    forget_if_changed();
    // Without the table to watch, nothing is trusted.
    if (table_ < 0) return;
    const auto found = std::ranges::find(known_, id, &Known::id);
    if (found != known_.end()) found->local = local;
    else known_.push_back({id, local});
  }

 private:
  struct Known {
    std::uint64_t id;
    bool local;
  };

  // The table polls as changed once after each change, for this descriptor.
  void forget_if_changed() {
    if (table_ < 0) return;
    pollfd changed{table_, POLLPRI, 0};
    if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR))) known_.clear();
  }

  const int table_;
  std::mutex mounts_lock_;  // guards `known_` and the reading of the table's change
  std::vector<Known> known_;
};

LocalMounts& local_mounts() {
  static auto* const mounts = new LocalMounts;  // never destroyed: used until exit
  return *mounts;
}

// Whether an open file lies on a local file system: a local share can hold a mount of
// another kind below it. Asks the file's own file system, which on a network one may
// wait for its server.
bool local_descriptor(int fd) {
  struct statfs info {};
  int rc;
  do rc = ::fstatfs(fd, &info);
  while (rc != 0 && errno == EINTR);
  const bool local = rc == 0 && local_type(info);
  if (const auto id = mount_id(fd); id && rc == 0) local_mounts().note(*id, local);
  return local;
}

// Whether an open descriptor lies on a local mount, without asking its file system:
// from what is known of its mount, or (`may_read_table`) the mount table.
bool local_mount_of(int fd, bool may_read_table) {
  const auto id = mount_id(fd);
  if (!id) return false;
  if (auto known = local_mounts().known(*id)) return *known;
  if (!may_read_table) return false;
  const auto local = table_says_local(*id);
  if (!local) return false;
  local_mounts().note(*id, *local);
  return *local;
}

// Steps that need no file: the share, the rel, the extension.
std::expected<Candidate, std::string> media_candidate(const MediaLibrary& library, std::string_view key,
                                                      std::string_view rel) {
  Candidate candidate;
  {
    // Only the share's folder is copied under the list's read lock, not the whole list.
    std::shared_lock lock(library.shares_lock);
    const auto share = std::ranges::find(library.shares, key, &Share::key);
    if (share == library.shares.end()) return std::unexpected(std::string(kFolderRemovedText));
    candidate.folder = share->path;
    candidate.local = share->local;
  }
  auto normal = normalize_rel_path(rel);
  if (!normal) return std::unexpected(std::string(kBadRelText));
  if (!media_kind(*normal)) return std::unexpected(std::string(kNotMediaText));
  // normalize_rel_path refuses every segment that begins with '.', ".." included.
  candidate.rel = std::move(*normal);
  return candidate;
}

// An absolute path written the way the kernel's walk reads it: no empty, "." or ".."
// component and no trailing '/'.
bool plain_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.size() == 1) return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The candidate's path, when the kernel's walk of it can stand for the real path: a
// plain absolute folder and a normalised rel.
std::optional<std::string> plain_candidate_path(const Candidate& candidate) {
  const std::string& folder = candidate.folder.native();
  if (!plain_absolute(folder)) return std::nullopt;
  std::string path;
  path.reserve(folder.size() + 1 + candidate.rel.size());
  path.append(folder);
  if (folder.size() > 1) path += '/';
  path.append(candidate.rel);
  return path;
}

// Opens `path` along real folders only: a symbolic link anywhere on the way (the last
// name included) fails with ELOOP. When it opens, `path` itself is the file's real path,
// so it lies inside the share's real folder with nothing more to resolve. Without
// blocking: a FIFO planted under a picture's name must not hold the open. It may wait on
// any file system on the way, so it runs on the remote track only.
int open_without_links(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

// Opens the share's folder as a place to open from, along real folders only, when it
// lies on a local mount; -1 otherwise. `cached_only`: fails rather than wait for the disk
// to look a name up, and the mount must be known already. The walk to the folder crosses
// the mounts above it, which RESOLVE_NO_XDEV would refuse; with O_PATH no file system's
// own open runs, and a cached-only lookup never asks a server, so nothing here waits on
// one.
int open_local_root(const std::string& folder, bool cached_only) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | (cached_only ? RESOLVE_CACHED : 0);
  long fd;
  do fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Something may have been mounted on the folder itself since it was found local.
  if (!local_mount_of(static_cast<int>(fd), !cached_only)) {
    ::close(static_cast<int>(fd));
    return -1;
  }
  return static_cast<int>(fd);
}

// Opens `rel` below `root` without leaving root's mount and without following a link:
// a mount below the folder (a network drive inside a local folder) fails with EXDEV
// before its file system is asked anything, a link with ELOOP.
int open_on_root_mount(int root, const std::string& rel, bool cached_only) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | (cached_only ? RESOLVE_CACHED : 0);
  long fd;
  do fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The file of a local share, opened on the share's own mount; -1 with errno otherwise
// (EXDEV: beyond a mount; EAGAIN: not cached, when `cached_only`).
int open_on_local_share(const Candidate& candidate, bool cached_only) {
  const int root = open_local_root(candidate.folder.native(), cached_only);
  if (root < 0) {
    errno = EXDEV;  // not known to be on a local mount: the remote track decides
    return -1;
  }
  const int fd = open_on_root_mount(root, candidate.rel, cached_only);
  const int error = errno;
  ::close(root);
  errno = error;
  return fd;
}

// The checks on the open descriptor, and the size.
std::expected<MediaFileHandle, std::string> checked_handle(int fd, fs::path real, bool cached_only, bool local) {
  MediaFileHandle handle(fd, 0, {});
  struct statx info {};
  // Cached only: the size the system holds now, never a round trip to a network server.
  const int flags = AT_EMPTY_PATH | (cached_only ? AT_STATX_DONT_SYNC : AT_STATX_SYNC_AS_STAT);
  if (::statx(fd, "", flags, STATX_TYPE | STATX_SIZE, &info) != 0 || !(info.stx_mask & STATX_TYPE) ||
      !S_ISREG(info.stx_mode))
    return std::unexpected(std::string(kOutsideShareText));
  // Reads of a regular file never block on O_NONBLOCK; clear it all the same (the only
  // status flag it was opened with).
  (void)::fcntl(fd, F_SETFL, 0);
  return MediaFileHandle(handle.release(), static_cast<std::uint64_t>(info.stx_size), std::move(real), local);
}

}  // namespace

bool is_local_file_system(const fs::path& path) {
  struct statfs info {};
  int rc;
  do rc = ::statfs(path.c_str(), &info);
  while (rc != 0 && errno == EINTR);
  return rc == 0 && local_type(info);
}

bool mount_below(std::string_view table, std::string_view folder) {
  // A folder the kernel's walk would not read as written cannot be compared.
  if (!plain_absolute(folder)) return true;
  bool below = false;
  for_each_mount_line(table, [&](std::string_view line) {
    std::string_view rest = line;
    for (int field = 0; field < 4; ++field) {
      const auto space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const std::string point = unescape_mount_path(rest.substr(0, rest.find(' ')));
    // "/home/a" holds "/home/a/b" but not "/home/ab"; "/" holds every other mount.
    below = point.size() > folder.size() && point.starts_with(folder) &&
            (folder.size() == 1 || point[folder.size()] == '/');
    return !below;
  });
  return below;
}

int open_local_walk_root(const fs::path& folder) {
  const std::string& path = folder.native();
  const auto table = read_mount_table();
  if (!table || mount_below(*table, path)) return -1;
  // Along real folders only, so `path` is the real path the table was compared with; and
  // the mount that is there now (something may have been mounted on the folder itself)
  // must be a local one.
  return open_local_root(path, false);
}

std::shared_ptr<BlockingLane> new_share_lane() {
  // Its own threads: a stalled share must not hold the pool that saves the program's
  // files either. Never destroyed, so no exit waits on a read that a server holds.
  static auto* const pool = new boost::asio::thread_pool(kMediaPoolThreads);
  static const auto remote_cap = std::make_shared<BlockingCap>(kRemoteMediaThreads);
  return std::make_shared<BlockingLane>(*pool, kShareLaneThreads, remote_cap, kShareLaneQueue);
}

std::shared_ptr<BlockingLane> share_lane(const MediaLibrary& library, std::string_view key) {
  return share_route(library, key).lane;
}

ShareRoute share_route(const MediaLibrary& library, std::string_view key) {
  std::shared_lock lock(library.shares_lock);
  const auto share = std::ranges::find(library.shares, key, &Share::key);
  if (share == library.shares.end()) return {};
  return {.lane = share->lane, .local = share->local};
}

MediaFileHandle::MediaFileHandle(MediaFileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)), local_(other.local_) {}

MediaFileHandle& MediaFileHandle::operator=(MediaFileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    local_ = other.local_;
  }
  return *this;
}

MediaFileHandle::~MediaFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int MediaFileHandle::release() noexcept { return std::exchange(fd_, -1); }

std::optional<std::string> normalize_rel_path(std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  std::string text(rel);
  std::ranges::replace(text, '\\', '/');
  if (text.front() == '/') return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text.size() > kMaxRelBytes) return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = text;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.empty() || segments.size() > kMaxRelSegments) return std::nullopt;
  std::string out;
  for (const auto segment : segments) {
    if (segment == ".." || segment.front() == '.') return std::nullopt;
    if (has_control_character(segment)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::optional<std::string_view> media_kind(std::string_view name) {
  const auto* ext = find_extension(name);
  if (!ext) return std::nullopt;
  return ext->kind;
}

std::string_view media_mime_type(std::string_view name) {
  const auto* ext = find_extension(name);
  return ext ? ext->mime : std::string_view("application/octet-stream");
}

std::optional<std::string> percent_decode_path(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out += piece[i];
      continue;
    }
    if (i + 2 >= piece.size()) return std::nullopt;
    const int high = hex_value(piece[i + 1]);
    const int low = hex_value(piece[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = value.substr(kPrefix.size());
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  if (size == 0) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = trim_blanks(rest.substr(0, dash));
  const std::string_view last_text = trim_blanks(rest.substr(dash + 1));
  std::optional<std::uint64_t> first, last;
  if (!first_text.empty() && !(first = parse_digits(first_text))) return std::nullopt;
  if (!last_text.empty() && !(last = parse_digits(last_text))) return std::nullopt;
  ByteRange range;
  if (first) {
    range.first = *first;
    range.last = last ? std::min(*last, size - 1) : size - 1;
  } else {
    if (!last) return std::nullopt;
    range.first = *last >= size ? 0 : size - *last;
    range.last = size - 1;
  }
  if (range.first >= size || range.first > range.last) return std::nullopt;
  return range;
}

std::expected<MediaFileHandle, std::string> open_media_file(const MediaLibrary& library, std::string_view key,
                                                            std::string_view rel) {
  auto candidate = media_candidate(library, key, rel);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // The usual case first: a walk without links proves the place by itself.
  if (auto plain = plain_candidate_path(*candidate)) {
    const int fd = open_without_links(*plain);
    if (fd >= 0) return checked_handle(fd, fs::path(std::move(*plain)), false, candidate->local && local_descriptor(fd));
  }
  // Otherwise (a link on the way, a folder path the walk cannot stand for, a missing
  // file, a kernel without openat2): open as the path says, then check where the open
  // descriptor really is.
  const fs::path path = candidate->folder / candidate->rel;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(kFileGoneText));
  MediaFileHandle handle(fd, 0, {});
  std::error_code ec;
  fs::path folder = fs::canonical(candidate->folder, ec);
  if (ec) folder = candidate->folder;
  auto real = descriptor_path(fd);
  if (!real || !path_inside(*real, folder)) return std::unexpected(std::string(kOutsideShareText));
  const bool local = candidate->local && local_descriptor(fd);
  return checked_handle(handle.release(), std::move(*real), false, local);
}

namespace {

// The file of a local share when it lies on the share's own mount; nothing when the
// blocking `open_media_file` must decide. `cached_only`: on a thread that must not wait
// for the disk either.
std::optional<std::expected<MediaFileHandle, std::string>> open_on_own_mount(const MediaLibrary& library,
                                                                             std::string_view key,
                                                                             std::string_view rel, bool cached_only) {
  auto candidate = media_candidate(library, key, rel);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // Even with every name cached, the open itself runs the file system's own open, which
  // on NFS, SMB or FUSE asks the server: only a local share's own file system is opened
  // here, never a mount below it.
  if (!candidate->local) return std::nullopt;
  auto plain = plain_candidate_path(*candidate);
  if (!plain) return std::nullopt;
  const int fd = open_on_local_share(*candidate, cached_only);
  // Missing on the share's own file system: no link or mount on the way could change
  // that (they fail with ELOOP and EXDEV first). Not cached: the disk must say.
  if (fd < 0 && !cached_only && (errno == ENOENT || errno == ENOTDIR))
    return std::unexpected(std::string(kFileGoneText));
  if (fd < 0) return std::nullopt;
  return checked_handle(fd, fs::path(std::move(*plain)), cached_only, true);
}

}  // namespace

std::optional<std::expected<MediaFileHandle, std::string>> open_media_file_local(const MediaLibrary& library,
                                                                                 std::string_view key,
                                                                                 std::string_view rel) {
  return open_on_own_mount(library, key, rel, false);
}

std::optional<std::expected<MediaFileHandle, std::string>> open_media_file_now(const MediaLibrary& library,
                                                                               std::string_view key,
                                                                               std::string_view rel) {
  return open_on_own_mount(library, key, rel, true);
}

std::expected<fs::path, std::string> resolve_media_file(const MediaLibrary& library, std::string_view key,
                                                        std::string_view rel) {
  auto opened = open_media_file(library, key, rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->path();
}

}  // namespace zx::bridge
