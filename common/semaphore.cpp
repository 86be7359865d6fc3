#include "common/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zx {

namespace detail {

using AcquireHandler = asio::any_completion_handler<void(boost::system::error_code, SemaphorePermit)>;

// any_completion_handler looks copyable to templates but is not; this wrapper says so,
// so that Asio moves it.
struct AcquireCompletion {
  AcquireHandler handler;
  boost::system::error_code ec;
  SemaphorePermit permit;

  AcquireCompletion(AcquireHandler h, boost::system::error_code e, SemaphorePermit p)
      : handler(std::move(h)), ec(e), permit(std::move(p)) {}
  AcquireCompletion(AcquireCompletion&&) = default;
  AcquireCompletion(const AcquireCompletion&) = delete;

  void operator()() {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec, std::move(permit));
  }
};

struct SemaphoreWaiter {
  AcquireHandler handler;
  asio::any_io_executor executor;
  CancelRegistration on_token;
  std::list<std::shared_ptr<SemaphoreWaiter>>::iterator position;
  bool queued = false;
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::mutex queue_mutex;  // guards `permits`, `waiters` and each waiter's `queued`
  std::size_t permits;
  std::list<std::shared_ptr<SemaphoreWaiter>> waiters;

  static void deliver(AcquireHandler handler, const asio::any_io_executor& ex, boost::system::error_code ec,
                      SemaphorePermit permit) {
    asio::post(ex, AcquireCompletion{std::move(handler), ec, std::move(permit)});
  }

  // Hands the permit to the oldest waiter, or puts it back.
  void release_one() {
    std::shared_ptr<SemaphoreWaiter> next;
    {
      std::lock_guard lock(queue_mutex);
      if (waiters.empty()) {
        ++permits;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->queued = false;
    }
    next->on_token.reset();
    deliver(std::move(next->handler), next->executor, {}, SemaphorePermit(shared_from_this()));
  }

  // Takes a waiter out of the queue if it is still there and completes it as aborted.
  void abandon(const std::shared_ptr<SemaphoreWaiter>& waiter) {
    {
      std::lock_guard lock(queue_mutex);
      if (!waiter->queued) return;
      waiters.erase(waiter->position);
      waiter->queued = false;
    }
    deliver(std::move(waiter->handler), waiter->executor, asio::error::operation_aborted, {});
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto state = std::move(state_)) state->release_one();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->queue_mutex);
  if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->queue_mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->queue_mutex);
  return state_->waiters.size();
}

void Semaphore::start_acquire(detail::AcquireHandler handler, asio::any_io_executor ex,
                              const CancelToken* cancel) const {
  if (cancel && cancel->cancelled()) {
    detail::SemaphoreState::deliver(std::move(handler), ex, asio::error::operation_aborted, {});
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  // Decided under the lock: once queued, another thread's release may take the waiter
  // out (and clear `queued`) before this thread looks again.
  bool took_free_permit = false;
  {
    std::lock_guard lock(state_->queue_mutex);
    if (state_->permits > 0 && state_->waiters.empty()) {
      --state_->permits;
      took_free_permit = true;
    } else {
      waiter->handler.swap(handler);  // not move assignment: it recurses forever in Boost 1.81
      waiter->executor = ex;
      waiter->position = state_->waiters.insert(state_->waiters.end(), waiter);
      waiter->queued = true;
    }
  }
  if (took_free_permit) {
    detail::SemaphoreState::deliver(std::move(handler), ex, {}, SemaphorePermit(state_));
    return;
  }
  std::weak_ptr<detail::SemaphoreState> weak_state = state_;
  std::weak_ptr<detail::SemaphoreWaiter> weak_waiter = waiter;
  auto abandon = [weak_state, weak_waiter] {
    auto s = weak_state.lock();
    auto w = weak_waiter.lock();
    if (s && w) s->abandon(w);
  };
  if (slot.is_connected()) slot.assign([abandon](asio::cancellation_type) { abandon(); });
  if (cancel) {
    // The registration lives in the waiter; it is dropped when the waiter leaves the
    // queue. A cancellation that raced ahead of this line runs `abandon` right here.
    auto reg = cancel->on_cancel(abandon);
    std::lock_guard lock(state_->queue_mutex);
    if (waiter->queued) waiter->on_token = std::move(reg);
  }
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire(const CancelToken& cancel) const {
  if (cancel.cancelled()) co_return std::nullopt;
  // A free permit with nobody waiting is taken at once: the asynchronous road would cost a
  // round through the scheduler, often a wake-up of another thread, for nothing.
  if (auto permit = try_acquire()) co_return permit;
  auto [ec, permit] = co_await async_acquire(cancel, asio::as_tuple(asio::use_awaitable));
  if (cancel.cancelled() || ec) co_return std::nullopt;
  co_return std::move(permit);
}

}  // namespace zx
