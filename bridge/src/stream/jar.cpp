/*
 * Builds the jar's path on the phone and makes sure each phone holds that file, with one lock per
 * serial held across the check and the copy. ensure_scrcpy_jar takes the serial's lock from
 * JarLocks, then STATs the path and pushes only on a mismatch; prune lets the caller drop the
 * locks of serials it no longer needs.
 */
#include "bridge/src/stream/jar.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace asio = boost::asio;

namespace zx::stream {

ScrcpyJar make_scrcpy_jar(Bytes bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(bytes->data(), bytes->size(), digest.data(), &size, EVP_sha256(), nullptr);
  // Only the first 4 of the 32 digest bytes are used: 8 hex digits plus the terminator fill hex[9]
  // exactly.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  // ensure_scrcpy_jar compares only file type and size, so a jar with other contents of the same
  // size must land on a different path; the hash prefix gives it one.
  return ScrcpyJar{"/data/local/tmp/zorvadex-scrcpy-" + std::string(kScrcpyVersion) + "-" + hex + ".jar",
                   std::move(bytes)};
}

Semaphore JarLocks::lock_for(const std::string& serial) {
  std::lock_guard lock(jar_lock_);
  // try_emplace leaves an existing entry alone, so every later call for a serial gets the entry
  // made first; a new entry starts at count 1, one holder at a time.
  return locks_.try_emplace(serial, 1).first->second;
}

void JarLocks::prune(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard lock(jar_lock_);
  std::erase_if(locks_, [&](const auto& entry) {
    // available() of 1 with no waiter means no push holds or awaits this lock, so erasing it
    // cannot leave one push on the old entry and another on a new one.
    return !keep(entry.first) && entry.second.available() == 1 && entry.second.waiting() == 0;
  });
}

std::size_t JarLocks::size() const {
  std::lock_guard lock(jar_lock_);
  return locks_.size();
}

asio::awaitable<std::expected<void, std::string>> ensure_scrcpy_jar(JarLocks& locks, asio::ip::tcp::endpoint server,
                                                                    const ScrcpyJar& jar, std::string serial) {
  const Semaphore serial_lock = locks.lock_for(serial);
  // No limit of its own: the holder's STAT and push have theirs.
  auto held = co_await serial_lock.async_acquire(asio::use_awaitable);
  // The STAT runs under the lock, so a second encoder of the same phone that waited here sees the
  // file the first one pushed and skips its own push.
  auto stat = co_await stat_device_file(server, serial, jar.path);
  StreamAdbResult<void> outcome;
  if (!stat) {
    outcome = std::unexpected(stat.error());
  } else if (!stat->regular || stat->size != static_cast<std::uint32_t>(jar.bytes->size())) {
    outcome = co_await push_device_file(server, serial, jar.path, jar.bytes);
  }
  if (!outcome) co_return std::unexpected("Không chép được scrcpy-server: " + format_stream_adb_error(outcome.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace zx::stream
