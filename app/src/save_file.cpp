#include "app/src/save_file.hpp"

#include "app/src/dialog.hpp"
#include "common/blocking.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>

#include <sys/stat.h>

#include <cctype>
#include <memory>

namespace zx::app {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Outcome = shell::DialogOutcome;
using WriteResult = std::expected<void, std::string>;

}  // namespace

WriteResult write_saved_file(const fs::path& target, std::string_view contents) {
  fs::path destination = target;
  std::error_code ec;
  // A link chosen in the dialog stands for its file: replace the file, keep the link.
  if (fs::is_symlink(target, ec)) {
    if (auto resolved = fs::canonical(target, ec); !ec) destination = resolved;
  }
  // A replaced file keeps its permissions: a private file stays private.
  unsigned mode = 0644;
  struct stat existing {};
  if (::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;
  // A unique temporary, so no file of the user's that happens to share its name is lost.
  ReplaceOptions options{
      .temp_suffix = ".zx-" + random_hex(4) + ".part", .mode = mode, .remove_stale_temp = false};
  if (auto written = replace_file(destination, contents, options); !written)
    return std::unexpected("Không ghi được tệp: " + written.error());
  return {};
}

asio::awaitable<std::expected<json::value, std::string>> desktop_save_file(shell::Shell& shell, std::string name,
                                                                          std::string contents) {
  if (contents.size() > kSaveMaxBytes) co_return std::unexpected(std::string("Tệp quá lớn"));

  auto options = save_dialog_options(name);
  auto answered = co_await await_dialog(
      [&shell, &options](shell::DialogCallback done) { shell.save_dialog(std::move(options), std::move(done)); });
  if (!answered) co_return std::unexpected(std::string("Hộp lưu tệp bị đóng"));
  Outcome& outcome = *answered;
  if (outcome.error) co_return std::unexpected("Đường dẫn không hợp lệ: " + *outcome.error);
  if (!outcome.path) co_return json::value(nullptr);

  fs::path target = *outcome.path;
  // Up to 64 MiB and an fsync: not for the run time's threads.
  auto write = [target, contents = std::move(contents)] { return write_saved_file(target, contents); };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return json::value(json::string(utf8_lossy(target.string())));
}

}  // namespace zx::app
