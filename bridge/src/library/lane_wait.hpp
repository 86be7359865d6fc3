// Waiting for work on a share's lane while watching the track it runs on: a share whose
// server has stopped answering gets its answer at once, not at the end of some longer
// limit, and work that is no longer wanted leaves the lane.
#pragma once

#include "common/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <memory>

namespace zx::bridge {

// How often a wait on a share's lane looks at the track, and at whoever waits.
inline constexpr auto kLaneLook = std::chrono::milliseconds(250);

// Why a wait for a share's lane work ended before the work: whoever waited has gone, or
// the track the work runs on has stopped answering (see BlockingLane::stalled).
enum class WaitEnd { left, not_answering };

// Returns once `here()` is false, once `track` of `lane` has stopped answering, or once
// this wait is cancelled (the caller then reads the order, not this). Looked at now and
// then rather than waited for.
template <typename Here>
boost::asio::awaitable<WaitEnd> until_left_or_track_stops(std::shared_ptr<BlockingLane> lane, LaneTrack track,
                                                          Here here) {
  namespace asio = boost::asio;
  asio::steady_timer later(co_await asio::this_coro::executor);
  for (;;) {
    if (!here()) co_return WaitEnd::left;
    if (lane->stalled(track)) co_return WaitEnd::not_answering;
    later.expires_after(kLaneLook);
    auto [ec] = co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return WaitEnd::left;
  }
}

// Waits for `work` on `track` of `lane` unless `here()` turns false or that track stops
// answering first: then why, and the work is abandoned (dropped from its lane if it has
// not started, so what it holds goes at once). The caller runs on a strand.
template <typename T, typename Here>
boost::asio::awaitable<std::expected<T, WaitEnd>> unless_track_stops(std::shared_ptr<BlockingLane> lane,
                                                                     LaneTrack track, boost::asio::awaitable<T> work,
                                                                     Here here) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  auto watch = until_left_or_track_stops(std::move(lane), track, std::move(here));
  auto [order, work_error, value, watch_error, end] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watch), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] != 0) co_return std::unexpected(end);
  if (work_error) std::rethrow_exception(work_error);
  co_return std::move(value);
}

}  // namespace zx::bridge
