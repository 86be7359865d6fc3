#include "common/blocking.hpp"

#include <algorithm>

namespace zx {

namespace {

std::atomic<std::uint64_t> next_ticket{1};

std::size_t index(LaneTrack track) { return track == LaneTrack::local ? 1 : 0; }

// The lane work this pool thread runs now, for BlockingLane::progress.
struct Running {
  BlockingLane* lane = nullptr;
  std::uint64_t ticket = 0;
};
thread_local Running running_here;

// Takes the work of `ticket` out of `queue`; an empty job when it is not there.
template <typename Queue>
BlockingLane::Job take_ticket(Queue& queue, std::uint64_t ticket) {
  const auto found = std::ranges::find_if(queue, [ticket](const auto& entry) { return entry.ticket == ticket; });
  if (found == queue.end()) return nullptr;
  BlockingLane::Job job = std::move(found->job);
  queue.erase(found);
  return job;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::uint64_t BlockingLane::submit(const std::shared_ptr<BlockingLane>& lane, Job job, LaneTrack track,
                                   bool bounded, LaneWatch watch) {
  Job refused;  // dropped after the lock
  std::lock_guard lock(lane->queue_lock_);
  Track& mine = lane->tracks_[index(track)];
  if (bounded && mine.waiting.size() >= lane->queue_most_) {
    refused = std::move(job);
    return 0;
  }
  const std::uint64_t ticket = next_ticket.fetch_add(1);
  if (mine.running >= lane->most_ || !mine.waiting.empty()) {
    mine.waiting.push_back({ticket, std::move(job), watch});
    return ticket;
  }
  ++mine.running;
  admit(lane, {ticket, std::move(job), watch}, track);
  return ticket;
}

void BlockingLane::admit(const std::shared_ptr<BlockingLane>& lane, Queued work, LaneTrack track) {
  const auto& cap = lane->cap_;
  if (work.watch == LaneWatch::watched) lane->placed(work.ticket);
  if (track == LaneTrack::local || !cap) return start(lane, std::move(work), track, false);
  {
    std::lock_guard lock(cap->waiting_lock_);
    if (cap->running_ >= cap->most_) {
      cap->waiting_.push_back({lane, work.ticket, std::move(work.job)});
      return;
    }
    ++cap->running_;
  }
  start(lane, std::move(work), track, true);
}

void BlockingLane::start(std::shared_ptr<BlockingLane> lane, Queued work, LaneTrack track, bool capped) {
  auto& pool = lane->pool_;
  // Posted, not run here: work of other lanes already waiting in the pool goes first.
  boost::asio::post(pool, [lane = std::move(lane), work = std::move(work), track, capped]() mutable {
    running_here = {lane.get(), work.ticket};
    work.job();
    running_here = {};
    work.job = nullptr;  // what it held goes before the next one starts
    finish(lane, work.ticket, track, capped);
  });
}

void BlockingLane::placed(std::uint64_t ticket) {
  places_.push_back({ticket, std::chrono::steady_clock::now()});
}

void BlockingLane::unplaced(std::uint64_t ticket) {
  std::erase_if(places_, [ticket](const Place& place) { return place.ticket == ticket; });
}

void BlockingLane::progress() {
  BlockingLane* const lane = running_here.lane;
  if (!lane) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(lane->queue_lock_);
  const auto place = std::ranges::find(lane->places_, running_here.ticket, &Place::ticket);
  if (place != lane->places_.end()) place->since = now;
  lane->last_end_ = now;
}

bool BlockingLane::stalled(std::chrono::steady_clock::duration limit) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(queue_lock_);
  return std::ranges::any_of(places_, [&](const Place& place) {
    return place.since >= last_end_ && now - place.since > limit;
  });
}

void BlockingLane::finish(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket, LaneTrack track,
                          bool capped) {
  {
    std::lock_guard lock(lane->queue_lock_);
    lane->unplaced(ticket);
    lane->last_end_ = std::chrono::steady_clock::now();
    Track& mine = lane->tracks_[index(track)];
    if (mine.waiting.empty()) {
      --mine.running;
    } else {
      Queued next = std::move(mine.waiting.front());
      mine.waiting.pop_front();
      admit(lane, std::move(next), track);
    }
  }
  if (!capped) return;
  // The cap's place goes to the work that has waited longest for it, of any lane.
  const auto& cap = lane->cap_;
  std::unique_lock lock(cap->waiting_lock_);
  if (cap->waiting_.empty()) {
    --cap->running_;
    return;
  }
  BlockingCap::Waiting next = std::move(cap->waiting_.front());
  cap->waiting_.pop_front();
  lock.unlock();
  start(std::move(next.lane), Queued{next.ticket, std::move(next.job), LaneWatch::watched}, LaneTrack::remote, true);
}

void BlockingLane::withdraw(const std::shared_ptr<BlockingLane>& lane, std::uint64_t ticket) {
  Job dropped;  // what it holds is let go after the locks
  std::lock_guard lock(lane->queue_lock_);
  for (Track& track : lane->tracks_)
    if ((dropped = take_ticket(track.waiting, ticket))) return;
  if (!lane->cap_) return;
  {
    std::lock_guard cap_lock(lane->cap_->waiting_lock_);
    dropped = take_ticket(lane->cap_->waiting_, ticket);
  }
  if (!dropped) return;  // started already
  lane->unplaced(ticket);
  // It held a place of its lane's remote track while it waited for the cap.
  Track& remote = lane->tracks_[index(LaneTrack::remote)];
  if (remote.waiting.empty()) {
    --remote.running;
    return;
  }
  Queued next = std::move(remote.waiting.front());
  remote.waiting.pop_front();
  admit(lane, std::move(next), LaneTrack::remote);
}

}  // namespace zx
