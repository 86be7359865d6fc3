#include "bridge/src/agent/local_apk.hpp"

#include "common/blocking.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kSideCarFields = {"package", "versionCode", "versionName", "sha256"};

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// Record faults are reported where the value ends, as the reader reports its own.
std::string at_end(std::string_view text, std::string message) {
  std::size_t end = text.size();
  while (end > 0 && std::string_view(" \t\n\r").find(text[end - 1]) != std::string_view::npos) --end;
  const std::string_view read = text.substr(0, end);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
  const std::size_t last_break = read.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? end : end - last_break - 1;
  return JsonError{std::move(message), line, column}.text();
}

std::expected<BundledApk, std::string> record_from(const json::value& value) {
  const json::value* fields[4] = {};
  if (const auto* object = value.if_object()) {
    for (std::size_t i = 0; i < kSideCarFields.size(); ++i) fields[i] = object->if_contains(kSideCarFields[i]);
    if (!fields[0]) return std::unexpected(json_missing_field("package"));
    if (!fields[1]) return std::unexpected(json_missing_field("versionCode"));
  } else if (const auto* array = value.if_array()) {
    if (array->size() < 2 || array->size() > 4)
      return std::unexpected("invalid length " + std::to_string(array->size()) +
                             ", expected struct BundledApk with 2 to 4 elements");
    for (std::size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
  } else {
    return std::unexpected(json_invalid_type(value, "struct BundledApk"));
  }
  BundledApk record;
  auto package = json_to_string(*fields[0]);
  if (!package) return std::unexpected(std::move(package.error()));
  record.package = std::move(*package);
  auto version = json_to_u64(*fields[1]);
  if (!version) return std::unexpected(std::move(version.error()));
  record.version_code = *version;
  if (fields[2]) {
    auto name = json_to_string(*fields[2]);
    if (!name) return std::unexpected(std::move(name.error()));
    record.version_name = std::move(*name);
  }
  if (fields[3]) {
    auto digest = json_to_string(*fields[3]);
    if (!digest) return std::unexpected(std::move(digest.error()));
    record.sha256 = std::move(*digest);
  }
  return record;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file behind `fd`, which must be a regular file of at most the APK limit:
// the checks are made on the file that is read, not on a name that may change between.
std::expected<std::string, std::string> read_open_apk(int fd) {
  const auto unreadable = [](std::string why) { return std::unexpected("Không đọc được APK Brvagent kèm app: " + why); };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unreadable(platform::system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return unreadable("không phải tệp thường");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAgentApkBytes) return unreadable("tệp lớn hơn 32 MiB");
  std::string bytes;
  std::array<char, 65536> piece;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(platform::system_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (bytes.size() > kMaxAgentApkBytes) return unreadable("tệp lớn hơn 32 MiB");
  }
  return bytes;
}

}  // namespace

bool is_valid_agent_package(std::string_view package) {
  if (package.empty()) return false;
  return std::ranges::all_of(package, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

std::filesystem::path side_car_path(const std::filesystem::path& apk) {
  // A name like ".apk" has no extension: the dot starts the name.
  const std::string name = apk.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return apk.parent_path() / (name + ".json");
  return apk.parent_path() / (name.substr(0, dot) + ".json");
}

bool has_zip_signature(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

std::expected<BundledApk, std::string> parse_bundled_apk(std::string_view text) {
  auto value = read_json(text, {.unique_keys = kSideCarFields});
  if (!value) return std::unexpected(value.error().text());
  auto record = record_from(*value);
  if (!record) return std::unexpected(at_end(text, std::move(record.error())));
  return record;
}

std::expected<LocalAgentApk, std::string> load_local_agent_apk(const std::filesystem::path& apk) {
  const std::filesystem::path side_car = side_car_path(apk);
  auto text = read_file(side_car, OsErrorText::numbered);
  if (!text) return std::unexpected("Không đọc được " + display(side_car) + ": " + text.error());
  if (!is_valid_utf8(*text))
    return std::unexpected("Không đọc được " + display(side_car) + ": stream did not contain valid UTF-8");
  auto record = parse_bundled_apk(*text);
  if (!record) return std::unexpected(display(side_car) + " hỏng: " + record.error());
  if (!is_valid_agent_package(record->package))
    return std::unexpected(display(side_car) + ": tên gói không hợp lệ");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(apk, ec)) return std::unexpected("Không thấy " + display(apk));
  return LocalAgentApk{std::move(record->package), record->version_code, std::move(record->version_name),
                       std::move(record->sha256), apk};
}

std::expected<std::string, std::string> read_local_agent_apk_blocking(const LocalAgentApk& apk) {
  const Fd fd(::open(apk.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("Không đọc được APK Brvagent kèm app: " + platform::system_error_text(errno));
  auto bytes = read_open_apk(fd.get());
  if (!bytes) return bytes;
  if (!has_zip_signature(*bytes)) return std::unexpected(std::string("APK Brvagent kèm app hỏng"));
  if (!apk.sha256.empty() && sha256_hex(*bytes) != lower_ascii(apk.sha256))
    return std::unexpected(std::string("APK Brvagent kèm app sai SHA-256 — cài lại Zorvadex"));
  return bytes;
}

asio::awaitable<std::expected<std::string, std::string>> read_local_agent_apk(LocalAgentApk apk) {
  auto read = [apk = std::move(apk)] { return read_local_agent_apk_blocking(apk); };
  co_return co_await run_blocking(std::move(read));
}

}  // namespace zx::bridge
