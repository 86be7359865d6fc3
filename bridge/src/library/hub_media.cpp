#include "bridge/src/library/hub_media.hpp"

#include "bridge/src/agent/push.hpp"
#include "bridge/src/device_list.hpp"
#include "bridge/src/library/access.hpp"
#include "bridge/src/service.hpp"
#include "common/blocking.hpp"
#include "common/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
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

// Runs on the blocking pool: open, size, and the bytes asked for.
Answer read_file_part(const MediaLibrary& library, const std::string& key, const std::string& rel,
                      std::uint64_t offset, std::uint64_t length) {
  auto opened = open_media_file(library, key, rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size();
  std::string data;
  if (offset < size) {
    const auto want = static_cast<std::size_t>(std::min({length, size - offset, kMediaReadMaxBytes}));
    data.assign(want, '\0');
    std::size_t held = 0;
    while (held < want) {
      const ssize_t n = ::pread(opened->fd(), data.data() + held, want - held, static_cast<off_t>(offset + held));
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

}  // namespace

asio::awaitable<Answer> media_read(std::shared_ptr<BridgeService> service, std::string key, std::string rel,
                                   std::uint64_t offset, std::uint64_t length) {
  // On the share's lane, so a share whose server stalls holds neither the media pool nor
  // the pool that saves the program's files. No lane: no folder has the key, the first
  // check of the file's resolution.
  const auto lane = share_lane(*service->media_library, key);
  if (!lane) co_return std::unexpected(std::string(kFolderRemovedText));
  auto read = [library = service->media_library, key = std::move(key), rel = std::move(rel), offset, length] {
    return read_file_part(*library, key, rel, offset, length);
  };
  co_return co_await run_blocking(lane, std::move(read));
}

asio::awaitable<Answer> media_push(std::shared_ptr<BridgeService> service, std::string key, std::string rel,
                                   std::string serial, std::string phone_path) {
  // The file is checked before the phone, as the refusals are ordered; it is opened
  // once and pushed from that descriptor, so what was checked is what is sent.
  const auto lane = share_lane(*service->media_library, key);
  if (!lane) co_return std::unexpected(std::string(kFolderRemovedText));
  auto open = [library = service->media_library, key = std::move(key), rel = std::move(rel)] {
    return open_media_file(*library, key, rel);
  };
  auto opened = co_await run_blocking(lane, std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto transport = find_online_device_transport(*service, serial);
  if (!transport) co_return std::unexpected(std::string(kDeviceGone));
  const std::uint64_t size = opened->size();
  PushFile file(opened->release(), lane);
  auto pushed = co_await sync_send_to_phone(service->registry, std::move(*transport), std::move(phone_path),
                                            kPushModeUserFile, size, &file);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  json::object result;
  result.emplace("size", size);
  co_return result;
}

}  // namespace zx::bridge
