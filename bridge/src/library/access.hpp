// Reaching one file of a shared folder: the rules for relative paths, the extension
// tables, the byte range the media server honours, and the file resolution that both
// the media server and the hub's media requests go through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zx {
class BlockingLane;
class LaneGroup;
enum class LaneTrack;
}

namespace zx::bridge {

struct MediaLibrary;

inline constexpr std::size_t kMaxRelBytes = 500;
inline constexpr std::size_t kMaxRelSegments = 7;

inline constexpr std::string_view kFolderRemovedText = "Thư mục đã bị gỡ khỏi Zorvadex Desktop";
inline constexpr std::string_view kBadRelText = "Đường dẫn tệp không hợp lệ";
inline constexpr std::string_view kNotMediaText = "Chỉ đọc được ảnh / video";
inline constexpr std::string_view kFileGoneText = "Tệp không còn trên máy tính";
inline constexpr std::string_view kOutsideShareText = "Tệp nằm ngoài thư mục đã chia sẻ";

std::optional<std::string> normalize_rel_path(std::string_view rel);
// "image", "video" or nothing.
std::optional<std::string_view> media_kind(std::string_view name);
std::string_view media_mime_type(std::string_view name);
std::optional<std::string> percent_decode_path(std::string_view piece);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

// Whether the file system holding `path` serves its files itself (a disk, memory), so a
// read that the kernel's caches can answer never waits. False for file systems that may
// ask a server (NFS, SMB, FUSE and every type not known to be local) and when it cannot
// be told. Asks the file system: blocking.
[[nodiscard]] bool is_local_file_system(const std::filesystem::path& path);

// Whether a mount table in /proc/self/mountinfo's form has a mount point strictly below
// `folder` (an absolute path without "." or ".." parts; any other counts as having one).
[[nodiscard]] bool mount_below(std::string_view mountinfo, std::string_view folder);

// What a mount table in /proc/self/mountinfo's form says of `folder` (an absolute path
// without "." or ".." parts): the id of the mount that holds it (the longest mount point
// above it, the last one mounted there), when that mount and every mount the way to the
// folder crosses are of a type that never asks a server; nothing otherwise. Told from
// the table alone, without any call to a file system.
[[nodiscard]] std::optional<std::uint64_t> local_mount_holding(std::string_view mountinfo, std::string_view folder);

// This process's own mount table (/proc/self/mountinfo), read without asking any
// mounted file system anything; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_mount_table();

// Whether `table` (from read_mount_table; nothing counts as not local) shows `folder`
// on a local mount (see local_mount_holding).
[[nodiscard]] bool table_says_local(const std::optional<std::string>& table, const std::filesystem::path& folder);

// A local share's folder opened (O_PATH) as the start of a walk that stays on the
// folder's own file system: the mount table shows the folder on a local mount with no
// mount below it, its path has no link, and the descriptor lies on that mount. -1 when
// that cannot be shown. Never asks a server.
int open_local_walk_root(const std::filesystem::path& folder);

// How many threads of the media pool the work of one shared folder may hold at once on
// each track of its lane, and how many threads the media pool keeps while idle.
inline constexpr std::size_t kShareLaneThreads = 2;
inline constexpr std::size_t kMediaPoolKeep = 8;
// How many threads of the media pool work that may wait on a server may hold working,
// all folders together: work whose call a stalled server holds is not counted (see
// LaneGroup), so what bounds the threads is each folder's lane.
inline constexpr std::size_t kRemoteMediaThreads = 6;
// Requests that may wait for a place on one track of a folder's lane; one more is
// refused at once.
inline constexpr std::size_t kShareLaneQueue = 256;
// How long one call into a share may wait, none of that track's calls coming back
// meanwhile, before the track counts as not answering: its requests are then answered
// at once rather than held (see share_route), and the call stops counting against the
// cap. 5 s: a sleeping disk spins up in about 3 to 7 s, and a page keeps only 6
// connections to the media server, which held requests would take.
inline constexpr std::chrono::seconds kNotAnsweringLimit{5};
// The most one call into a share's file system reads or sends, so that each call of a
// share whose server answers slowly comes back well within that limit.
inline constexpr std::size_t kShareCallBytes = 256 * 1024;

// The media library's lanes: on a pool of their own, under one cap on remote work.
std::shared_ptr<LaneGroup> new_media_lane_group();
// A fresh lane in the library's group for one shared folder's file work (opens, reads
// and sends that may wait for the disk or a server), so a folder whose server stalls
// holds up only its own requests.
std::shared_ptr<BlockingLane> new_share_lane(const MediaLibrary& library);
// The lane of the shared folder `key`; null when no folder has that key.
std::shared_ptr<BlockingLane> share_lane(const MediaLibrary& library, std::string_view key);

// A local share's folder, opened (O_PATH) when the share was found local: its files are
// opened from here, below the folder only, so no open walks the mounts above the folder
// again. Taken again once the mount table has changed. Thread-safe; held by the share
// across reloads of the list.
class ShareRoot {
 public:
  struct Folder {
    int fd = -1;
    std::uint64_t mounts = 0;  // the mount table's generation when it was taken
    Folder() = default;
    Folder(int descriptor, std::uint64_t generation) : fd(descriptor), mounts(generation) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
  };
  // The folder, when it was taken since the mount table last changed.
  [[nodiscard]] std::shared_ptr<const Folder> current() const;
  // Takes the folder at `path` when the mount table shows it local (see
  // local_mount_holding) and the descriptor lies on that mount; false otherwise. Walks
  // the path, over local mounts only: on the share's local track.
  bool take(const std::filesystem::path& path);

 private:
  mutable std::mutex root_lock_;  // guards `folder_`
  std::shared_ptr<const Folder> folder_;
};

// Where a request for a file of one share goes: to no lane (no folder has the key), to
// the share's local track (the share is local: its files are opened from its folder, on
// this thread when the kernel's caches hold the way), to its remote track, or nowhere,
// answered at once, because that track is not answering (see BlockingLane::stalled). A
// local share's file that lies beyond its own file system (a mount below the folder)
// goes on to the remote track, which is asked then (`not_answering`).
enum class ShareWay { local, remote, not_answering };
struct ShareRoute {
  std::shared_ptr<BlockingLane> lane;
  std::shared_ptr<ShareRoot> root;
  std::filesystem::path folder;
  ShareWay way = ShareWay::remote;
  // Whether `track` of the share's lane is not answering now.
  [[nodiscard]] bool not_answering(LaneTrack track) const;
};
ShareRoute share_route(const MediaLibrary& library, std::string_view key);

// A request's rel path normalised, or the refusal text (kBadRelText, kNotMediaText).
std::expected<std::string, std::string> media_rel(std::string_view rel);

// A shared picture or video, opened: the descriptor is closed when dropped.
class MediaFileHandle {
 public:
  MediaFileHandle() = default;
  MediaFileHandle(int fd, std::uint64_t size, std::filesystem::path path, bool local = false) noexcept
      : fd_(fd), size_(size), path_(std::move(path)), local_(local) {}
  MediaFileHandle(MediaFileHandle&& other) noexcept;
  MediaFileHandle& operator=(MediaFileHandle&& other) noexcept;
  MediaFileHandle(const MediaFileHandle&) = delete;
  MediaFileHandle& operator=(const MediaFileHandle&) = delete;
  ~MediaFileHandle();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // The real path of what was opened.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // On a local file system (is_local_file_system): what the page cache holds of it may
  // be read or sent from any thread; otherwise every read belongs on the share's lane.
  [[nodiscard]] bool local() const noexcept { return local_; }
  // Hands the descriptor over; the handle no longer closes it.
  int release() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
  bool local_ = false;
};

// How far an open of a share's file may go: `now` on a thread that must not wait for
// the disk (a local share's folder and the names below it in the kernel's caches),
// `local` on the share's local track (the disk of a local share, never a server),
// `remote` on its remote track (anything).
enum class OpenStep { now, local, remote };

// The file `rel` (from media_rel) of the route's share, opened read-only without
// blocking on a FIFO and checked on the open descriptor: a regular file whose real path
// lies inside the share's real folder. Nothing when this step cannot tell and the next
// must (`now`, then `local`, then `remote`; a share that is not local starts at
// `remote`, which always tells). The refusal texts above are the only errors.
std::optional<std::expected<MediaFileHandle, std::string>> open_share_file(const ShareRoute& route,
                                                                           const std::string& rel, OpenStep step);

// The checks of a key and rel, then the file opened as the local track would, and when
// that cannot tell, as the remote track would: blocking, whatever the share.
std::expected<MediaFileHandle, std::string> open_media_file(const MediaLibrary& library, std::string_view key,
                                                            std::string_view rel);

// The same on a thread that must not wait: the answer when the checks refuse, or when
// `open_share_file(..., OpenStep::now)` tells; nothing otherwise.
std::optional<std::expected<MediaFileHandle, std::string>> open_media_file_now(const MediaLibrary& library,
                                                                               std::string_view key,
                                                                               std::string_view rel);

// The same checks, answering the real path of the file.
std::expected<std::filesystem::path, std::string> resolve_media_file(const MediaLibrary& library,
                                                                     std::string_view key, std::string_view rel);

}  // namespace zx::bridge
