/*
 * Parses viewer commands from JSON in two shapes, accepts control packets only by exact length and
 * type byte, and builds the bridge's JSON replies and 16-byte binary frame headers. Each field
 * reader reports whether a value is acceptable separately from filling its output, so a JSON null
 * counts as acceptable but leaves the field empty, and both command shapes share the same readers.
 * Each control helper first goes through check_control_packet, so its fixed-offset reads stay
 * inside the packet.
 */
#include "bridge/src/stream/protocol.hpp"

#include "common/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zx::stream {

namespace json = boost::json;

namespace {

std::optional<Tier> tier_named(std::string_view name) {
  // Matching is exact and case-sensitive: "Live" or "LIVE" is no tier.
  if (name == "thumb") return Tier::thumb;
  if (name == "live") return Tier::live;
  return std::nullopt;
}

// Each field reader: true when the value is acceptable, filling `out` (null leaves it empty).
bool read_t(const json::value& v, std::string& out) {
  const auto* s = v.if_string();
  // Any string is accepted here, the empty one too; unknown command texts are left to the caller.
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

bool read_id(const json::value& v, std::uint32_t& out) {
  auto n = json_to_u64(v);
  // Ids must fit 32 bits: 4294967295 is accepted, 4294967296 rejects the whole command.
  if (!n || *n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

bool read_serial(const json::value& v, std::optional<std::string>& out) {
  // The serial is not checked with valid_serial here; the reader only requires a string or null.
  if (v.is_null()) return true;
  const auto* s = v.if_string();
  if (!s) return false;
  out.emplace(s->data(), s->size());
  return true;
}

// "thumb" or "live", or the same as a one-key object whose value is null.
bool read_tier(const json::value& v, std::optional<Tier>& out) {
  if (v.is_null()) return true;
  std::optional<Tier> tier;
  if (const auto* s = v.if_string()) {
    tier = tier_named(*s);
  } else if (const auto* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
    tier = tier_named(o->begin()->key());
  }
  if (!tier) return false;
  out = tier;
  return true;
}

bool read_on(const json::value& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  // Only JSON true or false is accepted; 0 and 1 are rejected.
  const bool* b = v.if_bool();
  if (!b) return false;
  out = *b;
  return true;
}

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  // Big-endian: bytes 0x01 0x02 give 258. There is no bounds check, so callers pass offsets that
  // check_control_packet's size cases keep in range.
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

}  // namespace

std::optional<Cmd> parse_cmd(std::string_view text) {
  JsonReadOptions options;
  // Duplicate keys reject the text, so a command cannot carry two conflicting values for one
  // field.
  options.reject_duplicate_keys = true;
  auto value = read_json(text, options);
  if (!value) return std::nullopt;
  Cmd cmd;
  if (const auto* array = value->if_array()) {
    // The array form is positional, t, id, serial, tier, on, so all five slots are required, with
    // null for absent optionals: ["sub",7,"abc","live",null].
    if (array->size() != 5) return std::nullopt;
    const auto& a = *array;
    if (!read_t(a[0], cmd.t) || !read_id(a[1], cmd.id) || !read_serial(a[2], cmd.serial) ||
        !read_tier(a[3], cmd.tier) || !read_on(a[4], cmd.on))
      return std::nullopt;
    return cmd;
  }
  const auto* object = value->if_object();
  if (!object) return std::nullopt;
  // The object form requires t and id; other keys are never looked at, so extra keys are ignored.
  const auto* t = object->if_contains("t");
  const auto* id = object->if_contains("id");
  if (!t || !id || !read_t(*t, cmd.t) || !read_id(*id, cmd.id)) return std::nullopt;
  // A key that is present but null passes and leaves the field empty, the same as an absent key.
  if (const auto* v = object->if_contains("serial"); v && !read_serial(*v, cmd.serial)) return std::nullopt;
  if (const auto* v = object->if_contains("tier"); v && !read_tier(*v, cmd.tier)) return std::nullopt;
  if (const auto* v = object->if_contains("on"); v && !read_on(*v, cmd.on)) return std::nullopt;
  return cmd;
}

std::string write_cmd(const Cmd& cmd) {
  json::object o{{"t", cmd.t}, {"id", cmd.id}};
  // Only the optionals that are set are written, so parse_cmd reads the text back to an equal Cmd.
  if (cmd.serial) o["serial"] = *cmd.serial;
  if (cmd.tier) o["tier"] = tier_text(*cmd.tier);
  if (cmd.on) o["on"] = *cmd.on;
  return json::serialize(o);
}

bool valid_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > kMaxSerialLength) return false;
  for (const char c : serial) {
    // Each byte is compared with ASCII ranges, so any byte outside them, including every non-ASCII
    // byte, fails the serial.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<ControlKind> check_control_packet(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const std::uint8_t type = p[0];
  // Length is checked before the type, so a packet of a known type but the wrong length is
  // rejected.
  switch (p.size()) {
    case 1:
      if (type == 5 || type == 6 || type == 7) return ControlKind::panels;
      break;
    case 2:
      if (type == 10 && p[1] <= 1) return ControlKind::display_power;
      break;
    case 14:
      if (type == 0 && p[1] <= 1) return ControlKind::key;
      break;
    case 21:
      // The width and height read at offsets 9 and 11 must both be nonzero; 21 bytes cover the
      // last one read, at index 12.
      if (type == 3 && be16(p, 9) != 0 && be16(p, 11) != 0) return ControlKind::scroll;
      break;
    case 32:
      // The action byte may be 0 to 2, and the width and height at offsets 18 and 20 must be
      // nonzero; index 21 is the last byte read of the 32.
      if (type == 2 && p[1] <= 2 && be16(p, 18) != 0 && be16(p, 20) != 0) return ControlKind::touch;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<ControlMessage> split_control_message(std::span<const std::uint8_t> m) {
  // At least 5 bytes are required, so the packet after the 4-byte id is never empty.
  if (m.size() < 5) return std::nullopt;
  // The id is big-endian: 00 00 01 02 05 gives id 258 and the one-byte packet {05}.
  const std::uint32_t id = (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) | m[3];
  // The packet is a view into `m`, so it is valid only as long as the caller's message buffer is.
  return ControlMessage{id, m.subspan(4)};
}

std::optional<ScreenSize> control_target_size(std::span<const std::uint8_t> p) {
  const auto kind = check_control_packet(p);
  // check_control_packet has already vetted the length and the nonzero sizes, so these reads are
  // in bounds and never give a zero width or height.
  if (kind == ControlKind::touch) return ScreenSize{be16(p, 18), be16(p, 20)};
  if (kind == ControlKind::scroll) return ScreenSize{be16(p, 9), be16(p, 11)};
  return std::nullopt;
}

std::optional<bool> display_power_off(std::span<const std::uint8_t> p) {
  if (check_control_packet(p) != ControlKind::display_power) return std::nullopt;
  // The check allows only 0 or 1 in byte 1, and 0 is read as the display being turned off.
  return p[1] == 0;
}

std::string state_message(std::uint32_t id, std::string_view state, Tier tier, const std::optional<std::string>& msg) {
  json::object o{{"t", "state"}, {"id", id}, {"state", state}, {"tier", tier_text(tier)}};
  if (msg) {
    o["msg"] = *msg;
  } else {
    // msg is always written, as null when absent, so the key is present in every state message.
    o["msg"] = nullptr;
  }
  return json::serialize(o);
}

std::string video_header_message(const VideoHeader& h) {
  return json::serialize(json::object{{"t", "video"},
                                      {"id", h.id},
                                      {"gen", h.gen},
                                      {"tier", tier_text(h.tier)},
                                      {"codec", "h264"},
                                      {"w", h.width},
                                      {"h", h.height},
                                      {"name", h.name}});
}

std::string stats_message(std::span<const SubscriptionStatsEntry> subs, std::size_t queue) {
  json::array list;
  // One entry per subscription; the queue count goes once at the top level, not per entry.
  list.reserve(subs.size());
  for (const auto& s : subs) {
    list.push_back(json::object{{"id", s.id},
                                {"tier", tier_text(s.tier)},
                                {"frames", s.frames},
                                {"bytes", s.bytes},
                                {"dropped", s.dropped},
                                {"switches", s.switches}});
  }
  return json::serialize(json::object{{"t", "stats"}, {"subs", std::move(list)}, {"queue", queue}});
}

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t id, std::uint8_t kind, std::uint8_t flags,
                                                        std::uint16_t gen, std::uint64_t pts) {
  std::array<std::uint8_t, kFrameHeaderSize> h{};
  // Bytes 0 to 3 hold the id, most significant first: id 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  h[4] = kind;
  h[5] = flags;
  h[6] = static_cast<std::uint8_t>(gen >> 8);
  h[7] = static_cast<std::uint8_t>(gen);
  // Bytes 8 to 15 hold the full 64-bit pts, big-endian, after kind, flags and the 2-byte gen.
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<std::uint8_t>(pts >> (56 - 8 * i));
  return h;
}

WsMessage encode_frame(std::uint32_t id, std::uint8_t kind, std::uint8_t flags, std::uint16_t gen, std::uint64_t pts,
                       SharedPacket packet, std::span<const std::uint8_t> payload) {
  // The payload span is not copied; the packet it points into goes along with it and keeps it
  // alive.
  return WsMessage::binary_message(frame_header(id, kind, flags, gen, pts), std::move(packet), payload);
}

// Any tier other than live is written as "thumb".
std::string_view tier_text(Tier tier) { return tier == Tier::live ? "live" : "thumb"; }

}  // namespace zx::stream
