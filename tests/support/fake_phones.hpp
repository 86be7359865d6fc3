// Client of the fake phone daemon's control channel (tests/fixtures/fake_phone.py),
// for GoogleTest tests that run under tests/fixtures/harness.py.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx::test {

struct PhoneSpec {
  std::string model = "Pixel_7";
  std::string serialno;      // empty: the daemon picks one
  std::string mode = "device";  // "device", "unauthorized" or "silent"
  boost::json::object extra;    // any other `add` setting: props, wm, ip, delays, ...
  bool attach = true;           // adb connect it and wait until it is listed
};

struct Phone {
  std::string serial;  // "127.0.0.X:PORT", the adb serial
  std::string host;
  int port = 0;
};

struct LogEvent {
  double t = 0;  // CLOCK_MONOTONIC seconds, comparable with std::chrono::steady_clock
  std::string phone;
  std::string event;  // "open" or "close"
  std::string service;
};

// What a phone's scrcpy side saw (tests/fixtures/fake_scrcpy.py, op "scrcpy").
struct ScrcpyMove {
  std::string from, to;
  bool ok = false;
};

struct ScrcpyLaunch {
  std::string command;  // the shell command as received
  std::string jar, version, scid;
  std::map<std::string, std::string> options;  // scid, tunnel_forward, max_size, ...
};

struct ScrcpyServer {
  std::string scid;
  std::string state;  // "starting", "listening", "connected", "ended"
  std::int64_t frames = 0;
  std::int64_t resets = 0;
  std::string control;                // every byte received on the control socket
  std::vector<std::string> messages;  // the same, one control message each
  std::vector<bool> display_power;    // display power messages, in order
};

struct ScrcpyReport {
  std::int64_t jar_pushes = 0;
  std::vector<std::string> pushes;  // sync push targets, jar or not
  std::vector<ScrcpyMove> moves;
  std::vector<ScrcpyLaunch> launches;
  std::vector<ScrcpyServer> servers;  // in launch order
  std::optional<bool> display_power;  // none until a display power message came
};

// A sample stream the fake phones send (op "scrcpy_sample").
struct ScrcpySample {
  std::string path;  // Annex B file: the configuration packet, then every frame's payload
  int width = 0;
  int height = 0;
  int frames = 0;
  std::vector<int> key_frames;  // indexes of the key frames
};

class FakePhones {
 public:
  // ZX_PHONES ("127.0.0.1:PORT"); throws std::runtime_error when absent.
  static FakePhones from_env();
  // True when running under the harness.
  static bool available();

  FakePhones(std::string host, int port);
  FakePhones(FakePhones&&) noexcept;
  FakePhones& operator=(FakePhones&&) noexcept;
  ~FakePhones();

  // These throw std::runtime_error with the daemon's text on {"ok":false}.
  Phone add(const PhoneSpec& spec);
  void remove(const std::string& serial, bool vanish = false);
  void set(const std::string& serial, boost::json::object settings);
  std::vector<LogEvent> log(const std::string& serial = {});
  void clear_log();
  boost::json::array files(const std::string& serial);
  // How many connections to the phone began the adb handshake (the adb server's
  // connects; a bare TCP probe is not one), since the phone was added.
  std::int64_t adb_connects(const std::string& serial);

  // The phone's scrcpy settings (stream, fps, pts, listen_delay, fault, ...; see
  // fake_scrcpy.py); unnamed settings keep their values.
  void set_scrcpy(const std::string& serial, boost::json::object settings);
  // `clear` forgets pushes, moves, launches and ended servers after reading them.
  ScrcpyReport scrcpy(const std::string& serial, bool clear = false);
  // Ends the phone's running servers (or the one with `scid`) as if their process
  // died; returns how many.
  int scrcpy_stop(const std::string& serial, const std::string& scid = {});
  // The sample named by a phone's `stream` setting ("baseline", "main", "high",
  // "scaling", "live"), made first when no phone streamed it yet.
  ScrcpySample scrcpy_sample(const std::string& stream);

  // Sends one op as is and returns the reply, {"ok":false,...} included;
  // throws only when the daemon cannot be reached.
  boost::json::value request(boost::json::object op);

 private:
  boost::json::object call(boost::json::object op);
  void connect();
  void disconnect();
  boost::json::value exchange(const std::string& line);

  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::string pending_;  // bytes read past the last reply
  std::unique_ptr<std::mutex> channel_mutex_ = std::make_unique<std::mutex>();
};

// ZX_ADB_SERVER ("127.0.0.1:5037") and ZX_ADB_BIN; throw std::runtime_error when absent.
std::string adb_server_from_env();
// ZX_ADB_SERVER as an endpoint.
boost::asio::ip::tcp::endpoint adb_endpoint_from_env();

// A fake APK that a fake phone's `pm install` accepts: a ZIP archive (stored, not
// compressed) holding zx-agent.json with the package and version code, and `padding`
// bytes of another member to make it larger.
std::string fake_apk(std::string_view package, std::uint64_t version_code, std::size_t padding = 0);

// The bytes a fake phone prints for "zx-pattern N" (not valid UTF-8).
std::string fake_pattern(std::size_t n);
std::string adb_bin_from_env();

}  // namespace zx::test
