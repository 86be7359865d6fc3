// The pairing of this computer with one bridge registration on the hub, kept in
// `pairing.json` in the data directory. The file is the only copy: every caller reads
// it afresh. The token is a secret: it is stored readable by the owner only and never
// goes into a log line or an error text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zx::bridge {

struct Pairing {
  std::string token;     // bearer token of the hub link
  std::string join_url;  // the hub's WebSocket address

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

inline constexpr std::string_view kPairingTokenPrefix = "zxbr_";
inline constexpr std::string_view kPairingFile = "pairing.json";
inline constexpr std::string_view kPairingTempSuffix = ".tmp";
inline constexpr std::size_t kPairingTokenMin = 35;
inline constexpr std::size_t kPairingTokenMax = 200;
inline constexpr std::size_t kPairingJoinUrlMax = 500;

// Lengths in bytes, prefixes byte for byte.
[[nodiscard]] bool pairing_is_valid(const Pairing& pairing);

// The file's exact content: {"token":...,"join_url":...}, compact, no final line break.
[[nodiscard]] std::string pairing_file_text(const Pairing& pairing);

// Reads a file's content: an object with "token" and "join_url" once each (other keys
// skipped), or the array [token, join_url]. Does not apply the pairing rule. The error
// text names no value of the file.
std::expected<Pairing, std::string> parse_pairing(std::string_view text);

// None when the file is missing or unreadable (not a regular file, or over 64 KiB), is
// not a pairing, or fails the rule; reports nothing and leaves the file alone. Reads the
// disk: from the run time's threads, through run_blocking.
std::optional<Pairing> load_pairing(const std::filesystem::path& data_dir);

// Creates the data directory when needed and replaces the file through its temporary
// file; both are readable and writable by the owner only. Does not apply the rule.
std::expected<void, std::string> save_pairing(const std::filesystem::path& data_dir, const Pairing& pairing);

// A missing file counts as deleted.
std::expected<void, std::string> delete_pairing(const std::filesystem::path& data_dir);

// What the status shows in place of the token: the fixed prefix, "…", and the token's
// last four characters (Unicode scalar values, fewer for a shorter token).
[[nodiscard]] std::string mask_pairing_token(std::string_view token);

}  // namespace zx::bridge
