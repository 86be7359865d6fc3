/*
 * Builds the JSON description of one listed device. probe_device first waits, up to permit_wait,
 * for the scheduler's permit for this serial. If the permit does not come in time, it returns the
 * listing-only description instead. For a device whose state is "device", it asks three shell
 * commands in turn (properties, screen size, IPv4 interfaces), each under command_limit. A command
 * that fails or times out leaves only its own fields null or defaulted. The parsers below turn
 * each command's text into a property map, a width-height pair and a sorted, de-duplicated
 * interface list. The result pairs the listing's serial with the object.
 */
#include "device/device_probe.hpp"

#include "common/guard.hpp"
#include "common/text.hpp"
#include "device/device_record.hpp"

#include <boost/json/array.hpp>

#include <set>

namespace zx::device {

namespace asio = boost::asio;

namespace {

// Largest accepted screen side; a parsed size outside 1 to this value is skipped as implausible.
constexpr std::uint32_t kMaxScreenSide = 16384;

// The decoded output of one command, or nothing when it failed, was cancelled or ran
// out of time: a failed question only leaves its own keys at their defaults.
asio::awaitable<std::optional<std::string>> ask(const AdbClient& adb, const std::string& serial, std::string command,
                                                const CancelToken& cancel, Clock::duration limit) {
  // Two layers can fail: an empty outer optional means the limit ran out, and an error inside
  // means the adb call failed. Both become nullopt, and the output is decoded lossily.
  auto output = co_await run_with_timeout(run_adb_shell(adb, serial, std::move(command), cancel), limit);
  if (!output || !*output) co_return std::nullopt;
  co_return utf8_lossy(**output);
}

// Returns a pointer into the map, or null; it stays valid only while the map is unchanged.
const std::string* find(const std::map<std::string, std::string>& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

boost::json::value text_or_null(const std::string* text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace

asio::awaitable<ProbeResult> probe_device(AdbClient adb, AdbDeviceEntry entry,
                                          std::optional<boost::json::object> previous,
                                          std::shared_ptr<DeviceScheduler> scheduler, CancelToken cancel,
                                          std::uint64_t index, ProbeOptions options) {
  auto permit =
      co_await run_with_timeout(acquire_device_permit(std::move(scheduler), entry.serial, cancel), options.permit_wait);
  if (!permit) {
    // Busy for too long with another operation: settle for what the listing says.
    co_return std::pair{entry.serial, build_listed_device_info(entry, std::move(previous), index)};
  }
  // The scheduler refused the permit; its error is formatted into the probe's error.
  if (!*permit) co_return std::unexpected(format_scheduler_error(permit->error()));

  // Any state other than "device" skips all three commands, leaving properties, size and
  // interfaces empty.
  const bool online = entry.state == "device";
  std::map<std::string, std::string> properties;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (online) {
    if (auto text = co_await ask(adb, entry.serial, "getprop", cancel, options.command_limit))
      properties = parse_getprop(*text);
    if (auto text = co_await ask(adb, entry.serial, "wm size", cancel, options.command_limit))
      size = parse_wm_size(*text);
  }

  const std::string* reported_serial = find(properties, "ro.serialno");
  // The identity counts as verified only when getprop reported a non-blank ro.serialno.
  const bool verified = reported_serial && !trim_ws(*reported_serial).empty();
  const std::string serial_no = verified ? *reported_serial : entry.serial;
  std::string name = serial_no;
  // Name precedence: the device's own model property first, then the listing's model field, then
  // the chosen serial.
  if (const auto* model = find(properties, "ro.product.model")) {
    name = *model;
  } else if (const auto* listed = find(entry.properties, "model")) {
    name = *listed;
  }

  boost::json::array interfaces;
  if (online) {
    if (auto text = co_await ask(adb, entry.serial, "ip -4 -f inet -o a show scope global", cancel,
                                 options.command_limit)) {
      // Each interface becomes an object with name and dotted IPv4 text, in the parser's sorted
      // order.
      for (auto& found : parse_inet_interfaces(*text))
        interfaces.push_back(boost::json::object{{"name", std::move(found.name)}, {"ipv4", std::move(found.ipv4)}});
    }
  }
  const auto connection_type = classify_connection(entry.serial, interfaces);

  boost::json::object info;
  info["serialNo"] = serial_no;
  info["currentDeviceId"] = entry.serial;
  info["name"] = name;
  info["index"] = index;
  info["type"] = entry.state;
  info["connectionType"] = connection_type;
  info["connectionInterfaces"] = std::move(interfaces);
  info["identityVerified"] = verified;
  // Taken from the listing's transport_id field; null when the listing had none.
  info["_adbTransportId"] = text_or_null(find(entry.properties, "transport_id"));
  // Width and height are null when wm size failed or gave no usable line.
  info["width"] = size ? boost::json::value(size->first) : boost::json::value(nullptr);
  info["height"] = size ? boost::json::value(size->second) : boost::json::value(nullptr);
  info["model"] = name;
  info["release"] = text_or_null(find(properties, "ro.build.version.release"));
  info["sdk"] = text_or_null(find(properties, "ro.build.version.sdk"));
  // The pair's key is the listing's serial, even when serialNo differs.
  co_return std::pair{std::move(entry.serial), std::move(info)};
}

// Lines that do not parse are skipped. For a repeated key, the later line wins.
std::map<std::string, std::string> parse_getprop(std::string_view text) {
  std::map<std::string, std::string> properties;
  for (const auto line : split_lines(text)) {
    if (auto property = parse_getprop_line(line))
      properties.insert_or_assign(std::move(property->first), std::move(property->second));
  }
  return properties;
}

// Expects "[key]: [value]". For example, "[ro.build.version.sdk]: [34]" gives
// ("ro.build.version.sdk", "34"). Because the separator is the first "]: [", a value may itself
// contain that text.
std::optional<std::pair<std::string, std::string>> parse_getprop_line(std::string_view line) {
  line = trim_ws(line);
  if (!line.starts_with('[')) return std::nullopt;
  line.remove_prefix(1);
  const auto separator = line.find("]: [");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(separator + 4);
  if (!rest.ends_with(']')) return std::nullopt;
  return std::pair{std::string(line.substr(0, separator)), std::string(rest.substr(0, rest.size() - 1))};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_wm_size(std::string_view text) {
  const auto lines = split_lines(text);
  // From the end, so that an override printed after the physical size wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = trim_ws(*it);
    if (!line.starts_with("Physical size:") && !line.starts_with("Override size:")) continue;
    // Both accepted prefixes are exactly 14 characters long. For example, "Physical size:
    // 1080x2400" leaves "1080x2400", which gives 1080 and 2400.
    const std::string_view value = trim_ws(line.substr(14));
    const auto x = value.find('x');
    if (x == std::string_view::npos) continue;
    unsigned width = 0, height = 0;
    if (!parse_u32(value.substr(0, x), width) || !parse_u32(value.substr(x + 1), height)) continue;
    if (width < 1 || width > kMaxScreenSide || height < 1 || height > kMaxScreenSide) continue;
    return std::pair{std::uint32_t{width}, std::uint32_t{height}};
  }
  return std::nullopt;
}

std::vector<InterfaceAddress> parse_inet_interfaces(std::string_view text) {
  std::set<std::pair<std::string, std::uint32_t>> found;
  for (const auto line : split_lines(text)) {
    const auto tokens = split_ws(line);
    if (tokens.size() < 6 || tokens[2] != "inet") continue;
    bool global = false;
    for (std::size_t i = 0; i + 1 < tokens.size() && !global; ++i)
      global = tokens[i] == "scope" && tokens[i + 1] == "global";
    if (!global) continue;

    // The name is cut at '@' and stripped of trailing colons, so "wlan0:" becomes "wlan0". A line
    // whose name is then empty is skipped.
    std::string_view name = tokens[1].substr(0, tokens[1].find('@'));
    while (name.ends_with(':')) name.remove_suffix(1);
    if (name.empty()) continue;

    const std::string_view cidr = tokens[3];
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) continue;
    const auto address = parse_dotted_quad(cidr.substr(0, slash));
    unsigned prefix = 0;
    // The address needs a "/prefix" of at most 32, or the line is skipped; the prefix is checked
    // but not kept.
    if (!address || !parse_u32(cidr.substr(slash + 1), prefix) || prefix > 32) continue;
    // Skips any address whose top byte is 127, and the all-zero address.
    if ((*address >> 24) == 127 || *address == 0) continue;
    // The set drops duplicate name-address pairs and orders the result by name, then by numeric
    // address.
    found.emplace(std::string(name), *address);
  }
  std::vector<InterfaceAddress> interfaces;
  interfaces.reserve(found.size());
  for (const auto& [name, address] : found) interfaces.push_back({name, format_dotted_quad(address)});
  return interfaces;
}

}  // namespace zx::device
