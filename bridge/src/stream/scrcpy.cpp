/*
 * Starts scrcpy-server on a phone through adb and hands back its connections. start_scrcpy_session
 * keeps a fixed order: it makes sure the jar is on the phone, launches the server through an adb
 * shell service with a fresh scid, and retries the server's abstract socket until it accepts or
 * the listen deadline passes. It then reads the one greeting byte, opens the control connection on
 * the same socket name, and reads 68 bytes of metadata. The shell connection is also the server's
 * output: peeked while waiting, it tells whether the server exited, and collect_server_output
 * turns it into failure texts.
 */
#include "bridge/src/stream/scrcpy.hpp"

#include "common/guard.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <utility>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace zx::stream {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kRetryWait = 120ms;
constexpr auto kOutputBeforeListening = 300ms;
constexpr auto kGreetingLimit = 15s;
constexpr auto kMetadataLimit = 15s;
constexpr auto kOutputAfterFailure = 500ms;
constexpr std::size_t kOutputBound = 16384;
constexpr std::size_t kOutputLinesKept = 6;
constexpr std::uint32_t kCodecH264 = 0x68323634;  // "h264"

using Failure = std::unexpected<std::string>;

Failure fail(ScrcpyError::Kind kind, std::string detail) {
  return Failure(format_scrcpy_error(ScrcpyError{kind, std::move(detail)}));
}

std::string io_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("early eof") : ec.message();
}

// Eight lowercase, zero-padded hex digits: 42 gives 0000002a; the launch and socket names both use
// it, so they name the same socket.
std::string hex8(std::uint32_t v) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", v);
  return out;
}

// Only the error code is returned, so run_with_timeout has a single value to pass on.
asio::awaitable<boost::system::error_code> read_all(tcp::socket& socket, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await asio::async_read(socket, buffer, kTuple);
  co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(tcp::socket& socket,
                                                                             asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);
  co_return std::pair{ec, n};
}

// One byte looked at without taking it: tells whether the server printed or ended.
asio::awaitable<boost::system::error_code> peek(tcp::socket& socket) {
  std::array<char, 1> byte;
  // message_peek leaves the byte in the socket, so collect_server_output still reads it
  // afterwards.
  auto [ec, n] = co_await socket.async_receive(asio::buffer(byte), tcp::socket::message_peek, kTuple);
  co_return ec;
}

asio::awaitable<void> sleep_until(Deadline when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(kTuple);
}

}  // namespace

std::string format_scrcpy_error(const ScrcpyError& error) {
  switch (error.kind) {
    case ScrcpyError::Kind::Adb: return error.detail;
    case ScrcpyError::Kind::Io: return "scrcpy: " + error.detail;
    case ScrcpyError::Kind::Protocol: return "scrcpy trả lời sai giao thức (" + error.detail + ")";
    case ScrcpyError::Kind::NoVideo: return "scrcpy không mở được hình: " + error.detail;
    case ScrcpyError::Kind::Timeout: return "scrcpy quá thời gian (" + error.detail + ")";
  }
  return {};
}

std::string format_tier_options(const TierOptions& options) {
  std::string out = "max_size=" + std::to_string(options.max_size) + " max_fps=" + std::to_string(options.max_fps) +
                    " video_bit_rate=" + std::to_string(options.video_bit_rate);
  // Appended only when set: {2, 1080, 60, 8000000} gives max_size=1080 max_fps=60
  // video_bit_rate=8000000 video_codec_options=i-frame-interval=2.
  if (options.i_frame_interval)
    out += " video_codec_options=i-frame-interval=" + std::to_string(*options.i_frame_interval);
  return out;
}

std::string launch_service(std::string_view jar_path, std::uint32_t scid, const TierOptions& options) {
  return "shell:CLASSPATH=" + std::string(jar_path) + " app_process / com.genymobile.scrcpy.Server " +
         std::string(kScrcpyVersion) + " scid=" + hex8(scid) + " tunnel_forward=true audio=false cleanup=false " +
         format_tier_options(options);
}

std::string socket_service(std::uint32_t scid) { return "localabstract:scrcpy_" + hex8(scid); }

std::uint32_t next_scid(std::atomic<std::uint32_t>& counter) {
  // fetch_add returns the value before the step: from 0 the first call gives 0 and leaves
  // 0x9E3779B9, and the second gives 0x1E3779B9 once the top bit is masked.
  return counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed) & 0x7FFFFFFFu;
}

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    const auto trimmed = trim_ws(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

std::string summarize_output(std::string_view bytes) {
  const auto lines = output_lines(bytes);
  std::string out;
  const std::size_t first = lines.size() > kOutputLinesKept ? lines.size() - kOutputLinesKept : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

std::string device_name_of(std::span<const std::uint8_t, 64> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  return utf8_lossy(raw);
}

asio::awaitable<std::string> collect_server_output(tcp::socket& output, Clock::duration limit) {
  const Deadline deadline = Clock::now() + limit;
  std::string bytes;
  std::array<char, 4096> piece;
  for (;;) {
    // An empty result means the deadline passed; what was read so far is still summarised.
    auto read = co_await run_guarded(read_some(output, asio::buffer(piece)), nullptr, deadline);
    if (!read) break;
    const auto [ec, n] = *read;
    if (n > 0) {
      // Checked before appending, so the text may pass kOutputBound by one piece of up to 4096
      // bytes before further data stops the loop.
      if (bytes.size() > kOutputBound) break;
      bytes.append(piece.data(), n);
    }
    if (ec) break;
  }
  co_return summarize_output(bytes);
}

asio::awaitable<std::expected<ScrcpySession, std::string>> start_scrcpy_session(ScrcpyStart start) {
  auto jar = co_await ensure_scrcpy_jar(*start.jar_locks, start.server, *start.jar, start.serial);
  if (!jar) co_return Failure(std::move(jar.error()));

  // Taken before the launch so the launch command and the socket name carry the same scid.
  const std::uint32_t scid = next_scid(*start.scid_counter);
  const std::string launch = launch_service(start.jar->path, scid, start.options);
  auto output = co_await open_adb_service(start.server, start.serial, launch);
  if (!output) co_return fail(ScrcpyError::Kind::Adb, format_stream_adb_error(output.error()));

  // The server listens a moment after it starts: until then the adb server refuses the
  // socket, and whatever the server prints tells whether it will ever listen.
  const std::string socket_name = socket_service(scid);
  // The deadline counts from after the launch and covers every retry of the loop.
  const Deadline listen_deadline = Clock::now() + start.listen_deadline;
  std::optional<tcp::socket> video;
  while (!video) {
    auto opened = co_await open_adb_service(start.server, start.serial, socket_name);
    if (opened) {
      video.emplace(std::move(*opened));
      break;
    }
    // Only a refused socket is retried, and only before the deadline; any other adb error fails at
    // once.
    if (opened.error().kind != StreamAdbError::Kind::Rejected || Clock::now() >= listen_deadline)
      co_return fail(ScrcpyError::Kind::Adb, format_stream_adb_error(opened.error()));
    const Deadline wait_end = Clock::now() + kRetryWait;
    // The wait between retries doubles as a watch on the shell: a peek that returns early means
    // output or an exit.
    auto peeked = co_await run_guarded(peek(*output), nullptr, wait_end);
    if (!peeked) continue;  // the wait passed quietly
    if (*peeked == asio::error::eof) co_return fail(ScrcpyError::Kind::NoVideo, "server thoát ngay khi chạy");
    if (*peeked) {
      // A failed peek would fail again at once: keep the wait instead of spinning.
      co_await sleep_until(wait_end);
      continue;
    }
    // Output naming ERROR or an Exception means the server will not listen; other output is
    // consumed and the loop tries the socket again.
    auto printed = co_await collect_server_output(*output, kOutputBeforeListening);
    if (printed.find("ERROR") != std::string::npos || printed.find("Exception") != std::string::npos)
      co_return fail(ScrcpyError::Kind::NoVideo, std::move(printed));
  }

  std::array<std::uint8_t, 1> greeting{};
  auto greeted = co_await run_with_timeout(read_all(*video, asio::buffer(greeting)), kGreetingLimit);
  if (!greeted) co_return fail(ScrcpyError::Kind::Timeout, "byte đầu");
  if (*greeted) co_return fail(ScrcpyError::Kind::Io, io_text(*greeted));
  // The greeting must be one zero byte within 15 seconds: a timeout, a read error and any other
  // value each fail with a different kind.
  if (greeting[0] != 0) co_return fail(ScrcpyError::Kind::Protocol, "byte đầu");

  // The second connection to the same socket name becomes the control connection, opened only
  // after the greeting.
  auto control = co_await open_adb_service(start.server, start.serial, socket_name);
  if (!control) co_return fail(ScrcpyError::Kind::Adb, format_stream_adb_error(control.error()));

  std::array<std::uint8_t, 68> metadata{};
  // The metadata is 64 bytes of device name and a big-endian codec id in the last 4.
  auto described = co_await run_with_timeout(read_all(*video, asio::buffer(metadata)), kMetadataLimit);
  if (!described) co_return fail(ScrcpyError::Kind::Timeout, "thông tin máy");
  if (*described) {
    // When the server printed anything, that text explains the failed read instead of the socket
    // error.
    auto printed = co_await collect_server_output(*output, kOutputAfterFailure);
    if (printed.empty()) co_return fail(ScrcpyError::Kind::Io, io_text(*described));
    co_return fail(ScrcpyError::Kind::NoVideo, std::move(printed));
  }
  const std::uint32_t codec = std::uint32_t{metadata[64]} << 24 | std::uint32_t{metadata[65]} << 16 |
                              std::uint32_t{metadata[66]} << 8 | metadata[67];
  if (codec == 0 || codec == 1) {
    // The server says it sends no video; what it printed says why.
    auto printed = co_await collect_server_output(*output, kOutputAfterFailure);
    co_return fail(ScrcpyError::Kind::NoVideo, printed.empty() ? std::string("máy tắt luồng hình") : std::move(printed));
  }
  // Any codec other than H.264 is a protocol failure.
  if (codec != kCodecH264) co_return fail(ScrcpyError::Kind::Protocol, "codec");

  // The video socket now stands at the first packet header.
  co_return ScrcpySession{
      .video = std::move(*video),
      .output = std::move(*output),
      .device_name = device_name_of(std::span<const std::uint8_t, 64>(metadata.data(), 64)),
      .control = std::make_shared<tcp::socket>(std::move(*control)),
      .scid = scid,
  };
}

}  // namespace zx::stream
