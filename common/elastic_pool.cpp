#include "common/elastic_pool.hpp"

#include <system_error>
#include <utility>

namespace zx {

ElasticPool::ElasticPool(std::size_t keep, std::chrono::nanoseconds idle) : keep_(keep), idle_after_(idle) {}

ElasticPool::~ElasticPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(pool_lock_);
    stopping_ = true;
    work_ready_.notify_all();
    all = std::move(workers_);
  }
  for (auto& thread : all) thread.join();
}

void ElasticPool::post(Job job) {
  std::lock_guard lock(pool_lock_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    work_ready_.notify_one();
    return;
  }
  // Every idle thread already has a job of its own to take.
  const auto self = workers_.emplace(workers_.end());
  try {
    // The new thread takes the lock before it looks at its entry: ordered after this.
    *self = std::thread([this, self] { serve(self); });
    ++alive_;
  } catch (const std::system_error&) {
    // Out of threads: the job waits for one of the pool's threads to be done.
    workers_.erase(self);
  }
}

void ElasticPool::serve(std::list<std::thread>::iterator self) {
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
  // A thread that ends while the pool goes on leaves it on its own; the destructor
  // joins the others, and has taken their entries already.
  if (!stopping_) {
    self->detach();
    workers_.erase(self);
  }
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
