#include "bridge/src/library/library.hpp"

#include "bridge/src/library/access.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenFolderFailed = "Không mở được thư mục: ";
constexpr std::string_view kNotFolder = "Đường dẫn không phải thư mục";
constexpr std::string_view kNoSuchShare = "Không có thư mục này";
constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
constexpr std::string_view kRootName = "Máy tính";

std::string overlap_text(std::string_view name) {
  return "Thư mục này trùng với thư mục đã thêm “" + std::string(name) + "”";
}

std::string too_many_text() { return "Tối đa " + std::to_string(kMaxShares) + " thư mục trên một máy tính"; }

std::string new_share_key() {
  const std::string hex = random_hex(16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// What the file holds: its entries, or nothing when it is missing (`unreadable` false)
// or cannot be read or parsed (`unreadable` true).
struct StoredList {
  std::optional<std::vector<Share>> entries;
  bool unreadable = false;
};

StoredList read_stored_list(const fs::path& store_path) {
  auto bytes = read_file(store_path);
  if (!bytes) {
    // Missing is the normal first start; a file that exists but cannot be read is kept.
    std::error_code ec;
    return {std::nullopt, fs::symlink_status(store_path, ec).type() == fs::file_type::regular};
  }
  auto shares = read_share_list(*bytes);
  if (!shares) return {std::nullopt, true};
  return {std::move(*shares), false};
}

// A folder's display name: the last name of its real path, or "Máy tính" for a root.
std::string share_name(const fs::path& real) {
  std::string name = real.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kRootName;
  return name;
}

// The chosen folder's checks that need its file system: its real path, a directory,
// its name and whether it is local. Blocking.
std::expected<Share, std::string> examine_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  BlockingLane::progress();
  if (ec) return std::unexpected(std::string(kOpenFolderFailed) + platform::system_error_text(ec.value()));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::unexpected(std::string(kNotFolder));
  BlockingLane::progress();
  return Share{.key = {}, .name = share_name(canonical), .path = canonical, .local = is_local_file_system(canonical),
               .lane = {}, .root = {}};
}

// The probe of `share` when it is of the share's present path.
const ShareProbe* probe_of(const std::map<std::string, ShareProbe>& probes, const Share& share) {
  const auto found = probes.find(share.key);
  return found != probes.end() && found->second.path == share.path ? &found->second : nullptr;
}

// What a listed folder is compared by: its real path when its check resolved one, else
// the stored path (a folder that has gone still blocks folders inside or around it).
fs::path comparison_path(const std::map<std::string, ShareProbe>& probes, const Share& share) {
  const ShareProbe* probe = probe_of(probes, share);
  return probe && probe->real ? *probe->real : share.path;
}

bool overlaps(const fs::path& a, const fs::path& b) { return path_inside(a, b) || path_inside(b, a); }

struct AdmittedList {
  std::vector<Share> shares;
  std::vector<Share> held;
};

// The entries of the file in order, judged as an added folder is, by their last checks:
// a valid key not seen before, a directory (or gone), no overlap with a folder kept
// before it, room in the list. What fails is held, not dropped. Touches no file system.
AdmittedList admit_stored(std::vector<Share> entries, const std::map<std::string, ShareProbe>& probes) {
  AdmittedList out;
  std::vector<fs::path> compared;
  // Read once, and only when some entry has no check yet.
  std::optional<std::optional<std::string>> table;
  for (auto& share : entries) {
    if (!is_valid_share_key(share.key) ||
        std::ranges::any_of(out.shares, [&](const Share& k) { return k.key == share.key; })) {
      out.held.push_back(std::move(share));
      continue;
    }
    const ShareProbe* probe = probe_of(probes, share);
    const fs::path compare = comparison_path(probes, share);
    if ((probe && probe->real && !probe->directory) || out.shares.size() >= kMaxShares ||
        std::ranges::any_of(compared, [&](const fs::path& other) { return overlaps(compare, other); })) {
      out.held.push_back(std::move(share));
      continue;
    }
    // Until its first check answers, the mount table tells, without asking any server.
    if (!probe && !table) table = read_mount_table();
    share.local = probe ? probe->real && probe->local : table_says_local(*table, share.path);
    compared.push_back(compare);
    out.shares.push_back(std::move(share));
  }
  return out;
}

// A share's lane and opened folder, new.
void give_access(const MediaLibrary& library, Share& share) {
  if (!share.lane) share.lane = new_share_lane(library);
  if (!share.root) share.root = std::make_shared<ShareRoot>();
}

// Every entry keeps the lane it had under its key, and its opened folder while its path
// is the same; new keys get new ones.
void give_lanes(const MediaLibrary& library, AdmittedList& admitted, const std::vector<Share>& before,
                const std::vector<Share>& held_before) {
  for (auto* list : {&admitted.shares, &admitted.held})
    for (auto& share : *list) {
      for (const auto* earlier : {&before, &held_before}) {
        const auto found = std::ranges::find(*earlier, share.key, &Share::key);
        if (found == earlier->end() || !found->lane) continue;
        share.lane = found->lane;
        // The folder opened for the old path is not this one's.
        if (found->path == share.path) share.root = found->root;
        break;
      }
      give_access(library, share);
    }
}

// Judges the file's entries (`shares` then `held`, as saved) again and publishes the
// result; an entry keeps the lane it had as a share or in `held_before`. Called with
// `change_lock` held. Gives the keys that left the list.
std::vector<std::string> judge_entries(MediaLibrary& library, std::vector<Share> entries,
                                       const std::vector<Share>& held_before) {
  std::vector<Share> before = snapshot_shares(library);
  auto admitted = admit_stored(std::move(entries), library.probes);
  give_lanes(library, admitted, before, held_before);
  library.held = std::move(admitted.held);
  std::erase_if(library.probes, [&](const auto& entry) {
    return std::ranges::find(admitted.shares, entry.first, &Share::key) == admitted.shares.end() &&
           std::ranges::find(library.held, entry.first, &Share::key) == library.held.end();
  });
  std::vector<std::string> gone;
  for (const auto& share : before)
    if (std::ranges::find(admitted.shares, share.key, &Share::key) == admitted.shares.end()) gone.push_back(share.key);
  std::unique_lock shares(library.shares_lock);
  library.shares = std::move(admitted.shares);
  std::unique_lock index(library.index_lock);
  for (const auto& key : gone) library.index.erase(key);
  return gone;
}

// The file's entries as the library holds them, each with a lane, for their checks.
std::vector<Share> check_targets(MediaLibrary& library) {
  std::lock_guard change(library.change_lock);
  std::vector<Share> targets = snapshot_shares(library);
  for (auto& share : library.held) {
    // A second entry of a key never shares; its probe would take the first one's place.
    if (!is_valid_share_key(share.key) || std::ranges::find(targets, share.key, &Share::key) != targets.end())
      continue;
    give_access(library, share);
    targets.push_back(share);
  }
  return targets;
}

// Records the answers and judges the entries again by them.
std::vector<std::string> apply_probes(MediaLibrary& library, std::vector<std::pair<std::string, ShareProbe>> answers) {
  std::lock_guard change(library.change_lock);
  for (auto& [key, probe] : answers) library.probes[key] = std::move(probe);
  std::vector<Share> entries = snapshot_shares(library);
  entries.insert(entries.end(), library.held.begin(), library.held.end());
  const std::vector<Share> held = library.held;
  return judge_entries(library, std::move(entries), held);
}

// Each target's check, all at once: on its local track when the mount table shows its
// folder local, where opening the folder proves it (and keeps it, to open its files
// from), so no stalled share's check holds it up; otherwise, or when that cannot be
// shown, on its remote track, under the cap. Those that have not answered by the limit
// are left out (their work is dropped when it has not started), and their entries keep
// their last answer.
asio::awaitable<std::vector<std::pair<std::string, ShareProbe>>> probe_on_lanes(const MediaLibrary& library,
                                                                               std::vector<Share> targets,
                                                                               std::chrono::nanoseconds limit,
                                                                               CancelToken cancel) {
  const Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const auto remote_probe = [](const Share& share) {
    auto probe = [path = share.path] { return probe_share(path); };
    return run_blocking(share.lane, std::move(probe));
  };
  std::vector<std::optional<asio::awaitable<std::optional<ShareProbe>>>> proofs(targets.size());
  std::vector<std::optional<asio::awaitable<ShareProbe>>> probes(targets.size());
  const auto table = read_mount_table();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Share& share = targets[i];
    give_access(library, share);
    if (!table_says_local(table, share.path)) {
      probes[i].emplace(remote_probe(share));
      continue;
    }
    auto prove = [path = share.path, root = share.root]() -> std::optional<ShareProbe> {
      if (!root->take(path)) return std::nullopt;
      // Opened along real folders only, as a folder: the path is its real path.
      return ShareProbe{.path = path, .real = path, .directory = true, .local = true};
    };
    proofs[i].emplace(run_blocking(share.lane, std::move(prove), LaneTrack::local));
  }
  std::vector<std::pair<std::string, ShareProbe>> answers;
  // Each wait is entered, even past the deadline, so that its end marks the work as not
  // wanted: a lane held by a stalled server then drops it instead of running it when the
  // server answers again.
  const auto until = [&] { return std::max(deadline, Clock::now() + std::chrono::milliseconds(1)); };
  // The local ones first: they end at once.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!proofs[i]) continue;
    const Deadline by = until();
    auto proved = co_await run_guarded(std::move(*proofs[i]), &cancel, by);
    if (proved && *proved) answers.emplace_back(targets[i].key, std::move(**proved));
    else if (proved) probes[i].emplace(remote_probe(targets[i]));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!probes[i]) continue;
    const Deadline by = until();
    auto answered = co_await run_guarded(std::move(*probes[i]), &cancel, by);
    if (answered) answers.emplace_back(targets[i].key, std::move(*answered));
  }
  co_return answers;
}

// Steps 4 to 9 of an add for a folder already examined, with `answers` the listed
// folders resolved again (those missing are compared by their last checks).
std::expected<Share, std::string> commit_added(MediaLibrary& library, Share share,
                                               std::vector<std::pair<std::string, ShareProbe>> answers) {
  std::lock_guard change(library.change_lock);
  for (auto& [key, probe] : answers) library.probes[key] = std::move(probe);
  std::vector<Share> copy = snapshot_shares(library);
  for (const auto& other : copy)
    if (overlaps(share.path, comparison_path(library.probes, other))) return std::unexpected(overlap_text(other.name));
  if (copy.size() >= kMaxShares) return std::unexpected(too_many_text());
  share.key = new_share_key();
  copy.push_back(share);
  if (auto saved = save_media_folders(library, copy); !saved) return std::unexpected(std::move(saved.error()));
  library.probes[share.key] = ShareProbe{.path = share.path, .real = share.path, .directory = true, .local = share.local};
  std::unique_lock lock(library.shares_lock);
  library.shares = std::move(copy);
  return share;
}

}  // namespace

ShareProbe probe_share(const fs::path& path) {
  ShareProbe probe{.path = path};
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  BlockingLane::progress();
  if (ec) return probe;
  struct stat info {};
  probe.directory = ::stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  BlockingLane::progress();
  probe.local = probe.directory && is_local_file_system(real);
  probe.real = std::move(real);
  return probe;
}

bool is_valid_share_key(std::string_view key) {
  if (key.size() < 8 || key.size() > 64) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator gives an empty last component: it names the same folder.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || i->native() != o->native()) return false;
  }
  return true;
}

std::expected<std::vector<Share>, std::string> read_share_list(std::string_view bytes) {
  std::vector<std::string> repeated;
  auto value = read_json(bytes, {.repeated_keys = &repeated});
  if (!value) return std::unexpected(value.error().text());
  // Only a repeat of one of the three members of an entry is refused; the others are
  // ignored, as those members are.
  for (const std::string& at : repeated) {
    const auto slash = at.find('/', 1);
    if (slash == std::string::npos) continue;
    const std::string_view field = std::string_view(at).substr(slash + 1);
    if (field == "key" || field == "name" || field == "path") return std::unexpected(json_duplicate_field(field));
  }
  const auto* array = value->if_array();
  if (!array) return std::unexpected(json_invalid_type(*value, "a sequence"));
  std::vector<Share> shares;
  shares.reserve(array->size());
  for (const auto& entry : *array) {
    const auto* object = entry.if_object();
    if (!object) return std::unexpected(json_invalid_type(entry, "struct Share"));
    Share share;
    for (std::string_view field : {"key", "name", "path"}) {
      const auto* member = object->if_contains(field);
      if (!member) return std::unexpected(json_missing_field(field));
      auto text = json_to_string(*member);
      if (!text) return std::unexpected(std::move(text.error()));
      if (field == "key") share.key = std::move(*text);
      else if (field == "name") share.name = std::move(*text);
      else share.path = fs::path(std::move(*text));
    }
    shares.push_back(std::move(share));
  }
  return shares;
}

std::expected<std::string, std::string> write_share_list(const std::vector<Share>& shares) {
  if (shares.empty()) return std::string("[]");
  std::string out = "[\n";
  for (std::size_t i = 0; i < shares.size(); ++i) {
    const Share& share = shares[i];
    const std::string path = share.path.string();
    if (!is_valid_utf8(path)) return std::unexpected(std::string(kInvalidPathText));
    out += "  {\n    \"key\": " + json::serialize(json::string(share.key)) +
           ",\n    \"name\": " + json::serialize(json::string(share.name)) +
           ",\n    \"path\": " + json::serialize(json::string(path)) + "\n  }";
    out += i + 1 < shares.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::shared_ptr<MediaLibrary> open_media_library(const fs::path& data_dir) {
  auto library = std::make_shared<MediaLibrary>();
  library->store_path = data_dir / kMediaFoldersFile;
  library->lanes = new_media_lane_group();
  auto stored = read_stored_list(library->store_path);
  library->keep_unreadable_file = stored.unreadable;
  if (stored.entries) {
    // Judged by the file alone until the checks run: no entry is local yet.
    auto admitted = admit_stored(std::move(*stored.entries), {});
    give_lanes(*library, admitted, {}, {});
    library->shares = std::move(admitted.shares);
    library->held = std::move(admitted.held);
  }
  library->token = random_hex(16);
  return library;
}

std::vector<Share> snapshot_shares(const MediaLibrary& library) {
  std::shared_lock lock(library.shares_lock);
  return library.shares;
}

std::expected<void, std::string> save_media_folders(MediaLibrary& library, const std::vector<Share>& shares) {
  std::error_code ec;
  fs::create_directories(library.store_path.parent_path(), ec);
  if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  std::vector<Share> all = shares;
  all.insert(all.end(), library.held.begin(), library.held.end());
  auto bytes = write_share_list(all);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (library.keep_unreadable_file) {
    // What we could not read may still be the user's only copy.
    const fs::path bad = library.store_path.string() + ".bad";
    if (std::rename(library.store_path.c_str(), bad.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(platform::system_error_text(errno));
    library.keep_unreadable_file = false;
  }
  auto written = replace_file(library.store_path, *bytes,
                              {.temp_suffix = ".part", .error_text = OsErrorText::numbered});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<Share, std::string> add_media_folder(MediaLibrary& library, const fs::path& folder) {
  auto share = examine_folder(folder);
  if (!share) return share;
  give_access(library, *share);
  std::vector<std::pair<std::string, ShareProbe>> answers;
  for (const auto& other : snapshot_shares(library)) answers.emplace_back(other.key, probe_share(other.path));
  return commit_added(library, std::move(*share), std::move(answers));
}

std::expected<Share, std::string> remove_media_folder(MediaLibrary& library, std::string_view key) {
  std::lock_guard change(library.change_lock);
  std::vector<Share> copy = snapshot_shares(library);
  const auto found = std::ranges::find(copy, key, &Share::key);
  if (found == copy.end()) return std::unexpected(std::string(kNoSuchShare));
  Share removed = std::move(*found);
  copy.erase(found);
  if (auto saved = save_media_folders(library, copy); !saved) return std::unexpected(std::move(saved.error()));
  {
    std::unique_lock lock(library.shares_lock);
    library.shares = std::move(copy);
  }
  library.probes.erase(removed.key);
  std::unique_lock lock(library.index_lock);
  library.index.erase(removed.key);
  return removed;
}

std::vector<std::string> reload_stored_list(MediaLibrary& library) {
  std::lock_guard change(library.change_lock);
  auto stored = read_stored_list(library.store_path);
  if (!stored.entries) {
    if (stored.unreadable) library.keep_unreadable_file = true;
    return {};
  }
  library.keep_unreadable_file = false;
  // Held entries are in the file too: what the file no longer holds is forgotten.
  const std::vector<Share> held = std::exchange(library.held, {});
  return judge_entries(library, std::move(*stored.entries), held);
}

std::vector<std::string> reload_media_folders(MediaLibrary& library) {
  std::vector<std::string> gone = reload_stored_list(library);
  for (auto& key : check_media_folders_blocking(library)) gone.push_back(std::move(key));
  return gone;
}

std::vector<std::string> check_media_folders_blocking(MediaLibrary& library) {
  std::vector<std::pair<std::string, ShareProbe>> answers;
  for (const auto& share : check_targets(library)) answers.emplace_back(share.key, probe_share(share.path));
  return apply_probes(library, std::move(answers));
}

asio::awaitable<std::vector<std::string>> check_media_folders(std::shared_ptr<MediaLibrary> library,
                                                              CancelToken cancel) {
  // `change_lock` is held across saves of the data file, which may wait on a slow home
  // folder: taken on the blocking pool, never on the run time's threads.
  auto list = [library] { return check_targets(*library); };
  std::vector<Share> targets = co_await run_blocking(std::move(list));
  auto answers =
      co_await probe_on_lanes(*library, std::move(targets), library->limits.check.load(), std::move(cancel));
  auto apply = [library, answers = std::move(answers)]() mutable { return apply_probes(*library, std::move(answers)); };
  co_return co_await run_blocking(std::move(apply));
}

void set_media_folder_id(MediaLibrary& library, std::string_view key, std::string folder_id) {
  std::unique_lock lock(library.index_lock);
  library.index[std::string(key)].folder_id = std::move(folder_id);
}

std::vector<MediaFolderInfo> list_media_folders(const MediaLibrary& library) {
  const std::vector<Share> shares = snapshot_shares(library);
  std::vector<MediaFolderInfo> list;
  list.reserve(shares.size());
  std::shared_lock lock(library.index_lock);
  for (const auto& share : shares) {
    MediaFolderInfo info{.key = share.key, .name = share.name, .path = utf8_lossy(share.path.string())};
    if (const auto state = library.index.find(share.key); state != library.index.end()) {
      if (!state->second.fingerprint.empty()) info.files = state->second.files.size();
      info.error = state->second.error;
      info.folder_id = state->second.folder_id;
    }
    list.push_back(std::move(info));
  }
  return list;
}

asio::awaitable<std::expected<std::vector<MediaFolderInfo>, std::string>> add_media_folder_and_list(
    std::shared_ptr<BridgeService> service, fs::path folder) {
  const std::shared_ptr<MediaLibrary> library = service->media_library;
  // The chosen folder may itself sit on a stalled server: on a lane of its own, which
  // becomes the new share's.
  auto lane = new_share_lane(*library);
  auto root = std::make_shared<ShareRoot>();
  const Deadline deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(library->limits.examine.load());
  const std::string timed_out = std::string(kOpenFolderFailed) + platform::system_error_text(ETIMEDOUT);
  std::optional<std::expected<Share, std::string>> examined;
  // A folder the mount table shows local is looked at on the local track, never behind
  // stalled shares, when its path reaches it along real folders on local mounts only;
  // any other path (a link on the way may lead into a network mount) goes to the remote
  // track, where a server may hold it.
  if (table_says_local(read_mount_table(), folder)) {
    auto prove = [folder, root]() -> std::optional<std::expected<Share, std::string>> {
      if (!root->take(folder)) return std::nullopt;
      // Opened along real folders only, as a folder: the path is its real path.
      return Share{.key = {}, .name = share_name(folder), .path = folder, .local = true, .lane = {}, .root = {}};
    };
    auto proving = run_blocking(lane, std::move(prove), LaneTrack::local);
    auto proved = co_await run_guarded(std::move(proving), nullptr, deadline);
    if (!proved) co_return std::unexpected(timed_out);
    examined = std::move(*proved);
  }
  if (!examined) {
    auto examine = [folder] { return examine_folder(folder); };
    auto examining = run_blocking(lane, std::move(examine), LaneTrack::remote);
    auto answered = co_await run_guarded(std::move(examining), nullptr, deadline);
    if (!answered) co_return std::unexpected(timed_out);
    examined = std::move(*answered);
  }
  if (!*examined) co_return std::unexpected(std::move(examined->error()));
  Share share = std::move(**examined);
  share.lane = std::move(lane);
  share.root = std::move(root);
  std::vector<Share> listed = snapshot_shares(*library);
  CancelToken never;
  auto answers = co_await probe_on_lanes(*library, std::move(listed), library->limits.check.load(), never);
  // Saving writes the data folder: on the blocking pool.
  auto commit = [library, share = std::move(share), answers = std::move(answers)]() mutable {
    return commit_added(*library, std::move(share), std::move(answers));
  };
  auto added = co_await run_blocking(std::move(commit));
  if (!added) co_return std::unexpected(std::move(added.error()));
  service->media_index_wake.notify();
  co_return list_media_folders(*library);
}

std::expected<std::vector<MediaFolderInfo>, std::string> remove_media_folder_and_list(BridgeService& service,
                                                                                      std::string_view key) {
  auto removed = remove_media_folder(*service.media_library, key);
  if (!removed) return std::unexpected(std::move(removed.error()));
  {
    std::lock_guard lock(service.media_unshare_queue_lock);
    service.media_unshare_queue.emplace_back(key);
  }
  service.media_index_wake.notify();
  return list_media_folders(*service.media_library);
}

json::array media_folders_json(const std::vector<MediaFolderInfo>& folders) {
  json::array list;
  list.reserve(folders.size());
  for (const auto& folder : folders) {
    json::object o;
    o.reserve(6);
    o.emplace("key", folder.key);
    o.emplace("name", folder.name);
    o.emplace("path", folder.path);
    o.emplace("files", folder.files ? json::value(static_cast<std::uint64_t>(*folder.files)) : json::value(nullptr));
    o.emplace("error", json::value_from(folder.error));
    o.emplace("folder_id", json::value_from(folder.folder_id));
    list.push_back(std::move(o));
  }
  return list;
}

json::object media_folder_list_json(const std::vector<MediaFolderInfo>& folders, const std::optional<std::string>& url) {
  json::object o;
  o.emplace("folders", media_folders_json(folders));
  o.emplace("url", json::value_from(url));
  return o;
}

}  // namespace zx::bridge
