// The application's own copy of the agent APK and its side-car record (package,
// version code, optional SHA-256), read once at the bridge start; the APK's bytes are
// read anew, and checked again, for every install.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zx::bridge {

// Neither the local APK nor a downloaded one is pushed above this size.
inline constexpr std::uint64_t kMaxAgentApkBytes = 33554432;

struct BundledApk {
  std::string package;
  std::uint64_t version_code = 0;
  std::string version_name;
  std::string sha256;
};

struct LocalAgentApk {
  std::string package;
  std::uint64_t version_code = 0;
  std::string version_name;
  std::string sha256;  // as written in the side-car, possibly empty
  std::filesystem::path path;
};

// ASCII letters, digits, '_' and '.', not empty.
[[nodiscard]] bool is_valid_agent_package(std::string_view package);

// The APK path with its extension replaced by "json" (appended when it has none).
[[nodiscard]] std::filesystem::path side_car_path(const std::filesystem::path& apk);

// The side-car's text as a record, or the reader's message with its position.
std::expected<BundledApk, std::string> parse_bundled_apk(std::string_view text);

// Blocking; called once by the bridge start.
std::expected<LocalAgentApk, std::string> load_local_agent_apk(const std::filesystem::path& apk);

// The APK bytes once they pass the checks; the file is read on the blocking pool.
boost::asio::awaitable<std::expected<std::string, std::string>> read_local_agent_apk(LocalAgentApk apk);

// The checks themselves, on an open file; blocking.
std::expected<std::string, std::string> read_local_agent_apk_blocking(const LocalAgentApk& apk);

// At least 4 bytes, starting with the ZIP local-file header signature.
[[nodiscard]] bool has_zip_signature(std::string_view bytes);

}  // namespace zx::bridge
