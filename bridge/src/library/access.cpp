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
  fs::path folder;  // the share's folder as listed
  std::string rel;  // normalised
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

// The id of the mount an open descriptor lies on, from /proc/self/fdinfo: the kernel's
// own record of the descriptor, so no file system is asked anything (statx would ask
// the file system, which need not honour AT_STATX_DONT_SYNC).
std::optional<std::uint64_t> mount_id(int fd) {
  const std::string name = "/proc/self/fdinfo/" + std::to_string(fd);
  const int info = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return std::nullopt;
  std::array<char, 512> text;
  ssize_t n;
  do n = ::read(info, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  ::close(info);
  if (n <= 0) return std::nullopt;
  const std::string_view lines(text.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kField = "mnt_id:";
  const auto at = lines.find(kField);
  if (at == std::string_view::npos || (at != 0 && lines[at - 1] != '\n')) return std::nullopt;
  std::string_view digits = lines.substr(at + kField.size());
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  std::uint64_t id = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) return std::nullopt;
  return id;
}

// File system types, as the mount table names them, of the magic numbers above.
constexpr std::array<std::string_view, 23> kLocalTypeNames = {
    "ext2",  "ext3", "ext4",  "xfs",   "btrfs", "f2fs",    "bcachefs", "zfs",   "jfs",      "reiserfs", "nilfs2", "tmpfs",
    "ramfs", "vfat", "msdos", "exfat", "ntfs3", "hfsplus", "iso9660",  "udf",   "squashfs", "erofs",    "overlay",
};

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

// One line of the mount table: the mount's id, where it is mounted and its type.
struct MountLine {
  std::uint64_t id = 0;
  std::string point;
  std::string_view type;
};

std::optional<MountLine> parse_mount_line(std::string_view line) {
  MountLine mount;
  if (std::from_chars(line.data(), line.data() + line.size(), mount.id).ec != std::errc()) return std::nullopt;
  std::string_view rest = line;
  for (int field = 0; field < 4; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space + 1);
  }
  mount.point = unescape_mount_path(rest.substr(0, rest.find(' ')));
  const auto dash = line.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  mount.type = line.substr(dash + 3);
  mount.type = mount.type.substr(0, mount.type.find(' '));
  return mount;
}

// Whether the mount point `point` holds `folder` (both plain absolute paths): "/home/a"
// holds "/home/a" and "/home/a/b" but not "/home/ab"; "/" holds everything.
bool holds(std::string_view point, std::string_view folder) {
  if (point == "/") return true;
  return folder.starts_with(point) && (folder.size() == point.size() || folder[point.size()] == '/');
}

bool local_type_name(std::string_view type) {
  return std::ranges::find(kLocalTypeNames, type) != kLocalTypeNames.end();
}

// Counts the changes of this process's mount table, so what was found of the mounts (a
// share's folder, opened) is trusted only while none has come since. Never the same
// twice when the table cannot be watched.
std::uint64_t mount_table_generation() {
  static std::mutex table_lock;  // guards the counter and the watch's reading
  static const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);  // never closed: used until exit
  static std::uint64_t generation = 1;
  std::lock_guard lock(table_lock);
  if (table < 0) return ++generation;
  // The table polls as changed once after each change, for this descriptor.
  pollfd changed{table, POLLPRI, 0};
  if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR))) ++generation;
  return generation;
}

// Whether an open file lies on a local file system: a local share can hold a mount of
// another kind below it. Asks the file's own file system, which on a network one may
// wait for its server: on the remote track only.
bool local_descriptor(int fd) {
  struct statfs info {};
  int rc;
  do rc = ::fstatfs(fd, &info);
  while (rc != 0 && errno == EINTR);
  BlockingLane::progress();
  return rc == 0 && local_type(info);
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

// Opens `rel` below the share's opened folder without leaving the folder's mount and
// without following a link: a mount below the folder (a network drive inside a local
// folder) fails with EXDEV before its file system is asked anything, a link with ELOOP.
// `cached_only`: fails with EAGAIN rather than wait for the disk to look a name up.
int open_below(int folder, const std::string& rel, bool cached_only) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | (cached_only ? RESOLVE_CACHED : 0);
  long fd;
  do fd = ::syscall(SYS_openat2, folder, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// Opens the folder at `path` (O_PATH) along real folders only, as the start of opens
// below it, when the mount table shows it on a local mount and the descriptor lies on
// that mount; -1 otherwise. The walk crosses only the local mounts the table shows above
// the folder, and with O_PATH no file system's own open runs.
int open_local_folder(const std::string& path, std::string_view table) {
  const auto mount = local_mount_holding(table, path);
  if (!mount) return -1;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Something may have been mounted on the way since the table was read.
  if (mount_id(static_cast<int>(fd)) != *mount) {
    ::close(static_cast<int>(fd));
    return -1;
  }
  return static_cast<int>(fd);
}

// The checks on the open descriptor, and the size.
std::expected<MediaFileHandle, std::string> checked_handle(int fd, fs::path real, bool cached_only, bool local) {
  BlockingLane::progress();  // the open came back
  MediaFileHandle handle(fd, 0, {});
  struct statx info {};
  // Cached only: the size the system holds now, never a round trip to a network server.
  const int flags = AT_EMPTY_PATH | (cached_only ? AT_STATX_DONT_SYNC : AT_STATX_SYNC_AS_STAT);
  if (::statx(fd, "", flags, STATX_TYPE | STATX_SIZE, &info) != 0 || !(info.stx_mask & STATX_TYPE) ||
      !S_ISREG(info.stx_mode))
    return std::unexpected(std::string(kOutsideShareText));
  BlockingLane::progress();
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
  BlockingLane::progress();
  return rc == 0 && local_type(info);
}

bool mount_below(std::string_view table, std::string_view folder) {
  // A folder the kernel's walk would not read as written cannot be compared.
  if (!plain_absolute(folder)) return true;
  bool below = false;
  for_each_mount_line(table, [&](std::string_view line) {
    const auto mount = parse_mount_line(line);
    below = mount && mount->point.size() > folder.size() && holds(folder, mount->point);
    return !below;
  });
  return below;
}

std::optional<std::uint64_t> local_mount_holding(std::string_view table, std::string_view folder) {
  if (!plain_absolute(folder)) return std::nullopt;
  // Per mount point that holds the folder, the mount on top (the last one mounted there):
  // the walk to the folder crosses each of them.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> crossed;
  bool readable = true;
  for_each_mount_line(table, [&](std::string_view line) {
    const auto mount = parse_mount_line(line);
    if (!mount) return readable = false;
    if (!holds(mount->point, folder)) return true;
    const std::optional<std::uint64_t> id =
        local_type_name(mount->type) ? std::optional<std::uint64_t>(mount->id) : std::nullopt;
    const auto same = std::ranges::find(crossed, mount->point, &decltype(crossed)::value_type::first);
    if (same != crossed.end()) same->second = id;
    else crossed.emplace_back(mount->point, id);
    return true;
  });
  if (!readable || crossed.empty()) return std::nullopt;
  if (std::ranges::any_of(crossed, [](const auto& mount) { return !mount.second; })) return std::nullopt;
  return std::ranges::max(crossed, {}, [](const auto& mount) { return mount.first.size(); }).second;
}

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

bool table_says_local(const std::optional<std::string>& table, const fs::path& folder) {
  return table && local_mount_holding(*table, folder.native());
}

int open_local_walk_root(const fs::path& folder) {
  const std::string& path = folder.native();
  const auto table = read_mount_table();
  if (!table || mount_below(*table, path)) return -1;
  return open_local_folder(path, *table);
}

ShareRoot::Folder::~Folder() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const ShareRoot::Folder> ShareRoot::current() const {
  const std::uint64_t now = mount_table_generation();
  std::lock_guard lock(root_lock_);
  return folder_ && folder_->mounts == now ? folder_ : nullptr;
}

bool ShareRoot::take(const fs::path& path) {
  // Counted before the table is read: a change after that makes the folder stale.
  const std::uint64_t generation = mount_table_generation();
  const auto table = read_mount_table();
  const int fd = table ? open_local_folder(path.native(), *table) : -1;
  auto folder = fd >= 0 ? std::make_shared<const Folder>(fd, generation) : nullptr;
  std::lock_guard lock(root_lock_);
  folder_ = std::move(folder);
  return folder_ != nullptr;
}

std::shared_ptr<LaneGroup> new_media_lane_group() {
  // Threads of their own: a stalled share must not hold the pool that saves the
  // program's files either. Never destroyed, so no exit waits on a read that a server holds.
  static auto* const pool = new ElasticPool(kMediaPoolKeep);
  return std::make_shared<LaneGroup>(*pool, kRemoteMediaThreads, kNotAnsweringLimit);
}

std::shared_ptr<BlockingLane> new_share_lane(const MediaLibrary& library) {
  return std::make_shared<BlockingLane>(library.lanes, kShareLaneThreads, kShareLaneQueue);
}

std::shared_ptr<BlockingLane> share_lane(const MediaLibrary& library, std::string_view key) {
  return share_route(library, key).lane;
}

bool ShareRoute::not_answering(LaneTrack track) const { return lane && lane->stalled(track); }

ShareRoute share_route(const MediaLibrary& library, std::string_view key) {
  ShareRoute route;
  bool local = false;
  {
    std::shared_lock lock(library.shares_lock);
    const auto share = std::ranges::find(library.shares, key, &Share::key);
    if (share == library.shares.end()) return route;
    route.lane = share->lane;
    route.root = share->root;
    route.folder = share->path;
    local = share->local && share->root;
  }
  // The track its files are looked for on first.
  const LaneTrack first = local ? LaneTrack::local : LaneTrack::remote;
  route.way = route.not_answering(first) ? ShareWay::not_answering : local ? ShareWay::local : ShareWay::remote;
  return route;
}

std::expected<std::string, std::string> media_rel(std::string_view rel) {
  auto normal = normalize_rel_path(rel);
  if (!normal) return std::unexpected(std::string(kBadRelText));
  // normalize_rel_path refuses every segment that begins with '.', ".." included.
  if (!media_kind(*normal)) return std::unexpected(std::string(kNotMediaText));
  return std::move(*normal);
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

namespace {

// The remote track's open: by the whole path, on any file system.
std::expected<MediaFileHandle, std::string> open_by_path(const ShareRoute& route, const Candidate& candidate) {
  const bool local_share = route.way == ShareWay::local;
  // The usual case first: a walk without links proves the place by itself.
  if (auto plain = plain_candidate_path(candidate)) {
    const int fd = open_without_links(*plain);
    if (fd >= 0) return checked_handle(fd, fs::path(std::move(*plain)), false, local_share && local_descriptor(fd));
  }
  // Otherwise (a link on the way, a folder path the walk cannot stand for, a missing
  // file, a kernel without openat2): open as the path says, then check where the open
  // descriptor really is.
  const fs::path path = candidate.folder / candidate.rel;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  BlockingLane::progress();
  if (fd < 0) return std::unexpected(std::string(kFileGoneText));
  MediaFileHandle handle(fd, 0, {});
  std::error_code ec;
  fs::path folder = fs::canonical(candidate.folder, ec);
  BlockingLane::progress();
  if (ec) folder = candidate.folder;
  auto real = descriptor_path(fd);
  if (!real || !path_inside(*real, folder)) return std::unexpected(std::string(kOutsideShareText));
  const bool local = local_share && local_descriptor(fd);
  return checked_handle(handle.release(), std::move(*real), false, local);
}

}  // namespace

std::optional<std::expected<MediaFileHandle, std::string>> open_share_file(const ShareRoute& route,
                                                                           const std::string& rel, OpenStep step) {
  if (!route.lane) return std::unexpected(std::string(kFolderRemovedText));
  const Candidate candidate{.folder = route.folder, .rel = rel};
  if (step == OpenStep::remote || route.way != ShareWay::local) {
    if (step != OpenStep::remote) return std::nullopt;
    return open_by_path(route, candidate);
  }
  // A local share: from its folder, opened when it was found local (again on the local
  // track once the mount table has changed), never by the whole path.
  const bool cached_only = step == OpenStep::now;
  auto folder = route.root->current();
  if (!folder && !cached_only && route.root->take(route.folder)) folder = route.root->current();
  if (!folder) return std::nullopt;
  const int fd = open_below(folder->fd, candidate.rel, cached_only);
  // Missing on the share's own file system: no link or mount on the way could change
  // that (they fail with ELOOP and EXDEV first). Not cached: the disk must say.
  if (fd < 0 && !cached_only && (errno == ENOENT || errno == ENOTDIR))
    return std::unexpected(std::string(kFileGoneText));
  if (fd < 0) return std::nullopt;
  std::string real = route.folder.native();
  if (real.size() > 1) real += '/';
  real += candidate.rel;
  return checked_handle(fd, fs::path(std::move(real)), cached_only, true);
}

std::expected<MediaFileHandle, std::string> open_media_file(const MediaLibrary& library, std::string_view key,
                                                            std::string_view rel) {
  auto route = share_route(library, key);
  if (route.way == ShareWay::not_answering) route.way = ShareWay::remote;
  if (!route.lane) return std::unexpected(std::string(kFolderRemovedText));
  auto normal = media_rel(rel);
  if (!normal) return std::unexpected(std::move(normal.error()));
  if (auto local = open_share_file(route, *normal, OpenStep::local)) return std::move(*local);
  return *open_share_file(route, *normal, OpenStep::remote);
}

std::optional<std::expected<MediaFileHandle, std::string>> open_media_file_now(const MediaLibrary& library,
                                                                               std::string_view key,
                                                                               std::string_view rel) {
  const auto route = share_route(library, key);
  if (!route.lane) return std::unexpected(std::string(kFolderRemovedText));
  auto normal = media_rel(rel);
  if (!normal) return std::unexpected(std::move(normal.error()));
  return open_share_file(route, *normal, OpenStep::now);
}

std::expected<fs::path, std::string> resolve_media_file(const MediaLibrary& library, std::string_view key,
                                                        std::string_view rel) {
  auto opened = open_media_file(library, key, rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->path();
}

}  // namespace zx::bridge
