// The one pool for blocking work (file reads and writes, folder walks, hashing, libcurl
// transfers), so it never holds up the io_context's threads, lanes that bound how much
// of a pool one kind of work may hold (the media library's shares have a pool of their
// own, in lanes, watched for calls that a server no longer answers), and the one way to
// run work on either from a coroutine: `run_blocking`.
#pragma once

#include "common/cancel.hpp"
#include "common/elastic_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zx {

// Process-wide; started on first use.
boost::asio::thread_pool& blocking_pool();

// Where the work of a lane may wait, which decides the bounds it is under. Each track of
// a lane is watched on its own: one track's calls that come back say nothing of the other's.
enum class LaneTrack {
  // Work that may wait on a server (a file on NFS, SMB or FUSE, or a walk that may cross
  // into such a mount), for as long as the server takes, which may be forever: under the
  // lane's bound and its group's cap, which the remote work of every lane of the group shares.
  remote,
  // Work that stays on a local file system and so ends on its own: under the lane's bound
  // only, so it never waits behind the cap.
  local,
};

class BlockingLane;

// The lanes of one pool: the cap on their remote work, how long one of their calls may
// wait before its track counts as not answering, and the one lock of all their queues.
//
// The cap counts remote work on a thread, working. Work whose call has waited longer
// than `not_answering` (a server that has stopped answering) is written off it, so
// however many lanes wait on stalled servers, the cap's worth of remote work still runs
// beside them, on more threads of the pool; what bounds those is each lane's own bound.
// Written-off work counts again from its next call that comes back.
// Held by shared_ptr: lanes and the work they hold keep it alive.
class LaneGroup : public std::enable_shared_from_this<LaneGroup> {
 public:
  static constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);

  explicit LaneGroup(ElasticPool& pool, std::size_t remote_most = kNoCap,
                     std::chrono::nanoseconds not_answering = std::chrono::nanoseconds::max()) noexcept
      : pool_(pool), remote_most_(remote_most ? remote_most : 1), not_answering_(not_answering) {}
  LaneGroup(const LaneGroup&) = delete;
  LaneGroup& operator=(const LaneGroup&) = delete;

  [[nodiscard]] std::chrono::nanoseconds not_answering() const noexcept { return not_answering_.load(); }
  // Tests shorten it on running lanes.
  void set_not_answering(std::chrono::nanoseconds limit) noexcept { not_answering_.store(limit); }
  // Remote work that counts against the cap now.
  [[nodiscard]] std::size_t remote_working() const;

 private:
  friend class BlockingLane;
  using Job = std::move_only_function<void()>;
  struct Queued {
    std::uint64_t ticket;
    Job job;
  };
  struct Waiting {
    std::shared_ptr<BlockingLane> lane;
    Queued work;
  };
  // Work on a thread, in a call since `since` (when it started or its last call came back).
  struct Call {
    const BlockingLane* lane;
    std::uint64_t ticket;
    LaneTrack track;
    std::chrono::steady_clock::time_point since;
    bool capped;       // holds a place of the cap
    bool written_off;  // its call outlasted the limit: not counted against the cap
  };

  // With `lanes_lock_` held: the call of `ticket` of `lane`, or the end of `calls_`.
  std::vector<Call>::iterator call_of(const BlockingLane* lane, std::uint64_t ticket);
  // With `lanes_lock_` held: remote work that may run now, while the cap has room.
  void serve_cap();
  // With `lanes_lock_` held: writes off the cap the calls that outlasted the limit, and
  // gives their places to waiting work; true when it wrote any off.
  bool write_off_stuck(std::chrono::steady_clock::time_point now);
  // With `lanes_lock_` held: starts the watch of the cap's waiting work if it is not on.
  void watch_waiting();
  // The watch: on a thread of the pool while work waits for the cap, it writes off the
  // calls that outlast the limit when nothing else looks.
  void watch();
  void dispatch(std::shared_ptr<BlockingLane> lane, Queued work, LaneTrack track, bool capped);

  ElasticPool& pool_;
  const std::size_t remote_most_;
  std::atomic<std::chrono::nanoseconds> not_answering_;
  // Guards what follows and every lane's queues and times; taken before the pool's lock.
  mutable std::mutex lanes_lock_;
  std::condition_variable waiting_changed_;  // the watch looks again
  std::size_t remote_working_ = 0;  // counted against the cap: dispatched, not written off
  std::deque<Waiting> waiting_;     // remote work waiting for the cap, in the order it came
  std::vector<Call> calls_;         // a few: at most each lane's bound per track
  bool watching_ = false;
};

// A bound on how many threads of a pool one kind of work may hold at once, so work that
// can wait a long time (the files of one shared folder, whose server may stall) never
// holds more than its share. Each track (remote, local) of a lane has the bound; remote
// work is also under the group's cap. Work past the bound waits in the lane, on no
// thread, and is handed to the pool in its order as earlier work of the track ends;
// work whose caller stops waiting leaves the queue at once, and with it what it holds.
// Held by shared_ptr: work queued or running keeps its lane alive.
class BlockingLane {
 public:
  static constexpr std::size_t kNoQueueBound = static_cast<std::size_t>(-1);

  // `queue_most`: how much work each track may hold waiting for submissions that accept
  // a refusal (try_run_blocking).
  BlockingLane(std::shared_ptr<LaneGroup> group, std::size_t most, std::size_t queue_most = kNoQueueBound) noexcept
      : group_(std::move(group)), most_(most ? most : 1), queue_most_(queue_most) {}
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  [[nodiscard]] std::size_t most() const noexcept { return most_; }
  [[nodiscard]] std::size_t queue_most() const noexcept { return queue_most_; }
  [[nodiscard]] const std::shared_ptr<LaneGroup>& group() const noexcept { return group_; }

  using Job = LaneGroup::Job;
  // Runs `job` on the pool once the track has room: its ticket, or 0 (and `job` dropped)
  // when `bounded` and the track's queue is full. Use run_blocking or try_run_blocking.
  static std::uint64_t submit(const std::shared_ptr<BlockingLane>& lane, Job job, LaneTrack track, bool bounded);
  // Drops the work of `ticket` if it has not started, freeing what it holds now.
  static void withdraw(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket);

  // Whether `track` has stopped answering: some work of the track has been in one call
  // (on a thread; waiting for a place is no call) for longer than the group's limit, and
  // no call of the track has come back within that limit either. Work that is slow but
  // goes on keeps the track answering, however long its queue; the other track is not
  // looked at.
  [[nodiscard]] bool stalled(LaneTrack track) const;

  // Called by lane work after each call into a file system that came back: its call is
  // answered, and the next one begins. Work made of many calls into a slow server then
  // never counts as stalled while each call comes back. Does nothing outside lane work;
  // leaves errno as it found it.
  static void progress();

 private:
  friend class LaneGroup;
  using Queued = LaneGroup::Queued;
  struct Track {
    std::size_t running = 0;  // on a thread, or waiting for the cap
    std::deque<Queued> waiting;
    std::chrono::steady_clock::time_point last_back{};  // a call of the track last came back
  };

  // With the group's lock held: hands work that has its track's place to the pool, or to
  // the cap's queue.
  static void admit(const std::shared_ptr<BlockingLane>& lane, Queued work, LaneTrack track);
  // On the pool thread: the work's call begins, and at the end, its place goes.
  void began(std::uint64_t ticket, LaneTrack track, bool capped);
  static void finish(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket, LaneTrack track);
  // With the group's lock held: the track's place of work that has left is taken by the
  // next work waiting in the track, or freed.
  static void next_in_track(const std::shared_ptr<BlockingLane>& lane, LaneTrack track);

  const std::shared_ptr<LaneGroup> group_;
  const std::size_t most_;
  const std::size_t queue_most_;
  std::array<Track, 2> tracks_;  // guarded by the group's `lanes_lock_`
};

// A lane's queue was full: nothing ran.
struct LaneFull {};

namespace detail {

struct BlockingStateBase {
  std::exception_ptr failure;
  CancelToken finished;  // cancelled by the pool thread once the outcome is set
  std::atomic<bool> abandoned{false};  // the caller stopped waiting
  // Where the work waits, when in a lane: the caller's side only.
  std::weak_ptr<BlockingLane> lane;
  std::uint64_t ticket = 0;
};

template <typename T>
struct BlockingState : BlockingStateBase {
  std::optional<T> value;
};

template <>
struct BlockingState<void> : BlockingStateBase {};

// The pool's side: runs `fn` into `state` (not at all when `skip_abandoned` and the
// caller has gone), then wakes the caller.
template <typename T, typename F>
auto blocking_job(std::shared_ptr<BlockingState<T>> state, F fn, bool skip_abandoned) {
  return [state = std::move(state), fn = std::move(fn), skip_abandoned]() mutable {
    {
      // What `fn` holds is let go before the caller resumes, not after.
      F work = std::move(fn);
      if (!skip_abandoned || !state->abandoned.load()) {
        try {
          if constexpr (std::is_void_v<T>) {
            work();
          } else {
            state->value.emplace(work());
          }
        } catch (...) {
          state->failure = std::current_exception();
        }
      }
    }
    state->finished.cancel();
  };
}

// The caller's claim on work it asked for, held in the frame of the coroutine that waits
// for it. A coroutine's parameters go with its frame, also when it never started (a guard
// whose token was already cancelled or whose deadline had passed, an awaitable dropped),
// so a claim let go before the outcome was taken gives the work up: it never runs, and
// if it still waits in its lane it leaves now, with what it holds (a descriptor, a
// buffer), rather than when a stalled server lets the lane reach it.
template <typename T>
class BlockingClaim {
 public:
  explicit BlockingClaim(std::shared_ptr<BlockingState<T>> state) noexcept : state_(std::move(state)) {}
  BlockingClaim(BlockingClaim&& other) noexcept : state_(std::move(other.state_)) {}
  BlockingClaim& operator=(BlockingClaim&&) = delete;
  ~BlockingClaim() { give_up(); }

  // False when nothing was queued (the lane refused the work).
  explicit operator bool() const noexcept { return state_ != nullptr; }
  [[nodiscard]] BlockingState<T>& state() const noexcept { return *state_; }
  // The outcome is the caller's: nothing left to give up.
  [[nodiscard]] std::shared_ptr<BlockingState<T>> take() noexcept { return std::move(state_); }

  void give_up() {
    if (!state_) return;
    const auto state = std::move(state_);
    state->abandoned.store(true);
    if (auto lane = state->lane.lock()) BlockingLane::withdraw(lane, state->ticket);
  }

 private:
  std::shared_ptr<BlockingState<T>> state_;
};

// The token's wait posts its completion to the awaiting coroutine's executor, and its
// own cancellation handler touches only shared state: nothing of the caller's reaches
// the pool thread.
template <typename T>
boost::asio::awaitable<T> await_blocking(BlockingClaim<T> claim) {
  namespace asio = boost::asio;
  auto [ec] = co_await claim.state().finished.async_wait_from_outside(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    claim.give_up();
    throw boost::system::system_error(ec);
  }
  const auto state = claim.take();
  // The failure is taken out of the shared state, so the exception is freed on the
  // caller's side once the caller is done with it, never by the pool thread letting go of
  // its share of the state: the exception's own count lives in the uninstrumented C++
  // runtime, where ThreadSanitizer cannot see it order a free there after the caller's reads.
  if (auto failure = std::exchange(state->failure, nullptr)) std::rethrow_exception(std::move(failure));
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

template <typename T>
boost::asio::awaitable<std::expected<T, LaneFull>> await_blocking_unless_full(BlockingClaim<T> claim) {
  if (!claim) co_return std::unexpected(LaneFull{});
  auto waiting = await_blocking<T>(std::move(claim));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(waiting);
    co_return std::expected<T, LaneFull>();
  } else {
    co_return co_await std::move(waiting);
  }
}

// Queues `fn` in `lane`; an empty claim when refused.
template <typename T, typename F>
BlockingClaim<T> submit_to_lane(const std::shared_ptr<BlockingLane>& lane, F fn, LaneTrack track, bool bounded) {
  auto state = std::make_shared<BlockingState<T>>();
  const auto ticket = BlockingLane::submit(lane, blocking_job<T>(state, std::move(fn), true), track, bounded);
  if (ticket == 0) return BlockingClaim<T>(nullptr);
  state->lane = lane;
  state->ticket = ticket;
  return BlockingClaim<T>(std::move(state));
}

}  // namespace detail

// Runs `fn` on the blocking pool (posted at the call) and resumes the caller on its own executor
// with its result (an exception `fn` throws is thrown to the caller).
//
// The caller's cancellation slot never leaves the caller's executor: cancelling the
// caller only ends its wait (it resumes with operation_aborted thrown); `fn` still runs
// to its end on the pool, and its result, kept in shared state, is dropped there. So
// `fn` must own what it touches (capture by value or shared_ptr, never a caller's
// local by reference).
//
// Never `co_spawn` work onto the pool with `use_awaitable` instead: in Boost 1.81 that
// hands the caller's slot to a handler that dispatches a raw pointer to its own signal
// onto the pool, which is gone when the caller is cancelled as the work finishes.
//
// Name the function in a local first (`auto read = [..] {..}; co_await
// run_blocking(std::move(read));`): g++ 12 destroys a lambda written inside a co_await
// expression one time too many.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingState<T>>();
  boost::asio::post(blocking_pool(), detail::blocking_job<T>(state, std::move(fn), false));
  return detail::await_blocking<T>(detail::BlockingClaim<T>(std::move(state)));
}

// The same in `lane`, on the lane's pool: `fn` starts once its track of the lane has room.
// Work whose caller stopped waiting before its turn came, or never began to wait (the
// awaitable destroyed unawaited), is dropped without running, at once. Never refused:
// for work whose amount is bounded by its callers.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const std::shared_ptr<BlockingLane>& lane, F fn,
                                                              LaneTrack track = LaneTrack::remote) {
  using T = std::invoke_result_t<F&>;
  return detail::await_blocking<T>(detail::submit_to_lane<T>(lane, std::move(fn), track, false));
}

// The same, but refused at once (nothing runs) when the track already holds as much
// waiting work as the lane allows: for work that outsiders can ask for without bound.
template <typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, LaneFull>> try_run_blocking(
    const std::shared_ptr<BlockingLane>& lane, F fn, LaneTrack track = LaneTrack::remote) {
  using T = std::invoke_result_t<F&>;
  return detail::await_blocking_unless_full<T>(detail::submit_to_lane<T>(lane, std::move(fn), track, true));
}

}  // namespace zx
