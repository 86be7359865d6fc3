// The forward port: phones reach it through adb reverse, and each connection goes on to
// the hub. By default a connection is a raw TCP pipe; while the runner relay is on, the
// port peeks at the request head and serves runner bundles itself and hands the hub
// join WebSocket to the tunnel. At most 64 connections are open at once; a full port
// refuses at once rather than queueing.
#pragma once

#include "bridge/src/forward/bundles.hpp"
#include "common/cancel.hpp"
#include "common/semaphore.hpp"
#include "common/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zx::bridge {

class RunnerRelay;

inline constexpr std::size_t kForwardSlots = 64;

// The fixed waits of the port; tests shorten them.
struct ForwardTimings {
  std::chrono::nanoseconds head_wait = std::chrono::seconds(3);         // the whole head look
  std::chrono::nanoseconds head_poll = std::chrono::milliseconds(10);   // between two peeks
  std::chrono::nanoseconds head_read = std::chrono::seconds(3);         // each read of the bundle route
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(15);    // hub resolve and connect
  // After an accept error (often no descriptor left), so that a failing accept does not
  // spin a thread at full speed.
  std::chrono::nanoseconds accept_error_pause = std::chrono::milliseconds(50);
  // Each message written to a tunnel's phone: a phone that stops reading ends its tunnel
  // then, as a viewer that stops reading loses its connection.
  std::chrono::nanoseconds tunnel_phone_write = std::chrono::seconds(10);
};

// The hub join tunnels running now. The service's shut-down waits for them (within a
// limit), so that their closes are out before the program may end.
class TunnelCount {
 public:
  TunnelCount();

  // Counts one tunnel for as long as it is held.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class TunnelCount;
    explicit Held(std::shared_ptr<WatchSender<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<WatchSender<std::size_t>> count_;
  };
  [[nodiscard]] Held enter() const;

  // Completes (true) once no tunnel is held; at once when none is. Supports per-operation
  // cancellation, so a limit can be raced against it.
  boost::asio::awaitable<bool> none_left() const;

 private:
  std::shared_ptr<WatchSender<std::size_t>> count_;  // shared, so that the context stays movable
};

// Reads the hub authority (host:port) the phones' traffic goes to; nothing while none is set.
using ForwardTargetReader = std::function<std::optional<std::string>()>;

// Whether an accepted connection (its own local and remote endpoints) comes from a
// phone. Every phone's connection is carried by adb reverse, so its peer socket belongs
// to the adb server; anyone else on the machine (a web page the user opened, another
// account) is refused before a byte is routed or a slot taken.
using ForwardPeerCheck =
    std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote)>;

// The program's check: the peer socket belongs to the adb server listening at `adb_server`.
ForwardPeerCheck adb_server_peer_check(const boost::asio::ip::tcp::endpoint& adb_server);

// Where the pipes copy: a few io_contexts of one thread each, started on first use. Each
// direction of a pipe lives on one of them with both its sockets, so the thread that
// sees a piece arrive writes it on at once; a context shared by several threads would
// hand each arrival to a second thread and wake a third to go on watching the sockets,
// which roughly doubles what a small message costs to pass. The two directions of a
// pipe take two runners in turn, so a connection busy both ways copies on two threads.
class PipeRunners {
 public:
  explicit PipeRunners(std::size_t count);
  PipeRunners(const PipeRunners&) = delete;
  PipeRunners& operator=(const PipeRunners&) = delete;
  // Waits until every pipe on the runners has ended: cancel their token first.
  ~PipeRunners();

  // The runner for the next direction, in turn.
  boost::asio::io_context& next();

  // One per two cores, from one to four.
  static std::size_t default_count();

 private:
  struct Runner {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };

  std::size_t count_;
  std::mutex start_lock_;  // guards runners_ while they are started
  std::vector<std::unique_ptr<Runner>> runners_;
  std::atomic<std::size_t> turn_{0};
};

struct ForwardContext {
  ForwardTargetReader target;
  // Unset, every connection is refused.
  ForwardPeerCheck peer_check;
  Semaphore slots{kForwardSlots};
  std::shared_ptr<RunnerRelay> relay;
  std::shared_ptr<BundleCache> bundles;
  ForwardTimings timings;
  TunnelCount tunnels;
  // Last, so that it goes first: pipes ending with it give their permits back to `slots`.
  std::unique_ptr<PipeRunners> pipes = std::make_unique<PipeRunners>(PipeRunners::default_count());
};

// Serves until `cancel` is cancelled; connections already handed to their tasks go on
// (they watch the same token). With `hold`, the listener then stays open, closing each
// new connection at once, until `hold` is cancelled too: the port's number is not free
// for another program to take while the phones' reverses still point at it. `context`
// must not be dropped before `cancel` is cancelled: it waits for its pipes to end.
boost::asio::awaitable<void> run_forward_accept_loop(boost::asio::ip::tcp::acceptor listener, CancelToken cancel,
                                                     std::shared_ptr<ForwardContext> context,
                                                     std::optional<CancelToken> hold = std::nullopt);

}  // namespace zx::bridge
