// A pool of threads that grows with the work handed to it: work never waits for a
// thread, so what bounds its threads is whatever bounds the work handed to it (for the
// media library, its lanes and their cap; see blocking.hpp). A thread stuck in a call
// that a stalled server holds takes no thread from anyone else, and comes back to the
// pool when the call returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zx {

class ElasticPool {
 public:
  using Job = std::move_only_function<void()>;

  // Threads are made as work needs them; up to `keep` of them wait for work however
  // long it takes to come, the others end after `idle` without any.
  explicit ElasticPool(std::size_t keep, std::chrono::nanoseconds idle = std::chrono::seconds(30));
  // Runs what is still queued, then waits for every thread: only once no work of the
  // pool can wait forever.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs `job` on a thread of the pool: an idle one, or a new one when none is idle.
  void post(Job job);

  // Threads that have not ended.
  [[nodiscard]] std::size_t threads() const;
  // Whether the pool is being destroyed: long waits of its own work end early.
  [[nodiscard]] bool stopping() const;

 private:
  void serve(std::list<std::thread>::iterator self);

  const std::size_t keep_;
  const std::chrono::nanoseconds idle_after_;
  mutable std::mutex pool_lock_;  // guards everything below
  std::condition_variable work_ready_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;   // threads waiting for a job; never fewer than the jobs queued
  std::size_t alive_ = 0;  // threads that have not ended
  bool stopping_ = false;
  std::list<std::thread> workers_;  // the threads that have not ended
};

}  // namespace zx
