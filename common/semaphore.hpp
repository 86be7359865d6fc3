// A counting semaphore for coroutines. Waiters are served first come, first served: a
// released permit goes straight to the oldest waiter, never to a newcomer. A waiter
// that is cancelled (through its cancellation token or Asio's per-operation
// cancellation) leaves the queue at once. Permits are owned values that give
// themselves back when destroyed.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <boost/system/error_code.hpp>

namespace zx {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  void release() noexcept;

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Cheap to copy: copies share one semaphore, and a permit keeps it alive.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit if one is free and nobody is waiting; never waits.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire() const;

  // Completes with a permit, or with operation_aborted when the operation's
  // cancellation slot fires first; the waiter then leaves the queue.
  template <typename CompletionToken>
  auto async_acquire(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, SemaphorePermit)>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_acquire(std::move(handler), boost::asio::any_io_executor(ex), nullptr);
        }, token);
  }

  // As above, and also completes with operation_aborted when `cancel` is cancelled.
  template <typename CompletionToken>
  auto async_acquire(const CancelToken& cancel, CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, SemaphorePermit)>(
        [this, &cancel](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_acquire(std::move(handler), boost::asio::any_io_executor(ex), &cancel);
        }, token);
  }

  // Waits for a permit while watching `cancel`. The token is looked at first whenever
  // the wait ends, so a permit that arrives together with the cancellation is given
  // back. Gives nothing when cancelled.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire(const CancelToken& cancel) const;

  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  // Completions are posted to `ex`, the handler's own executor, never run inline.
  void start_acquire(boost::asio::any_completion_handler<void(boost::system::error_code, SemaphorePermit)> handler,
                     boost::asio::any_io_executor ex, const CancelToken* cancel) const;
  std::shared_ptr<detail::SemaphoreState> state_;
};

// One single-permit semaphore per key, made on first use and kept: for work that must
// not run twice at once for the same thing, such as one phone's set-up.
class KeyedGates {
 public:
  [[nodiscard]] Semaphore gate(const std::string& key) {
    std::lock_guard lock(gates_lock_);
    auto it = gates_.find(key);
    if (it == gates_.end()) it = gates_.emplace(key, Semaphore(1)).first;
    return it->second;
  }

 private:
  std::mutex gates_lock_;  // guards `gates_`
  std::map<std::string, Semaphore> gates_;
};

}  // namespace zx
