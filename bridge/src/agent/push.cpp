#include "bridge/src/agent/push.hpp"

#include "common/blocking.hpp"

#include "common/guard.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "device/adb_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zx::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 65536;
// Reads go to the blocking pool four pieces at a time.
constexpr std::size_t kPiecesPerBlock = 4;
constexpr std::size_t kBlock = kPiece * kPiecesPerBlock;
constexpr std::size_t kRefusalBound = 4096;
constexpr std::uint64_t kBytesPerExtraSecond = 262144;

const std::string kPathRefused = "Đường dẫn trên máy không hợp lệ";
const std::string kPushTooSlow = "Chép tệp lên máy quá lâu — kiểm tra dây cáp / mạng";


// Socket errors as users see system failures; Asio's own conditions (end of stream)
// are not operating-system errors and keep their plain text.
std::string io_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::system_error_text(ec.value());
  return ec.message();
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}


Deadline deadline_after(std::chrono::seconds limit) {
  const auto now = Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now)) return Deadline::max();
  return now + limit;
}

struct OpenedFile {
  PushFile file;
  std::uint64_t size = 0;
};

// Runs on the blocking pool.
std::expected<OpenedFile, std::string> open_local_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Không mở được tệp trên máy tính: " + platform::system_error_text(errno));
  PushFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(platform::system_error_text(errno));
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

// Runs on the blocking pool: one read of at most `size` bytes, 0 at the end of the file.
std::expected<std::size_t, int> read_piece(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    BlockingLane::progress();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// What one fill of a block gave: `size` bytes, then possibly the end of the source (a
// read gave 0 bytes) or a read error (errno), which come after those bytes.
struct Block {
  std::vector<char> bytes;
  std::size_t size = 0;
  bool at_end = false;
  int error = 0;
};

// Runs on the blocking pool for a file: reads until the block is full, the file ends or
// a read fails.
Block fill_from_file(const PushFile& file, std::vector<char> bytes) {
  Block block{.bytes = std::move(bytes)};
  while (block.size < block.bytes.size()) {
    auto n = read_piece(file.fd(), block.bytes.data() + block.size, block.bytes.size() - block.size);
    if (!n) {
      block.error = n.error();
      break;
    }
    if (*n == 0) {
      block.at_end = true;
      break;
    }
    block.size += *n;
  }
  return block;
}

asio::awaitable<Block> ready_block(Block block) { co_return block; }

// A read of the file that ends with ETIMEDOUT once `limit` has passed since its caller
// began to wait, so a share whose server stalls halfway through a file fails the push
// soon rather than at the push's own limit, which grows with the file. A read still
// waiting in its lane then leaves it, with its buffer and its share of the descriptor.
asio::awaitable<Block> read_within(asio::awaitable<Block> reading, std::chrono::nanoseconds limit) {
  auto guarded = run_guarded(std::move(reading), nullptr, Clock::now() + limit);
  auto read = co_await std::move(guarded);
  if (!read) co_return Block{.error = ETIMEDOUT};
  co_return std::move(*read);
}

// Starts filling `bytes` with the next block of the source. A file is read on the
// blocking pool from the moment of the call, so the read runs while the caller writes
// the block before; bytes in memory are copied at once.
asio::awaitable<Block> next_block(PushSource& source, std::vector<char> bytes) {
  if (auto* held = std::get_if<std::string_view>(&source)) {
    Block block{.bytes = std::move(bytes)};
    block.size = std::min(held->size(), block.bytes.size());
    std::copy_n(held->data(), block.size, block.bytes.data());
    held->remove_prefix(block.size);
    block.at_end = held->empty();
    return ready_block(std::move(block));
  }
  // The read owns the buffer and a share of the descriptor while it runs.
  const PushFile& file = *std::get<PushFile*>(source);
  auto fill = [file, bytes = std::move(bytes)]() mutable { return fill_from_file(file, std::move(bytes)); };
  if (!file.lane()) return run_blocking(std::move(fill));
  auto reading = run_blocking(file.lane(), std::move(fill), file.local() ? LaneTrack::local : LaneTrack::remote);
  if (file.read_limit() <= std::chrono::nanoseconds::zero()) return reading;
  return read_within(std::move(reading), file.read_limit());
}

asio::awaitable<std::optional<std::string>> write_all(tcp::socket& socket, std::string_view head,
                                                      std::string_view body = {}) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
  if (ec) co_return "Chép tệp lên máy lỗi: " + io_text(ec);
  co_return std::nullopt;
}

// The block as DATA records of at most 64 KiB each, in one write.
asio::awaitable<std::optional<std::string>> write_data(tcp::socket& socket, const Block& block) {
  std::array<std::array<char, 8>, kPiecesPerBlock> heads;
  std::array<asio::const_buffer, 2 * kPiecesPerBlock> buffers;
  std::size_t used = 0;
  for (std::size_t offset = 0, i = 0; offset < block.size; offset += kPiece, ++i) {
    const std::size_t n = std::min(kPiece, block.size - offset);
    const std::string head = record_head("DATA", static_cast<std::uint32_t>(n));
    std::copy_n(head.data(), heads[i].size(), heads[i].data());
    buffers[used++] = asio::buffer(heads[i]);
    buffers[used++] = asio::buffer(block.bytes.data() + offset, n);
  }
  if (used == 0) co_return std::nullopt;
  auto [ec, n] = co_await asio::async_write(socket, std::span(buffers.data(), used), kTuple);
  if (ec) co_return "Chép tệp lên máy lỗi: " + io_text(ec);
  co_return std::nullopt;
}

// Steps from the stream's opening to the phone's reply. The socket lives in this frame,
// so the stream is closed however the push ends, the guard's time-out included.
asio::awaitable<PushResult> send_over_sync(tcp::endpoint server, std::string serial, std::string phone_path,
                                           std::uint32_t mode, std::uint64_t size, PushSource source,
                                           const CancelToken& token) {
  auto opened = co_await device::open_device_stream(server, std::move(serial), "sync:", token);
  if (!opened)
    co_return std::unexpected("Không mở được kênh chép tệp: " + device::format_adb_media_error(opened.error()));
  tcp::socket socket = std::move(*opened);
  // The adb server, on this machine, would otherwise push our queued bytes out itself.
  (void)platform::limit_unsent(socket.native_handle());

  const std::string header = phone_path + "," + std::to_string(mode);
  if (auto failed = co_await write_all(socket, record_head("SEND", static_cast<std::uint32_t>(header.size())), header))
    co_return std::unexpected(std::move(*failed));

  // Two blocks: the next one is read while this one is written.
  std::uint64_t sent = 0;
  std::vector<char> spare(kBlock);
  auto first = next_block(source, std::vector<char>(kBlock));
  Block block = co_await std::move(first);
  for (;;) {
    std::optional<asio::awaitable<Block>> reading;
    if (!block.at_end && !block.error) reading.emplace(next_block(source, std::move(spare)));
    if (auto failed = co_await write_data(socket, block))
      co_return std::unexpected(std::move(*failed));
    sent += block.size;
    if (block.error) co_return std::unexpected("Đọc tệp lỗi: " + platform::system_error_text(block.error));
    if (!reading) break;
    spare = std::move(block.bytes);
    block = co_await std::move(*reading);
  }
  // The phone never sees the end of a file whose size moved under us.
  if (sent != size)
    co_return std::unexpected("Tệp đổi kích thước trong lúc chép (" + std::to_string(sent) + " ≠ " +
                              std::to_string(size) + ")");
  if (auto failed = co_await write_all(socket, record_head("DONE", done_time())))
    co_return std::unexpected(std::move(*failed));

  std::array<char, 8> reply;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(reply), kTuple); ec)
    co_return std::unexpected("Chép tệp lên máy lỗi: " + io_text(ec));
  if (std::string_view(reply.data(), 4) == "OKAY") co_return PushResult{};

  // Whatever part of the message arrives is what the user gets.
  std::string message(std::min<std::size_t>(get_u32(reply.data() + 4), kRefusalBound), '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(message), kTuple);
  message.resize(got);
  co_return std::unexpected("Máy từ chối ghi tệp: " + std::string(trim_ws(utf8_lossy(message))));
}

}  // namespace

std::string record_head(std::string_view id, std::uint32_t value) {
  std::string head(id);
  put_u32(head, value);
  return head;
}

std::uint32_t done_time() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(seconds);
}

std::uint32_t sync_u32(const char* bytes) { return get_u32(bytes); }

PushFile::PushFile(int fd, std::shared_ptr<BlockingLane> lane, bool local, std::chrono::nanoseconds read_limit)
    : descriptor_(new int(fd), [](const int* owned) {
        if (*owned >= 0) ::close(*owned);
        delete owned;
      }), lane_(std::move(lane)), local_(local), read_limit_(read_limit) {}

std::optional<std::string> memory_push_size_error(std::uint64_t size) {
  if (size <= kMaxMemoryPushBytes) return std::nullopt;
  return "Tệp lớn quá (" + std::to_string(size / 1048576) + " MB) — tối đa " +
         std::to_string(kMaxMemoryPushBytes / 1048576) + " MB";
}

std::chrono::seconds push_time_limit(std::uint64_t size) {
  return std::chrono::seconds(30 + static_cast<std::int64_t>(size / kBytesPerExtraSecond));
}

asio::awaitable<PushResult> push_file_to_phone(std::shared_ptr<device::DeviceRegistry> registry, std::string serial,
                                               std::string phone_path, std::uint32_t mode, std::string bytes) {
  if (auto too_large = memory_push_size_error(bytes.size())) co_return std::unexpected(std::move(*too_large));
  const std::uint64_t size = bytes.size();
  co_return co_await sync_send_to_phone(std::move(registry), std::move(serial), std::move(phone_path), mode, size,
                                        std::string_view(bytes));
}

asio::awaitable<PushResult> push_local_file_to_phone(std::shared_ptr<device::DeviceRegistry> registry,
                                                     std::string serial, std::filesystem::path local_path,
                                                     std::string phone_path, std::uint32_t mode) {
  auto open = [path = std::move(local_path)] { return open_local_file(path); };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await sync_send_to_phone(std::move(registry), std::move(serial), std::move(phone_path), mode,
                                        opened->size, &opened->file);
}

asio::awaitable<PushResult> sync_send_to_phone(std::shared_ptr<device::DeviceRegistry> registry, std::string serial,
                                               std::string phone_path, std::uint32_t mode, std::uint64_t size,
                                               PushSource source) {
  if (!is_allowed_phone_path(phone_path)) co_return std::unexpected(kPathRefused);
  // Only the stream's opening watches it; dropped, never cancelled, at the end.
  const CancelToken token = registry->issue_cancel_token();
  const Deadline deadline = deadline_after(push_time_limit(size));
  auto ended = co_await run_guarded(
      send_over_sync(registry->adb().server, std::move(serial), std::move(phone_path), mode, size, source, token),
      nullptr, deadline);
  if (!ended) co_return std::unexpected(kPushTooSlow);
  co_return std::move(*ended);
}

}  // namespace zx::bridge
