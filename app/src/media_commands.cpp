/*
 * Serves the page's media folder commands against a bridge service that may have no media library.
 * Adding opens the shell's folder dialog through await_dialog, and removing runs on the blocking
 * pool. Both answer with the same folder list that bridge_media_list builds.
 */
#include "app/src/media_commands.hpp"

#include "app/src/dialog.hpp"
#include "bridge/src/library/library.hpp"
#include "common/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Result = std::expected<json::value, std::string>;

}  // namespace

json::value bridge_media_list(const bridge::BridgeService& service) {
  // With no library the answer is an empty folder list that still carries the media server
  // address.
  if (!service.media_library) return bridge::media_folder_list_json({}, service.media_url);
  return bridge::media_folder_list_json(bridge::list_media_folders(*service.media_library), service.media_url);
}

asio::awaitable<Result> bridge_media_add(shell::Shell& shell, std::shared_ptr<bridge::BridgeService> service) {
  auto answered = co_await await_dialog([&shell](shell::DialogCallback done) {
    shell.folder_dialog(shell::FolderDialogOptions{.title = std::string(kMediaDialogTitle)}, std::move(done));
  });
  // No answer at all means the dialog closed without a reply, which is an error. An answer without
  // a path means the user cancelled, which is not.
  if (!answered) co_return std::unexpected(std::string("Hộp chọn thư mục bị đóng"));
  if (answered->error) co_return std::unexpected("Thư mục không hợp lệ: " + *answered->error);
  if (!answered->path) co_return json::value(nullptr);
  if (!service->media_library) co_return std::unexpected(std::string("Không có thư viện ảnh"));
  // Looks at the folders on their lanes and saves on the blocking pool.
  std::filesystem::path folder(std::move(*answered->path));
  auto added = co_await bridge::add_media_folder_and_list(service, std::move(folder));
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return bridge_media_list(*service);
}

asio::awaitable<Result> bridge_media_remove(std::shared_ptr<bridge::BridgeService> service, std::string key) {
  if (!service->media_library) co_return std::unexpected(std::string("Không có thư mục này"));
  // The lambda holds its own shared_ptr, so the service outlives the blocking call even if the
  // caller lets go of it.
  auto remove = [service, key = std::move(key)] { return bridge::remove_media_folder_and_list(*service, key); };
  auto removed = co_await run_blocking(std::move(remove));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return bridge_media_list(*service);
}

}  // namespace zx::app
