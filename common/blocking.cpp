#include "common/blocking.hpp"

#include <algorithm>
#include <cerrno>

namespace zx {

namespace {

std::atomic<std::uint64_t> next_ticket{1};

std::size_t index(LaneTrack track) { return track == LaneTrack::local ? 1 : 0; }

// The lane work this pool thread runs now, for BlockingLane::progress.
struct Running {
  BlockingLane* lane = nullptr;
  std::uint64_t ticket = 0;
  LaneTrack track = LaneTrack::remote;
};
thread_local Running running_here;

// How often the watch of the cap's waiting work looks again at the most, so a changed
// limit or a pool that stops is seen soon.
constexpr auto kWatchLook = std::chrono::milliseconds(250);

bool no_limit(std::chrono::nanoseconds limit) { return limit == std::chrono::nanoseconds::max(); }

// Whether a call since `since` has waited longer than `limit` at `now`.
bool outlasted(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now,
               std::chrono::nanoseconds limit) {
  return !no_limit(limit) && now - since > limit;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::size_t LaneGroup::remote_working() const {
  std::lock_guard lock(lanes_lock_);
  return remote_working_;
}

void LaneGroup::dispatch(std::shared_ptr<BlockingLane> lane, Queued work, LaneTrack track, bool capped) {
  // Posted, not run here: work of other lanes already waiting in the pool goes first.
  pool_.post([lane = std::move(lane), work = std::move(work), track, capped]() mutable {
    lane->began(work.ticket, track, capped);
    running_here = {lane.get(), work.ticket, track};
    work.job();
    running_here = {};
    work.job = nullptr;  // what it held goes before the next one starts
    BlockingLane::finish(lane, work.ticket, track);
  });
}

std::vector<LaneGroup::Call>::iterator LaneGroup::call_of(const BlockingLane* lane, std::uint64_t ticket) {
  return std::ranges::find_if(calls_, [&](const Call& call) { return call.lane == lane && call.ticket == ticket; });
}

void LaneGroup::serve_cap() {
  while (remote_working_ < remote_most_ && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    ++remote_working_;
    dispatch(std::move(next.lane), std::move(next.work), LaneTrack::remote, true);
  }
  if (waiting_.empty()) waiting_changed_.notify_all();
}

bool LaneGroup::write_off_stuck(std::chrono::steady_clock::time_point now) {
  const auto limit = not_answering();
  bool wrote_off = false;
  for (Call& call : calls_) {
    if (!call.capped || call.written_off || !outlasted(call.since, now, limit)) continue;
    call.written_off = true;
    --remote_working_;
    wrote_off = true;
  }
  if (wrote_off) serve_cap();
  return wrote_off;
}

void LaneGroup::watch_waiting() {
  if (watching_ || waiting_.empty() || no_limit(not_answering())) return;
  watching_ = true;
  pool_.post([group = shared_from_this()] { group->watch(); });
}

void LaneGroup::watch() {
  std::unique_lock lock(lanes_lock_);
  while (!waiting_.empty() && !pool_.stopping()) {
    const auto limit = not_answering();
    if (no_limit(limit)) break;
    const auto now = std::chrono::steady_clock::now();
    write_off_stuck(now);
    // The next moment a call the cap counts could outlast the limit.
    auto due = now + kWatchLook;
    for (const Call& call : calls_)
      if (call.capped && !call.written_off)
        due = std::min(due, call.since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit) +
                                std::chrono::milliseconds(1));
    waiting_changed_.wait_until(lock, due);
  }
  watching_ = false;
}

std::uint64_t BlockingLane::submit(const std::shared_ptr<BlockingLane>& lane, Job job, LaneTrack track,
                                   bool bounded) {
  Job refused;  // dropped after the lock
  std::lock_guard lock(lane->group_->lanes_lock_);
  Track& mine = lane->tracks_[index(track)];
  if (bounded && mine.waiting.size() >= lane->queue_most_) {
    refused = std::move(job);
    return 0;
  }
  const std::uint64_t ticket = next_ticket.fetch_add(1);
  if (mine.running >= lane->most_ || !mine.waiting.empty()) {
    mine.waiting.push_back({ticket, std::move(job)});
    return ticket;
  }
  ++mine.running;
  admit(lane, {ticket, std::move(job)}, track);
  return ticket;
}

void BlockingLane::admit(const std::shared_ptr<BlockingLane>& lane, Queued work, LaneTrack track) {
  LaneGroup& group = *lane->group_;
  if (track == LaneTrack::local || group.remote_most_ == LaneGroup::kNoCap)
    return group.dispatch(lane, std::move(work), track, false);
  group.waiting_.push_back({lane, std::move(work)});
  // A full cap may hold calls that have stopped answering: their places are free.
  if (!group.write_off_stuck(std::chrono::steady_clock::now())) group.serve_cap();
  group.watch_waiting();
}

void BlockingLane::began(std::uint64_t ticket, LaneTrack track, bool capped) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(group_->lanes_lock_);
  group_->calls_.push_back({this, ticket, track, now, capped, false});
}

void BlockingLane::progress() {
  const Running here = running_here;
  if (!here.lane) return;
  // Called between a call and the look at its errno.
  const int saved_errno = errno;
  struct Restore {
    int value;
    ~Restore() { errno = value; }
  } restore{saved_errno};
  LaneGroup& group = *here.lane->group_;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(group.lanes_lock_);
  here.lane->tracks_[index(here.track)].last_back = now;
  const auto call = group.call_of(here.lane, here.ticket);
  if (call == group.calls_.end()) return;
  call->since = now;
  if (call->written_off) {
    // Its server answers again: it counts against the cap again, even past it for now.
    call->written_off = false;
    ++group.remote_working_;
  }
}

bool BlockingLane::stalled(LaneTrack track) const {
  const auto limit = group_->not_answering();
  if (no_limit(limit)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(group_->lanes_lock_);
  // Nothing of the track came back within the limit, and a call of it waits longer.
  if (!outlasted(tracks_[index(track)].last_back, now, limit)) return false;
  return std::ranges::any_of(group_->calls_, [&](const LaneGroup::Call& call) {
    return call.lane == this && call.track == track && outlasted(call.since, now, limit);
  });
}

void BlockingLane::next_in_track(const std::shared_ptr<BlockingLane>& lane, LaneTrack track) {
  Track& mine = lane->tracks_[index(track)];
  if (mine.waiting.empty()) {
    --mine.running;
    return;
  }
  Queued next = std::move(mine.waiting.front());
  mine.waiting.pop_front();
  admit(lane, std::move(next), track);
}

void BlockingLane::finish(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket, LaneTrack track) {
  LaneGroup& group = *lane->group_;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(group.lanes_lock_);
  lane->tracks_[index(track)].last_back = now;
  const auto call = group.call_of(lane.get(), ticket);
  if (call != group.calls_.end()) {
    if (call->capped && !call->written_off) --group.remote_working_;
    group.calls_.erase(call);
  }
  next_in_track(lane, track);
  group.serve_cap();
}

void BlockingLane::withdraw(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket) {
  Job dropped;  // what it holds is let go after the lock
  LaneGroup& group = *lane->group_;
  std::lock_guard lock(group.lanes_lock_);
  for (Track& track : lane->tracks_) {
    const auto found = std::ranges::find(track.waiting, ticket, &Queued::ticket);
    if (found == track.waiting.end()) continue;
    dropped = std::move(found->job);
    track.waiting.erase(found);
    return;
  }
  const auto found = std::ranges::find_if(group.waiting_, [&](const LaneGroup::Waiting& w) {
    return w.lane == lane && w.work.ticket == ticket;
  });
  if (found == group.waiting_.end()) return;  // started already
  dropped = std::move(found->work.job);
  group.waiting_.erase(found);
  // It held a place of its lane's remote track while it waited for the cap.
  next_in_track(lane, LaneTrack::remote);
  group.serve_cap();
}

}  // namespace zx
