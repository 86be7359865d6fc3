// The shell's updater plug-in: the release check against the update endpoint, the
// download with progress, the minisign signature check and the start of the installer.
// Everything here blocks (libcurl, files): callers run it on the blocking pool.
//
// The update service's form is ours: a GET of the endpoint, its placeholders
// {{target}}, {{arch}} and {{current_version}} filled in, answers 204 when there is
// no update, or 200 with a JSON object {"version", "notes" (optional), "url",
// "signature"}: the installer's address (https, or http to loopback) and the text of
// its minisign signature file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::shell {

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

struct UpdaterPluginSettings {
  std::string pubkey;  // base64 of a minisign public-key file
  std::string install_mode;
  std::chrono::seconds timeout{30};
};

// Every address the check and the download ask, redirects included, is https or http
// to 127.0.0.1 or localhost; any other is refused before it is asked, with this text.
inline constexpr std::string_view kUnsafeUpdateUrl = "the update's address is neither https nor http to 127.0.0.1 or localhost";
std::expected<void, std::string> check_update_url(const std::string& url);

// The endpoint with its placeholders filled in for this build.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// Nothing when the service offers no update.
std::expected<std::optional<UpdateOffer>, std::string> check_update(const std::string& endpoint,
                                                                    std::string_view current_version,
                                                                    std::chrono::seconds timeout);
// Reads the service's 200 answer.
std::expected<UpdateOffer, std::string> parse_update_offer(std::string_view body);

// The largest installer a download takes: the whole installer is held in memory until
// it is checked and written.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;
// The download's error for an installer above `max_bytes`.
std::string update_too_large_text(std::uint64_t max_bytes);

// Called for each chunk with its length and the announced total, when there is one.
using ChunkProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Refuses at once an answer whose announced length is above `max_bytes`, and stops one
// whose body grows past it.
std::expected<std::string, std::string> download_update(const UpdateOffer& offer, std::chrono::seconds timeout,
                                                        const ChunkProgress& progress,
                                                        std::uint64_t max_bytes = kMaxUpdateBytes);

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// Decodes the setting: base64 of the public-key file, whose second line is the base64
// of "Ed", the key id and the 32-byte Ed25519 key.
std::expected<MinisignKey, std::string> decode_minisign_public_key(std::string_view pubkey_base64);
// Checks a minisign signature file's text over `data` (plain "Ed" and pre-hashed "ED"
// signatures), its trusted comment included.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_text,
                                                 const MinisignKey& key);

// Dotted numeric versions: true when `offered` is newer than `running`.
bool is_newer_version(std::string_view offered, std::string_view running);

// Everything the install does before the installer runs: the signature and the version
// are checked again, the installer is written to a private file.
std::expected<std::filesystem::path, std::string> prepare_installer(const UpdateOffer& offer, std::string_view bytes,
                                                                   const UpdaterPluginSettings& settings,
                                                                   std::string_view running_version,
                                                                   const std::filesystem::path& folder);
// The installer's arguments for an install mode ("passive": progress shown, nothing asked).
std::vector<std::string> installer_arguments(std::string_view install_mode);

}  // namespace zx::shell
