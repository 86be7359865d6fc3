// The media library: the folders of this computer whose pictures and videos are shared
// with the dashboard and the hub, kept in memory and in media-folders.json, the access
// token of the media file server, and per folder the state of its last listing.
#pragma once

#include "bridge/src/library/scan.hpp"

#include "common/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zx {
class BlockingLane;
class LaneGroup;
}

namespace zx::bridge {

class ShareRoot;

struct BridgeService;

inline constexpr std::size_t kMaxShares = 20;
inline constexpr std::string_view kMediaFoldersFile = "media-folders.json";

struct Share {
  std::string key;
  std::string name;
  std::filesystem::path path;  // canonical
  // Its file system never waits on a server (see is_local_file_system), so a read that
  // the kernel's caches can answer may run on the run time's threads. Known from the
  // folder's last check (see ShareProbe); until it has been checked, from the mount
  // table alone (table_says_local), which asks no server.
  bool local = false;
  // The folder's part of the media pool; kept across reloads of the list.
  std::shared_ptr<BlockingLane> lane;
  // The folder, opened once it was found local, where its files are opened from; kept
  // across reloads of the list as the lane is.
  std::shared_ptr<ShareRoot> root;

  // The entry as the file holds it.
  friend bool operator==(const Share& a, const Share& b) {
    return a.key == b.key && a.name == b.name && a.path == b.path;
  }
};

// What a folder's own file system says of it: its real path (nothing when it cannot be
// resolved, for a folder that has gone), whether that is a directory, and whether its
// file system is local. Taken off the run time's threads, on the folder's lane, with no
// lock held: a call into a stalled server may never return.
struct ShareProbe {
  std::filesystem::path path;  // the path looked at
  std::optional<std::filesystem::path> real;
  bool directory = false;
  bool local = false;
};

// Blocking: it calls into the folder's file system.
ShareProbe probe_share(const std::filesystem::path& path);

// How long the library waits for a share's file system before it goes on without its
// answer: `check` for the checks of listed folders (and for resolving them again when a
// folder is added), `examine` for the folder being added. How long one call may wait
// before its share counts as not answering is the lane group's (`lanes`).
// Atomic: tests shorten them on a running library.
struct MediaLimits {
  std::atomic<std::chrono::nanoseconds> check{std::chrono::seconds(2)};
  std::atomic<std::chrono::nanoseconds> examine{std::chrono::seconds(20)};
};

struct FolderIndexState {
  std::string fingerprint;  // empty until a listing succeeded
  std::vector<MediaFile> files;
  std::optional<std::string> error;
  std::optional<std::string> folder_id;
};

struct MediaFolderInfo {
  std::string key;
  std::string name;
  std::string path;
  std::optional<std::size_t> files;
  std::optional<std::string> error;
  std::optional<std::string> folder_id;
};

struct MediaLibrary {
  std::filesystem::path store_path;
  std::string token;  // never changes after open
  MediaLimits limits;
  // Every share's lane is of this group: one cap on the work that may wait on a server,
  // and the limit after which a call counts as not answering.
  std::shared_ptr<LaneGroup> lanes;

  mutable std::shared_mutex shares_lock;
  std::vector<Share> shares;

  // Taken after shares_lock when both are held.
  mutable std::shared_mutex index_lock;
  std::map<std::string, FolderIndexState> index;

  // Held by add, remove and reload from the copy of the list to the rename, so two
  // changes never undo each other and the file is written in the order of the changes.
  std::mutex change_lock;

  // Entries of the file that are not shared: at the last read they failed the rules or
  // the checks of an added folder (a key the rules refuse, a folder that became a file,
  // a second share of one folder, past the limit). Saves write them back after the
  // shares, so a hand edit or a folder that comes back is never erased; each read
  // judges them again. Guarded by `change_lock`.
  std::vector<Share> held;
  // The file found at the last read could not be read or parsed: the first save keeps it
  // beside as "media-folders.json.bad". Guarded by `change_lock`.
  bool keep_unreadable_file = false;
  // The last answer of each entry's checks, by key. An entry whose path differs from
  // its probe's, or that has none, is judged by its stored path and counts as not local.
  // Guarded by `change_lock`.
  std::map<std::string, ShareProbe> probes;
};

// Reads only the file: no shared folder is looked at here (see check_media_folders).
std::shared_ptr<MediaLibrary> open_media_library(const std::filesystem::path& data_dir);

// Blocking; resolves every listed folder again in the calling thread, however long its
// file system takes. The page's command goes through add_media_folder_and_list instead.
std::expected<Share, std::string> add_media_folder(MediaLibrary& library, const std::filesystem::path& folder);
std::expected<Share, std::string> remove_media_folder(MediaLibrary& library, std::string_view key);
std::vector<MediaFolderInfo> list_media_folders(const MediaLibrary& library);
std::vector<Share> snapshot_shares(const MediaLibrary& library);
// Reads the file and checks every entry in the calling thread (blocking). Gives the keys
// that left the list.
std::vector<std::string> reload_media_folders(MediaLibrary& library);
// Reads the file and judges its entries by their last checks: no shared folder is
// looked at. Gives the keys that left the list.
std::vector<std::string> reload_stored_list(MediaLibrary& library);
// Checks every entry of the file (listed or held) on its own lane, waits at most
// `limits.check` (or until `cancel`), then judges the entries again by the answers and
// sets each share's `local`; an entry whose file system did not answer keeps its last
// check. Gives the keys that left the list. Runs on a strand of the run time.
boost::asio::awaitable<std::vector<std::string>> check_media_folders(std::shared_ptr<MediaLibrary> library,
                                                                     CancelToken cancel);
// The same, each check in the calling thread (blocking).
std::vector<std::string> check_media_folders_blocking(MediaLibrary& library);
void set_media_folder_id(MediaLibrary& library, std::string_view key, std::string folder_id);
// Writes `shares`, then the held entries. Called with `change_lock` held, or before the
// library is shared.
std::expected<void, std::string> save_media_folders(MediaLibrary& library, const std::vector<Share>& shares);

// The file's shares, key rule not applied; fails on anything but an array of objects
// with exactly one string each for "key", "name" and "path".
std::expected<std::vector<Share>, std::string> read_share_list(std::string_view bytes);
// The file's layout: two-space indentation, no final line feed.
std::expected<std::string, std::string> write_share_list(const std::vector<Share>& shares);
[[nodiscard]] bool is_valid_share_key(std::string_view key);

// The command steps behind bridge_media_add and bridge_media_remove. The add looks at
// the chosen folder on a lane of its own for at most `limits.examine`, and resolves the
// listed folders again on their lanes for at most `limits.check` (one that does not
// answer is compared by its stored path); no lock is held while it waits. Runs on a
// strand of the run time.
boost::asio::awaitable<std::expected<std::vector<MediaFolderInfo>, std::string>> add_media_folder_and_list(
    std::shared_ptr<BridgeService> service, std::filesystem::path folder);
std::expected<std::vector<MediaFolderInfo>, std::string> remove_media_folder_and_list(BridgeService& service,
                                                                                      std::string_view key);

boost::json::array media_folders_json(const std::vector<MediaFolderInfo>& folders);
// {"folders": [...], "url": media_url or null}
boost::json::object media_folder_list_json(const std::vector<MediaFolderInfo>& folders,
                                           const std::optional<std::string>& url);

// Path comparison by whole components: `inner` equals `outer` or lies below it.
[[nodiscard]] bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace zx::bridge
