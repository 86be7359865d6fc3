#include "common/files.hpp"

#include "common/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zx {

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const ReplaceOptions& options) {
  const std::filesystem::path temp = target.string() + options.temp_suffix;
  // unlink removes a planted link itself, never what it points at.
  if (options.remove_stale_temp && ::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(platform::error_text(errno));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(platform::error_text(errno));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(platform::error_text(error));
  };
  // The mode given at creation is filtered by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(platform::error_text(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(platform::error_text(error));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::error_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::error_text(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zx
