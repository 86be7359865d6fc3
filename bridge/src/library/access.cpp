#include "bridge/src/library/access.hpp"

#include "bridge/src/library/library.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"

#include <fcntl.h>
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

// Whether an open file lies on a local file system: a local share can hold a mount of
// another kind below it.
bool local_descriptor(int fd) {
  struct statfs info {};
  int rc;
  do rc = ::fstatfs(fd, &info);
  while (rc != 0 && errno == EINTR);
  return rc == 0 && local_type(info);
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
// so it lies inside the share's real folder with nothing more to resolve. `cached_only`:
// fails with EAGAIN rather than wait for the disk to look a name up. Without blocking: a
// FIFO planted under a picture's name must not hold the open.
int open_without_links(const std::string& path, bool cached_only) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | (cached_only ? RESOLVE_CACHED : 0);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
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

std::shared_ptr<BlockingLane> new_share_lane() {
  // Its own threads: a stalled share must not hold the pool that saves the program's
  // files either. Never destroyed, so no exit waits on a read that a server holds.
  static auto* const pool = new boost::asio::thread_pool(kMediaPoolThreads);
  return std::make_shared<BlockingLane>(*pool, kShareLaneThreads);
}

std::shared_ptr<BlockingLane> share_lane(const MediaLibrary& library, std::string_view key) {
  std::shared_lock lock(library.shares_lock);
  const auto share = std::ranges::find(library.shares, key, &Share::key);
  return share == library.shares.end() ? nullptr : share->lane;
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
    const int fd = open_without_links(*plain, false);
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

std::optional<std::expected<MediaFileHandle, std::string>> open_media_file_now(const MediaLibrary& library,
                                                                               std::string_view key,
                                                                               std::string_view rel) {
  auto candidate = media_candidate(library, key, rel);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // Even with every name cached, the open itself runs the file system's own open, which
  // on NFS, SMB or FUSE asks the server.
  if (!candidate->local) return std::nullopt;
  auto plain = plain_candidate_path(*candidate);
  if (!plain) return std::nullopt;
  const int fd = open_without_links(*plain, true);
  if (fd < 0) return std::nullopt;
  return checked_handle(fd, fs::path(std::move(*plain)), true, true);
}

std::expected<fs::path, std::string> resolve_media_file(const MediaLibrary& library, std::string_view key,
                                                        std::string_view rel) {
  auto opened = open_media_file(library, key, rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->path();
}

}  // namespace zx::bridge
