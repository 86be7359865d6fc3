// The scrcpy-server jar as phones receive it, and the per-phone locks that keep the two
// encoders of one phone from pushing it at the same time.
#pragma once

#include "bridge/src/stream/adb.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zx::stream {

inline constexpr std::string_view kScrcpyVersion = "5.0.1";

struct ScrcpyJar {
  std::string path;  // on the phone; names the version and the start of the jar's SHA-256
  Bytes bytes;
};

ScrcpyJar make_scrcpy_jar(Bytes bytes);

class JarLocks {
 public:
  // The serial's lock, created on first use.
  Semaphore lock_for(const std::string& serial);
  // Drops the locks of serials for which `keep` says no, unless a push holds or awaits one.
  void prune(const std::function<bool(const std::string&)>& keep);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex jar_lock_;
  std::map<std::string, Semaphore> locks_;
};

// Makes sure the phone holds the jar at its path: a STAT, and a push only when the
// phone has no regular file of the jar's size there. Fails with
// "Không chép được scrcpy-server: {}".
boost::asio::awaitable<std::expected<void, std::string>> ensure_scrcpy_jar(JarLocks& locks,
                                                                           boost::asio::ip::tcp::endpoint server,
                                                                           const ScrcpyJar& jar, std::string serial);

}  // namespace zx::stream
