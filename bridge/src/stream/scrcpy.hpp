// Starting scrcpy-server on a phone: the jar, the launch through the adb shell with the
// tier's options and a fresh session id, the connect loop on the server's abstract
// socket, the greeting byte, the control socket and the device metadata.
#pragma once

#include "bridge/src/stream/adb.hpp"
#include "bridge/src/stream/jar.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::stream {

struct TierOptions {
  std::optional<std::uint32_t> i_frame_interval;  // seconds
  std::uint32_t max_size = 0;                     // pixels, longest side
  std::uint32_t max_fps = 0;
  std::uint32_t video_bit_rate = 0;  // bit/s
};

struct ScrcpyError {
  enum class Kind { Adb, Io, Protocol, NoVideo, Timeout };
  Kind kind;
  std::string detail;  // the adb error's text, the I/O error, a context word or a text

  friend bool operator==(const ScrcpyError&, const ScrcpyError&) = default;
};

std::string format_scrcpy_error(const ScrcpyError& error);

struct ScrcpySession {
  boost::asio::ip::tcp::socket video;   // positioned at the first packet header
  boost::asio::ip::tcp::socket output;  // the launch shell: what the server prints
  std::string device_name;
  // One connection read by the drain and written by the encoder; shutting its sending
  // side is how the writer lets go of it.
  std::shared_ptr<boost::asio::ip::tcp::socket> control;
  std::uint32_t scid = 0;
};

// What a start needs from the hub and the encoder.
struct ScrcpyStart {
  boost::asio::ip::tcp::endpoint server;
  const ScrcpyJar* jar = nullptr;
  JarLocks* jar_locks = nullptr;
  std::atomic<std::uint32_t>* scid_counter = nullptr;
  std::string serial;
  TierOptions options;
  // Waits of the connect loop; tests shorten the deadline.
  std::chrono::steady_clock::duration listen_deadline = std::chrono::seconds(15);
};

// Fails with the jar's text or a ScrcpyError's text. Abandoned at any wait when the
// caller cancels it; every connection it opened is then closed.
boost::asio::awaitable<std::expected<ScrcpySession, std::string>> start_scrcpy_session(ScrcpyStart start);

// The last 6 non-empty lines the server printed within `limit`, joined by " | ".
boost::asio::awaitable<std::string> collect_server_output(boost::asio::ip::tcp::socket& output,
                                                          std::chrono::steady_clock::duration limit);

// Pure pieces.
std::string format_tier_options(const TierOptions& options);
std::string launch_service(std::string_view jar_path, std::uint32_t scid, const TierOptions& options);
std::string socket_service(std::uint32_t scid);
// Advances the counter by 0x9E3779B9 (wrapping) and returns its old value without the top bit.
std::uint32_t next_scid(std::atomic<std::uint32_t>& counter);
// Lines of server output: split at line feeds, trimmed, empty ones dropped.
std::vector<std::string> output_lines(std::string_view bytes);
std::string summarize_output(std::string_view bytes);
// The device name: the 64 bytes up to the first NUL, as UTF-8 with invalid sequences replaced.
std::string device_name_of(std::span<const std::uint8_t, 64> bytes);

}  // namespace zx::stream
