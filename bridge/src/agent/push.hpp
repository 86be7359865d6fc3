// Writing one file into a shared folder of a phone over the adb sync protocol, from
// bytes in memory (the page's file) or from a local file (the media library's). Only
// a few phone folders may be written, and each push has a limit that grows with the
// file's size. Pushes take no device permit, so they run beside device jobs.
#pragma once

#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zx {
class BlockingLane;
}

namespace zx::bridge {

// Compared byte for byte, case-sensitively.
inline constexpr std::array<std::string_view, 6> kAllowedPhonePathPrefixes = {
    "/sdcard/DCIM/",     "/sdcard/Movies/",    "/sdcard/Pictures/",
    "/sdcard/Download/", "/sdcard/Documents/", "/data/local/tmp/zorvadex-"};

// File type and permission bits as the sync protocol carries them (0100644, 0100660).
inline constexpr std::uint32_t kPushModeStaged = 33188;
inline constexpr std::uint32_t kPushModeUserFile = 33200;

// Bytes held in memory are capped; local files are not.
inline constexpr std::uint64_t kMaxMemoryPushBytes = 536870912;

using PushResult = std::expected<void, std::string>;

// Sync-protocol pieces: a record head (4-byte id, little-endian u32), the time a DONE
// carries (seconds since 1970, clamped to u32), a little-endian u32 read back.
[[nodiscard]] std::string record_head(std::string_view id, std::uint32_t value);
[[nodiscard]] std::uint32_t done_time();
[[nodiscard]] std::uint32_t sync_u32(const char* bytes);

[[nodiscard]] bool is_allowed_phone_path(std::string_view phone_path);

// The phone-side name for a file name offered by the page: last path part, no control
// characters, no surrounding white space or leading dots, at most 150 bytes with a
// short extension kept; "file.bin" when nothing is left.
[[nodiscard]] std::string safe_push_file_name(std::string_view name);

// "Tệp lớn quá ({} MB) — tối đa {} MB" for bytes in memory above the cap, else nothing.
[[nodiscard]] std::optional<std::string> memory_push_size_error(std::uint64_t size);

// 30 s plus one second per whole 256 KiB.
[[nodiscard]] std::chrono::seconds push_time_limit(std::uint64_t size);

// A local file opened for a push. Copies share the descriptor, which is closed when the
// last copy goes: a read on the blocking pool that a cancelled push stopped waiting for
// keeps its own copy, so it never reads a closed descriptor or one reused since.
class PushFile {
 public:
  PushFile() = default;
  // `lane`: where the reads run (a shared folder's, whose server may stall); null: the
  // blocking pool. `local`: the file lies on a local file system, so its reads go on the
  // lane's local track, not under the cap on work that may wait on a server.
  // `read_limit`: how long each read (one block, its wait in the lane included) may
  // take before the push fails as a failed read with ETIMEDOUT; zero: no limit of its own.
  explicit PushFile(int fd, std::shared_ptr<BlockingLane> lane = nullptr, bool local = false,
                    std::chrono::nanoseconds read_limit = {});

  [[nodiscard]] int fd() const noexcept { return descriptor_ ? *descriptor_ : -1; }
  [[nodiscard]] const std::shared_ptr<BlockingLane>& lane() const noexcept { return lane_; }
  [[nodiscard]] bool local() const noexcept { return local_; }
  [[nodiscard]] std::chrono::nanoseconds read_limit() const noexcept { return read_limit_; }

 private:
  std::shared_ptr<const int> descriptor_;
  std::shared_ptr<BlockingLane> lane_;
  bool local_ = false;
  std::chrono::nanoseconds read_limit_{};
};

// Bytes the caller keeps alive for the push, or an open local file that is read in
// pieces on a blocking-work pool, never on the io threads.
using PushSource = std::variant<std::string_view, PushFile*>;

boost::asio::awaitable<PushResult> push_file_to_phone(std::shared_ptr<device::DeviceRegistry> registry,
                                                      std::string serial, std::string phone_path, std::uint32_t mode,
                                                      std::string bytes);

boost::asio::awaitable<PushResult> push_local_file_to_phone(std::shared_ptr<device::DeviceRegistry> registry,
                                                            std::string serial, std::filesystem::path local_path,
                                                            std::string phone_path, std::uint32_t mode);

// The body both share. `size` is what the source must deliver, no more and no less.
boost::asio::awaitable<PushResult> sync_send_to_phone(std::shared_ptr<device::DeviceRegistry> registry,
                                                      std::string serial, std::string phone_path, std::uint32_t mode,
                                                      std::uint64_t size, PushSource source);

}  // namespace zx::bridge
