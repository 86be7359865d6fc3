#include "bridge/src/library/library.hpp"

#include "bridge/src/library/access.hpp"
#include "bridge/src/service.hpp"
#include "common/files.hpp"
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

// A stored folder resolved again; the stored path when it has gone.
fs::path comparison_path(const fs::path& stored) {
  std::error_code ec;
  fs::path resolved = fs::canonical(stored, ec);
  return ec ? stored : resolved;
}

// The checks that a folder must pass to join `shares`: its real path, a directory,
// no overlap with a folder already in `shares`, room in the list.
std::expected<Share, std::string> admit_folder(const fs::path& folder, const std::vector<Share>& shares) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(std::string(kOpenFolderFailed) + platform::system_error_text(ec.value()));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::unexpected(std::string(kNotFolder));
  for (const auto& share : shares) {
    const fs::path other = comparison_path(share.path);
    if (path_inside(canonical, other) || path_inside(other, canonical)) return std::unexpected(overlap_text(share.name));
  }
  if (shares.size() >= kMaxShares) return std::unexpected(too_many_text());
  std::string name = canonical.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kRootName;
  const bool local = is_local_file_system(canonical);
  return Share{.key = {}, .name = std::move(name), .path = canonical, .local = local, .lane = new_share_lane()};
}

struct AdmittedList {
  std::vector<Share> shares;
  std::vector<Share> held;
};

// Folders read from the file pass the key rule and the checks that an added folder
// passes, so a hand edit cannot share a link's target twice, a folder inside another, or
// more than the limit. A folder that is gone now keeps its place: its listing reports
// the error. What fails is held, not dropped.
AdmittedList admit_loaded(std::vector<Share> loaded) {
  AdmittedList out;
  std::vector<Share>& kept = out.shares;
  for (auto& share : loaded) {
    if (!is_valid_share_key(share.key) ||
        std::ranges::any_of(kept, [&](const Share& k) { return k.key == share.key; })) {
      out.held.push_back(std::move(share));
      continue;
    }
    std::error_code ec;
    const bool exists = fs::exists(share.path, ec);
    if (!exists) {
      if (kept.size() < kMaxShares &&
          std::ranges::none_of(kept, [&](const Share& k) {
            return path_inside(share.path, k.path) || path_inside(k.path, share.path);
          })) {
        // Not known to be local until it is admitted again.
        share.lane = new_share_lane();
        kept.push_back(std::move(share));
      }
      else
        out.held.push_back(std::move(share));
      continue;
    }
    auto admitted = admit_folder(share.path, kept);
    if (!admitted) {
      out.held.push_back(std::move(share));
      continue;
    }
    admitted->key = std::move(share.key);
    admitted->name = std::move(share.name);
    kept.push_back(std::move(*admitted));
  }
  return out;
}

}  // namespace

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
  auto stored = read_stored_list(library->store_path);
  library->keep_unreadable_file = stored.unreadable;
  if (stored.entries) {
    auto admitted = admit_loaded(std::move(*stored.entries));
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
  std::lock_guard change(library.change_lock);
  std::vector<Share> copy = snapshot_shares(library);
  auto share = admit_folder(folder, copy);
  if (!share) return std::unexpected(std::move(share.error()));
  share->key = new_share_key();
  copy.push_back(*share);
  if (auto saved = save_media_folders(library, copy); !saved) return std::unexpected(std::move(saved.error()));
  std::unique_lock lock(library.shares_lock);
  library.shares = std::move(copy);
  return std::move(*share);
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
  std::unique_lock lock(library.index_lock);
  library.index.erase(removed.key);
  return removed;
}

std::vector<std::string> reload_media_folders(MediaLibrary& library) {
  std::lock_guard change(library.change_lock);
  auto stored = read_stored_list(library.store_path);
  if (!stored.entries) {
    if (stored.unreadable) library.keep_unreadable_file = true;
    return {};
  }
  library.keep_unreadable_file = false;
  auto admitted = admit_loaded(std::move(*stored.entries));
  library.held = std::move(admitted.held);
  std::vector<Share> fresh = std::move(admitted.shares);
  std::vector<std::string> gone;
  std::unique_lock shares(library.shares_lock);
  for (const auto& share : library.shares) {
    const auto same = std::ranges::find(fresh, share.key, &Share::key);
    if (same == fresh.end()) gone.push_back(share.key);
    // A folder keeps its lane: work still waiting on a stalled server counts against the
    // same bound after every reload.
    else same->lane = share.lane;
  }
  library.shares = std::move(fresh);
  std::unique_lock index(library.index_lock);
  for (const auto& key : gone) library.index.erase(key);
  return gone;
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

std::expected<std::vector<MediaFolderInfo>, std::string> add_media_folder_and_list(BridgeService& service,
                                                                                   const fs::path& folder) {
  auto added = add_media_folder(*service.media_library, folder);
  if (!added) return std::unexpected(std::move(added.error()));
  service.media_index_wake.notify();
  return list_media_folders(*service.media_library);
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
