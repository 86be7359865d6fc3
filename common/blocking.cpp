#include "common/blocking.hpp"

namespace zx {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

void BlockingLane::submit(const std::shared_ptr<BlockingLane>& lane, Job job) {
  {
    std::lock_guard lock(lane->queue_lock_);
    if (lane->running_ >= lane->most_) {
      lane->waiting_.push_back(std::move(job));
      return;
    }
    ++lane->running_;
  }
  start(lane, std::move(job));
}

void BlockingLane::start(std::shared_ptr<BlockingLane> lane, Job job) {
  auto& pool = lane->pool_;
  boost::asio::post(pool, [lane = std::move(lane), job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it held goes before the next one starts
    Job next;
    {
      std::lock_guard lock(lane->queue_lock_);
      if (lane->waiting_.empty()) {
        --lane->running_;
        return;
      }
      next = std::move(lane->waiting_.front());
      lane->waiting_.pop_front();
    }
    // Posted, not run here: work of other lanes already waiting in the pool goes first.
    start(std::move(lane), std::move(next));
  });
}

}  // namespace zx
