#include "common/elastic_pool.hpp"

#include <system_error>
#include <utility>

namespace zx {

ElasticPool::ElasticPool(std::size_t keep, std::chrono::nanoseconds idle) : keep_(keep), idle_after_(idle) {}

ElasticPool::~ElasticPool() {
  std::list<Worker> all;
  {
    std::lock_guard lock(pool_lock_);
    stopping_ = true;
    work_ready_.notify_all();
    all = std::move(workers_);
  }
  for (auto& worker : all) worker.thread.join();
}

void ElasticPool::post(Job job) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(pool_lock_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      work_ready_.notify_one();
    } else {
      // Every idle thread already has a job of its own to take.
      const auto self = workers_.emplace(workers_.end());
      try {
        // The new thread takes the lock before it looks at its entry: ordered after this.
        self->thread = std::thread([this, self] { serve(self); });
        ++alive_;
      } catch (const std::system_error&) {
        // Out of threads: the job waits for one of the pool's threads to be done.
        workers_.erase(self);
      }
    }
    ended = take_ended();
  }
  // Threads that have ended, joined without the lock: each returns at once.
  for (auto& worker : ended) worker.thread.join();
}

std::list<ElasticPool::Worker> ElasticPool::take_ended() {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  return ended;
}

void ElasticPool::serve(std::list<Worker>::iterator self) {
  std::unique_lock lock(pool_lock_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_ready_.wait_for(lock, idle_after_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken && alive_ > keep_) break;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it held goes before the thread waits again
    lock.lock();
  }
  --alive_;
  // The entry is joined by the next post, or by the destructor, which has taken it already.
  if (!stopping_) self->ended = true;
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lock(pool_lock_);
  return alive_;
}

bool ElasticPool::stopping() const {
  std::lock_guard lock(pool_lock_);
  return stopping_;
}

}  // namespace zx
