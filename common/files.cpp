/*
 * Writes files by replacing them through a fresh temporary beside the target and reads files
 * whole. Both readers open the path their own way and then share read_to_end, which closes the
 * descriptor on every path it takes. os_error turns an errno value into the text form each caller
 * asked for.
 */
#include "common/files.hpp"

#include "common/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zx {

namespace {

// Picks one of the two platform texts by the form the caller asked for.
std::string os_error(OsErrorText form, int error) {
  return form == OsErrorText::numbered ? platform::system_error_text(error) : platform::error_text(error);
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const ReplaceOptions& options) {
  // The temporary sits in the target's directory, e.g. "cfg.json" plus ".tmp" gives
  // "cfg.json.tmp", so the final rename stays within one filesystem.
  const std::filesystem::path temp = target.string() + options.temp_suffix;
  // unlink removes a planted link itself, never what it points at.
  if (options.remove_stale_temp && ::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(options.write_error_prefix + os_error(options.error_text, errno));
  // O_EXCL fails when the name already exists, which is why a stale temporary has to be removed
  // first.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(options.write_error_prefix + os_error(options.error_text, errno));
  // Used only once the descriptor is open: closes it and removes the half-written temporary before
  // reporting.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(options.write_error_prefix + os_error(options.error_text, error));
  };
  // The mode given at creation is filtered by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) return fail(errno);
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped: 100 bytes
  // with 60 written first sends the last 40 from offset 60.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the rename makes the target name point at them.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor is not closed again after a failed close; only the temporary is removed.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(options.write_error_prefix + os_error(options.error_text, error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    // Unlike the creating and writing steps, this text carries no prefix.
    return std::unexpected(os_error(options.error_text, error));
  }
  return {};
}

namespace {

// Reads `fd` to its end, or fails once more than `max_bytes` came; closes it either way.
std::expected<std::string, std::string> read_to_end(int fd, std::size_t max_bytes,
                                                    OsErrorText form = OsErrorText::plain) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(form, error));
    }
    if (n == 0) break;
    // Compares against the room left, not out.size() + n, so nothing overflows when max_bytes is
    // the largest size: with 10 allowed and 8 read, a 3-byte read is refused.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return std::unexpected(os_error(form, EFBIG));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, OsErrorText error_text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(error_text, errno));
  // The only bound here is what a std::string can hold.
  return read_to_end(fd, std::string().max_size(), error_text);
}

std::expected<std::string, std::string> read_small_regular_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes) {
  // O_NOCTTY keeps a terminal planted at the path from becoming the process's controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // A failed fstat leaves `info` zeroed, so it is reported, like any other non-regular file, as
    // EINVAL.
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(platform::error_text(error));
  }
  // Checked before reading; read_to_end checks again in case the file grows meanwhile.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(platform::error_text(EFBIG));
  }
  return read_to_end(fd, max_bytes);
}

}  // namespace zx
