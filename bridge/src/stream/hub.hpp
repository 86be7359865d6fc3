// The stream hub: at most one encoder per phone and tier, created when a viewer first
// asks for it, counted while viewers hold it, and stopped by the idle sweep once nobody
// has used it for a while. Also holds the small per-phone tables of streaming: jar push
// locks, display-off flags and the session id counter.
#pragma once

#include "bridge/src/stream/cache.hpp"
#include "bridge/src/stream/jar.hpp"
#include "bridge/src/stream/scrcpy.hpp"
#include "common/broadcast.hpp"
#include "common/cancel.hpp"
#include "common/notify.hpp"
#include "common/semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::stream {

using StreamClockBase = std::chrono::steady_clock;

enum class Tier { thumb, live };
std::string_view tier_text(Tier tier);

inline constexpr TierOptions kThumbOptions{2, 480, 15, 600000};
inline constexpr TierOptions kLiveOptions{std::nullopt, 1280, 60, 6000000};

// The encoder task's waits between attempts. The bridge sleeps for real; tests record
// the waits asked for and shorten them.
class StreamSleeper {
 public:
  virtual ~StreamSleeper() = default;
  virtual boost::asio::awaitable<void> sleep(StreamClockBase::duration duration);
};

// Periods that tests shorten; the bridge keeps the defaults.
struct StreamTimings {
  StreamClockBase::duration sweep_period = std::chrono::milliseconds(500);
  StreamClockBase::duration key_window = std::chrono::seconds(2);
  StreamClockBase::duration listen_deadline = std::chrono::seconds(15);
  StreamClockBase::duration display_on_wait = std::chrono::milliseconds(100);
  // By failures since the last session that delivered a key frame: 0, 1, 2, 3, 4, 5+.
  std::array<StreamClockBase::duration, 6> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4), std::chrono::seconds(8),
                                                        std::chrono::seconds(15), std::chrono::seconds(30)};
};

struct StreamConfig {
  ScrcpyJar jar;
  StreamClockBase::duration idle_time = std::chrono::seconds(4);
  StreamClockBase::duration paused_idle_time = std::chrono::seconds(30);
  boost::asio::ip::tcp::endpoint adb_server{boost::asio::ip::make_address_v4("127.0.0.1"), 5037};
  std::size_t launch_limit = 24;
  TierOptions thumb = kThumbOptions;
  TierOptions live = kLiveOptions;
  // The adb serials of the phones the bridge lists as connected; only they get
  // encoders, and per-phone tables are pruned of the others. Empty: every serial.
  std::function<std::vector<std::string>()> connected_phones;
  StreamTimings timings;
  std::shared_ptr<StreamSleeper> sleeper = std::make_shared<StreamSleeper>();
};

struct EncoderStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t starts = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t key_requests = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncoderStats&, const EncoderStats&) = default;
};

inline constexpr std::size_t kBroadcastSlots = 256;

struct Encoder {
  Encoder(std::string serial, Tier tier, CancelToken cancel, StreamClockBase::duration key_window)
      : serial(std::move(serial)), tier(tier), cancel(std::move(cancel)), key_window(key_window) {}

  const std::string serial;
  const Tier tier;
  const CancelToken cancel;  // cancelled by the idle sweep or the hub's token
  const StreamClockBase::duration key_window;

  // The cache and the broadcast change together, so a subscriber never sees them disagree.
  mutable std::mutex encoder_lock;
  PacketCache cache;
  BroadcastSender<SharedPacket> packets{kBroadcastSlots};

  std::atomic<unsigned> active_users{0};
  std::atomic<unsigned> paused_holders{0};
  mutable std::mutex idle_lock;  // guards idle_since; the counts change only under it
  std::optional<StreamClockBase::time_point> idle_since = StreamClockBase::now();

  Notify key_wake;
  mutable std::mutex key_lock;
  KeyRequestGate key_gate;

  // One control message at a time, and the slot itself, under this async lock.
  Semaphore control_lock{1};
  std::shared_ptr<boost::asio::ip::tcp::socket> control;

  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> starts{0};
  std::atomic<std::uint64_t> start_ms{0};
  std::atomic<std::uint64_t> key_requests{0};
  std::atomic<bool> running{false};  // a session's control connection is installed
};

struct StreamHub {
  StreamHub(boost::asio::any_io_executor executor, StreamConfig config, CancelToken cancel, std::uint32_t scid_seed);

  const boost::asio::any_io_executor executor;  // where encoder tasks run
  const StreamConfig config;
  const Semaphore launch;
  const CancelToken cancel;

  mutable std::mutex devices_lock;
  std::map<std::string, std::map<Tier, std::shared_ptr<Encoder>>> devices;

  JarLocks jar;

  mutable std::mutex screen_lock;
  std::map<std::string, bool> screen;  // serial -> display-off flag

  std::atomic<std::uint32_t> scid_counter;
};

// Creates the hub and starts its idle sweep under `cancel`; encoder tasks run on `executor`.
std::shared_ptr<StreamHub> create_stream_hub(boost::asio::any_io_executor executor, StreamConfig config,
                                             CancelToken cancel);

// The (serial, tier) encoder, created and started when there is none, counting the
// caller as an active user or a paused holder. Null for a serial that is not a
// connected phone.
std::shared_ptr<Encoder> ensure_encoder(const std::shared_ptr<StreamHub>& hub, const std::string& serial, Tier tier,
                                        bool paused_holder);
// Releases one active use or paused hold; a count at 0 stays 0.
void set_encoder_idle(Encoder& encoder, bool paused_holder);

std::vector<std::shared_ptr<Encoder>> encoders_for_serial(const StreamHub& hub, const std::string& serial);
std::vector<std::shared_ptr<Encoder>> list_encoders(const StreamHub& hub);
EncoderStats encoder_stats(const Encoder& encoder);

// One pass of the idle sweep at `now`: stops and removes idle encoders, drops empty
// phones, and prunes the per-phone tables of phones no longer connected.
void sweep_idle_encoders(StreamHub& hub, StreamClockBase::time_point now);

// The display-off flag of a phone; set by viewers, read and cleared by encoders.
void set_display_off(StreamHub& hub, const std::string& serial, bool off);
bool display_off(const StreamHub& hub, const std::string& serial);

}  // namespace zx::stream
