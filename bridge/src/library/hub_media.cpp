#include "bridge/src/library/hub_media.hpp"

#include "bridge/src/agent/push.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/library/access.hpp"
#include "bridge/src/library/lane_wait.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/guard.hpp"
#include "common/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zx::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Answer = std::expected<json::object, std::string>;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string open_failure(int error) { return "Không mở được tệp: " + platform::system_error_text(error); }
std::string read_failure(int error) { return "Không đọc được tệp: " + platform::system_error_text(error); }
std::string push_open_failure(int error) {
  return "Không mở được tệp trên máy tính: " + platform::system_error_text(error);
}

// The bytes asked for of an open file, and its size.
Answer read_file_part(std::expected<MediaFileHandle, std::string> opened, std::uint64_t offset,
                      std::uint64_t length) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size();
  std::string data;
  if (offset < size) {
    const auto want = static_cast<std::size_t>(std::min({length, size - offset, kMediaReadMaxBytes}));
    data.assign(want, '\0');
    std::size_t held = 0;
    while (held < want) {
      // Each read short enough to be watched on a share that answers slowly.
      const std::size_t piece = std::min(want - held, kShareCallBytes);
      const ssize_t n = ::pread(opened->fd(), data.data() + held, piece, static_cast<off_t>(offset + held));
      BlockingLane::progress();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("Không đọc được tệp: " + platform::system_error_text(errno));
      if (n == 0) return std::unexpected(std::string("Không đọc được tệp: early eof"));
      held += static_cast<std::size_t>(n);
    }
  }
  json::object result;
  result.emplace("data", base64(data));
  result.emplace("size", size);
  return result;
}

// Runs `work` on `track` of the share's lane under `deadline`, watching that track: the
// outcome, or why it ended first, as an errno: ETIMEDOUT when the deadline passed or the
// track stopped answering (also before the work was asked), EAGAIN when the track's
// queue was full. Work that never started leaves the lane.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, int>> on_track(const std::shared_ptr<BlockingLane>& lane, LaneTrack track, F work,
                                                Deadline deadline) {
  if (lane->stalled(track)) co_return std::unexpected(ETIMEDOUT);
  auto tried = try_run_blocking(lane, std::move(work), track);
  auto watched = unless_track_stops(lane, track, std::move(tried), [] { return true; });
  auto guarded = run_guarded(std::move(watched), nullptr, deadline);
  auto done = co_await std::move(guarded);
  if (!done || !*done) co_return std::unexpected(ETIMEDOUT);
  if (!**done) co_return std::unexpected(EAGAIN);
  co_return std::move(***done);
}

// Work (an outcome, or nothing to go on to the remote track) on the share's local track:
// the outcome, or nothing when the remote track must decide.
template <typename F, typename R = typename std::invoke_result_t<F&>::value_type>
asio::awaitable<std::optional<R>> on_local_track(const std::shared_ptr<BlockingLane>& lane, F work,
                                                 Deadline deadline, std::string (*failure)(int)) {
  auto tracked = on_track(lane, LaneTrack::local, std::move(work), deadline);
  auto done = co_await std::move(tracked);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

// Work (an outcome) on the share's remote track: a stalled server ends the wait with an
// error. The failure text says which step was reached (`opened` is set by the work).
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> on_remote_track(const std::shared_ptr<BlockingLane>& lane, F work, Deadline deadline,
                                   const std::shared_ptr<std::atomic<bool>>& opened, std::string (*open_text)(int),
                                   std::string (*after_open_text)(int)) {
  auto tracked = on_track(lane, LaneTrack::remote, std::move(work), deadline);
  auto done = co_await std::move(tracked);
  if (!done) {
    const int error = done.error();
    co_return std::unexpected(error == ETIMEDOUT && opened->load() ? after_open_text(error) : open_text(error));
  }
  co_return std::move(*done);
}

}  // namespace

// On the share's lane, so a share whose server stalls holds neither the media pool nor
// the pool that saves the program's files, and under a limit, so a request on a share
// whose server never answers is still answered: at once when the track it waits on has
// stopped answering, before it waited or while it waits. No lane: no folder has the
// key, the first check of the file's resolution.
asio::awaitable<Answer> media_read(std::shared_ptr<BridgeService> service, std::string key, std::string rel,
                                   std::uint64_t offset, std::uint64_t length, std::chrono::nanoseconds limit) {
  auto route = share_route(*service->media_library, key);
  if (!route.lane) co_return std::unexpected(std::string(kFolderRemovedText));
  auto normal = media_rel(rel);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // A share that has stopped answering would only run out the limit.
  if (route.way == ShareWay::not_answering) co_return std::unexpected(open_failure(ETIMEDOUT));
  const Deadline deadline = Clock::now() + limit;
  if (route.way == ShareWay::local) {
    auto read_local = [route, rel = *normal, offset, length]() -> std::optional<Answer> {
      auto opened = open_share_file(route, rel, OpenStep::local);
      if (!opened) return std::nullopt;
      return read_file_part(std::move(*opened), offset, length);
    };
    auto local = on_local_track(route.lane, std::move(read_local), deadline, open_failure);
    if (auto answer = co_await std::move(local)) co_return std::move(*answer);
  }
  auto opened = std::make_shared<std::atomic<bool>>(false);
  auto read = [route, rel = std::move(*normal), offset, length, opened] {
    auto file = *open_share_file(route, rel, OpenStep::remote);
    opened->store(true);
    return read_file_part(std::move(file), offset, length);
  };
  auto remote = on_remote_track(route.lane, std::move(read), deadline, opened, open_failure, read_failure);
  co_return co_await std::move(remote);
}

asio::awaitable<Answer> media_push(std::shared_ptr<BridgeService> service, std::string key, std::string rel,
                                   std::string serial, std::string phone_path, std::chrono::nanoseconds limit) {
  // The file is checked before the phone, as the refusals are ordered; it is opened
  // once and pushed from that descriptor, so what was checked is what is sent.
  const auto route = share_route(*service->media_library, key);
  if (!route.lane) co_return std::unexpected(std::string(kFolderRemovedText));
  auto normal = media_rel(rel);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // A share that has stopped answering would only run out the limit.
  if (route.way == ShareWay::not_answering) co_return std::unexpected(push_open_failure(ETIMEDOUT));
  const auto lane = route.lane;
  const Deadline deadline = Clock::now() + limit;
  std::optional<std::expected<MediaFileHandle, std::string>> opened;
  if (route.way == ShareWay::local) {
    auto open_local = [route, rel = *normal] { return open_share_file(route, rel, OpenStep::local); };
    auto local = on_local_track(lane, std::move(open_local), deadline, push_open_failure);
    opened = co_await std::move(local);
  }
  if (!opened) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto open = [route, rel = std::move(*normal)] { return *open_share_file(route, rel, OpenStep::remote); };
    auto remote = on_remote_track(lane, std::move(open), deadline, reached, push_open_failure, push_open_failure);
    opened = co_await std::move(remote);
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto transport = find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  const std::uint64_t size = (*opened)->size();
  const bool local = (*opened)->local();
  // Each read of the file has the open's limit: a 256 KiB block from a share that
  // answers takes far less, and a sleeping disk wakes well within it.
  PushFile file((*opened)->release(), lane, local, limit);
  auto pushed = co_await sync_send_to_phone(service->registry, std::move(*transport), std::move(phone_path),
                                            kPushModeUserFile, size, &file);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  json::object result;
  result.emplace("size", size);
  co_return result;
}

}  // namespace zx::bridge
