/*
 * Keeps the saved scan ranges and remembered phone endpoints in memory and in a JSON file in the
 * data directory. Loading drops invalid entries and caps the counts. A file of the wrong shape, or
 * with a repeated key that is read, is treated as unreadable, and the next save moves it aside to
 * ".bad". saved_lock guards the lists, progress_lock the scan progress, and save_lock orders whole
 * saves. Each change edits the lists under saved_lock and then saves a copy on a blocking thread.
 */
#include "bridge/src/otg/net_state.hpp"

#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zx::bridge {

namespace json = boost::json;

namespace {

constexpr std::string_view kSaveFailed = "Không lưu được danh sách máy mạng: ";

std::vector<IpRange> read_ranges(const json::value* value) {
  std::vector<IpRange> out;
  const auto* array = value ? value->if_array() : nullptr;
  if (!array) return out;
  for (const auto& element : *array) {
    auto range = ip_range_from_json(element);
    // A bad element is skipped rather than failing the file. Hosts stay as written, repeats are
    // kept, and reading stops at kMaxSavedRanges.
    if (!range || !check_ip_range(*range)) continue;
    out.push_back(std::move(*range));
    if (out.size() == kMaxSavedRanges) break;
  }
  return out;
}

std::vector<std::string> read_endpoints(const json::value* value) {
  std::vector<std::string> out;
  const auto* array = value ? value->if_array() : nullptr;
  if (!array) return out;
  for (const auto& element : *array) {
    const auto* text = element.if_string();
    // Non-strings and endpoints that may not be remembered are dropped; the first
    // kMaxRememberedEndpoints in file order are kept.
    if (!text || !is_rememberable_endpoint(*text)) continue;
    out.emplace_back(*text);
    if (out.size() == kMaxRememberedEndpoints) break;
  }
  return out;
}

std::vector<std::string_view> pointer_steps(std::string_view pointer) {
  std::vector<std::string_view> steps;
  // "/ranges/0/host" splits into ranges, 0 and host; a text not starting with '/' gives no steps.
  while (pointer.starts_with('/')) {
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    steps.push_back(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return steps;
}

bool is_index(std::string_view step) {
  return !step.empty() && std::ranges::all_of(step, [](char c) { return c >= '0' && c <= '9'; });
}

// A key given twice makes the file unreadable where it is read: the two lists of the
// object form and the four fields of a range. Repeats among other members are ignored,
// as those members are.
bool repeats_a_read_key(std::string_view pointer, bool object_form) {
  const auto steps = pointer_steps(pointer);
  // In the array form the first element holds the ranges, so "/0/2/host" repeats a range field;
  // the second element holds only strings.
  if (object_form && steps.size() == 1) return steps[0] == "ranges" || steps[0] == "endpoints";
  if (steps.size() != 3 || !is_index(steps[1])) return false;
  if (object_form ? steps[0] != "ranges" : steps[0] != "0") return false;
  return steps[2] == "host" || steps[2] == "start" || steps[2] == "end" || steps[2] == "port";
}

}  // namespace

std::optional<Saved> parse_saved(std::string_view text) {
  std::vector<std::string> repeated;
  auto document = read_json(text, JsonReadOptions{.repeated_keys = &repeated});
  if (!document) return std::nullopt;
  const bool object_form = document->is_object();
  if (std::ranges::any_of(repeated, [&](const std::string& at) { return repeats_a_read_key(at, object_form); }))
    return std::nullopt;
  if (const auto* object = document->if_object())
    return Saved{read_ranges(object->if_contains("ranges")), read_endpoints(object->if_contains("endpoints"))};
  if (const auto* array = document->if_array()) {
    // Ranges come first, then endpoints. A missing list reads as empty, and any other JSON kind is
    // refused.
    if (array->size() > 2) return std::nullopt;
    return Saved{read_ranges(array->size() > 0 ? &(*array)[0] : nullptr),
                 read_endpoints(array->size() > 1 ? &(*array)[1] : nullptr)};
  }
  return std::nullopt;
}

std::string write_saved_json(const Saved& saved) {
  std::string out = "{\n  \"ranges\": ";
  if (saved.ranges.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < saved.ranges.size(); ++i) {
      const IpRange& r = saved.ranges[i];
      // json::serialize escapes the strings. The 8-bit start and end promote to int in to_string,
      // so they print as numbers.
      out += "    {\n      \"host\": " + json::serialize(json::value(r.host)) + ",\n      \"start\": " +
             std::to_string(r.start) + ",\n      \"end\": " + std::to_string(r.end) + ",\n      \"port\": " +
             std::to_string(r.port) + "\n    }";
      out += i + 1 < saved.ranges.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"endpoints\": ";
  if (saved.endpoints.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < saved.endpoints.size(); ++i) {
      out += "    " + json::serialize(json::value(saved.endpoints[i]));
      out += i + 1 < saved.endpoints.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

std::shared_ptr<NetState> load_net_state(const std::filesystem::path& data_dir) {
  auto state = std::make_shared<NetState>();
  state->file_path = data_dir / kNetworkDevicesFile;
  auto text = read_file(state->file_path);
  if (!text) {
    // Missing is the normal first start; a file that exists but cannot be read is kept.
    std::error_code ec;
    // symlink_status does not follow links, so only a regular file at the path itself is kept; a
    // missing path leaves the flag false.
    state->keep_unreadable_file = std::filesystem::symlink_status(state->file_path, ec).type() ==
                                  std::filesystem::file_type::regular;
    return state;
  }
  if (auto saved = parse_saved(*text)) {
    state->saved = std::move(*saved);
  } else {
    state->keep_unreadable_file = true;
  }
  return state;
}

namespace {

// Blocking: the save lock orders whole saves, so the last change is the one written.
std::expected<void, std::string> save_blocking(NetState& state) {
  std::lock_guard save(state.save_lock);
  Saved copy;
  {
    std::lock_guard lock(state.saved_lock);
    // The copy keeps saved_lock out of the disk work.
    copy = state.saved;
  }
  std::error_code ec;
  if (state.file_path.has_parent_path()) {
    std::filesystem::create_directories(state.file_path.parent_path(), ec);
    if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  }
  if (state.keep_unreadable_file) {
    // What we could not read may still be the user's only copy.
    const std::filesystem::path bad = state.file_path.string() + ".bad";
    // A vanished file (ENOENT) is not an error. The flag clears only after the rename works, so a
    // failed rename is retried on the next save.
    if (std::rename(state.file_path.c_str(), bad.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(platform::system_error_text(errno));
    state.keep_unreadable_file = false;
  }
  ReplaceOptions options;
  options.temp_suffix = ".part";
  options.write_error_prefix = std::string(kSaveFailed);
  options.error_text = OsErrorText::numbered;
  return replace_file(state.file_path, write_saved_json(copy), options);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> save_network_devices(std::shared_ptr<NetState> state) {
  auto save = [state = std::move(state)] { return save_blocking(*state); };
  co_return co_await run_blocking(std::move(save));
}

boost::asio::awaitable<std::expected<NetStatus, std::string>> set_scan_ranges(std::shared_ptr<NetState> owner,
                                                                              std::vector<IpRange> ranges) {
  NetState& state = *owner;
  // The count is checked first; the first failing range refuses the call with the lists unchanged.
  if (ranges.size() > kMaxSavedRanges)
    co_return std::unexpected("Lưu tối đa " + std::to_string(kMaxSavedRanges) + " dải IP");
  std::vector<IpRange> kept;
  for (const IpRange& range : ranges) {
    auto octets = check_ip_range(range);
    if (!octets) co_return std::unexpected(std::move(octets.error()));
    // Hosts are made canonical before the repeat check, so "192.168.001" and "192.168.1" with the
    // same span and port are stored once.
    IpRange canonical{canonical_range_host(*octets), range.start, range.end, range.port};
    if (std::ranges::find(kept, canonical) == kept.end()) kept.push_back(std::move(canonical));
  }
  {
    std::lock_guard lock(state.saved_lock);
    state.saved.ranges = std::move(kept);
  }
  // The new list is already in memory, so a failed save returns its text while the ranges stay in
  // effect.
  if (auto saved = co_await save_network_devices(owner); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return net_status_snapshot(state);
}

boost::asio::awaitable<void> remember_endpoints(std::shared_ptr<NetState> owner, std::vector<std::string> endpoints) {
  NetState& state = *owner;
  bool changed = false;
  {
    std::lock_guard lock(state.saved_lock);
    auto& list = state.saved.endpoints;
    const std::size_t before = list.size();
    for (const std::string& endpoint : endpoints) {
      if (!is_rememberable_endpoint(endpoint) || std::ranges::find(list, endpoint) != list.end()) continue;
      list.push_back(endpoint);
    }
    bool removed = false;
    if (list.size() > kMaxRememberedEndpoints) {
      // The oldest entries at the front go first: with the list full, adding two endpoints drops
      // the first two.
      list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxRememberedEndpoints));
      removed = true;
    }
    // Adding and dropping the same number leaves the size unchanged, hence the removed flag. The
    // save's result is ignored.
    changed = removed || list.size() != before;
  }
  if (changed) (void)co_await save_network_devices(std::move(owner));
}

bool forget_endpoint(NetState& state, std::string_view endpoint) {
  std::lock_guard lock(state.saved_lock);
  // Only memory changes; the file is not written here.
  return std::erase(state.saved.endpoints, endpoint) > 0;
}

ScanProgress scan_progress_snapshot(const NetState& state) {
  std::lock_guard lock(state.progress_lock);
  return state.progress;
}

NetStatus net_status_snapshot(const NetState& state) {
  NetStatus status;
  {
    std::lock_guard lock(state.saved_lock);
    status.ranges = state.saved.ranges;
    status.remembered = state.saved.endpoints;
  }
  // The two locks are taken one after the other, so lists and progress may come from slightly
  // different moments.
  status.scan = scan_progress_snapshot(state);
  return status;
}

boost::asio::awaitable<NetStatus> net_status(std::shared_ptr<BridgeService> service) {
  NetStatus snapshot = net_status_snapshot(*service->net);
  co_return co_await fill_net_status_devices(std::move(snapshot), std::move(service));
}

}  // namespace zx::bridge
