/*
 * Stores, loads, checks and masks the bridge's pairing. save_pairing writes the compact JSON from
 * pairing_file_text through a temporary file, load_pairing reads it back through parse_pairing and
 * then pairing_is_valid, and delete_pairing removes it. Loading turns every failure into none,
 * while saving and deleting return the system's error text.
 */
#include "bridge/src/pairing.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace zx::bridge {

namespace {

namespace json = boost::json;

// Passed to read_json as the keys an object may hold at most once.
constexpr std::array<std::string_view, 2> kPairingFields{"token", "join_url"};

// The token is a secret: the file and its temporary are the owner's alone.
constexpr unsigned kPairingFileMode = 0600;

std::filesystem::path pairing_path(const std::filesystem::path& data_dir) { return data_dir / kPairingFile; }

}  // namespace

bool pairing_is_valid(const Pairing& pairing) {
  const auto& token = pairing.token;
  const auto& url = pairing.join_url;
  return token.size() >= kPairingTokenMin && token.size() <= kPairingTokenMax &&
         token.starts_with(kPairingTokenPrefix) && (url.starts_with("ws://") || url.starts_with("wss://")) &&
         url.size() <= kPairingJoinUrlMax;
}

std::string pairing_file_text(const Pairing& pairing) {
  // Boost.JSON objects keep insertion order, so token is written before join_url.
  json::object o;
  o.emplace("token", pairing.token);
  o.emplace("join_url", pairing.join_url);
  return json::serialize(o);
}

std::expected<Pairing, std::string> parse_pairing(std::string_view text) {
  auto read = read_json(text, {.unique_keys = kPairingFields});
  if (!read) return std::unexpected(read.error().text());
  const json::value* token = nullptr;
  const json::value* join_url = nullptr;
  // Only an object or a two-element array is accepted; an array of 3 fails with "invalid length 3,
  // ...", and any other kind fails with the type error.
  if (const auto* object = read->if_object()) {
    token = object->if_contains("token");
    if (!token) return std::unexpected(json_missing_field("token"));
    join_url = object->if_contains("join_url");
    if (!join_url) return std::unexpected(json_missing_field("join_url"));
  } else if (const auto* array = read->if_array(); array && array->size() == 2) {
    token = &(*array)[0];
    join_url = &(*array)[1];
  } else if (array) {
    return std::unexpected("invalid length " + std::to_string(array->size()) +
                           ", expected struct Pairing with 2 elements");
  } else {
    return std::unexpected(json_invalid_type(*read, "struct Pairing"));
  }
  // Both values must be JSON strings; the conversion's error is passed on unchanged.
  auto token_text = json_to_string(*token);
  if (!token_text) return std::unexpected(std::move(token_text.error()));
  auto url_text = json_to_string(*join_url);
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  Pairing pairing{std::move(*token_text), std::move(*url_text)};
  return pairing;
}

std::optional<Pairing> load_pairing(const std::filesystem::path& data_dir) {
  // Far above any pairing the rule admits; whatever else is planted there is not read.
  constexpr std::size_t kMaxPairingFileBytes = 64 * 1024;
  auto text = read_small_regular_file(pairing_path(data_dir), kMaxPairingFileBytes);
  if (!text) return std::nullopt;
  auto pairing = parse_pairing(*text);
  // A file that parses but breaks the rule is treated like a missing one.
  if (!pairing || !pairing_is_valid(*pairing)) return std::nullopt;
  return std::move(*pairing);
}

std::expected<void, std::string> save_pairing(const std::filesystem::path& data_dir, const Pairing& pairing) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  return replace_file(pairing_path(data_dir), pairing_file_text(pairing),
                      {.temp_suffix = std::string(kPairingTempSuffix), .mode = kPairingFileMode});
}

std::expected<void, std::string> delete_pairing(const std::filesystem::path& data_dir) {
  // errno is read straight after unlink, before any other call can change it; ENOENT means there
  // was nothing to delete.
  if (::unlink(pairing_path(data_dir).c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(platform::system_error_text(errno));
}

std::string mask_pairing_token(std::string_view token) {
  // Step back over four characters: a UTF-8 character starts at a byte that is not a
  // continuation byte (10xxxxxx).
  std::size_t start = token.size();
  // For "zxbr_abcdef" the loop stops at "c" and the result is "zxbr_…cdef". A trailing two-byte
  // "é" counts once because its second byte is a continuation byte, and a token shorter than four
  // characters is shown whole.
  for (int kept = 0; kept < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(token[start]) & 0xC0) != 0x80) ++kept;
  }
  // The prefix is the constant, not read from the token, so no byte before the last four
  // characters is shown.
  return std::string(kPairingTokenPrefix) + "\u2026" + std::string(token.substr(start));
}

}  // namespace zx::bridge
