// Starting tasks. Every task runs on a strand of its own, so the operations that a
// task races against each other (see guard.hpp) never complete on two threads at once,
// while different tasks still spread over the io_context's threads.
#pragma once

#include "common/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zx {

template <typename Executor, typename Awaitable, typename CompletionToken>
auto spawn(const Executor& ex, Awaitable&& task, CompletionToken&& token) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::forward<Awaitable>(task),
                               std::forward<CompletionToken>(token));
}

// The handle of a long-lived task: it can be aborted (the task's pending operation is
// cancelled and its coroutine unwinds) and joined. Dropping the handle neither aborts
// nor waits; the task then ends through its own cancellation token. A handle may
// outlive its io_context: once the task has ended, or its io_context has destroyed it
// unfinished, the handle holds nothing of that context.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Cancels whatever the task is waiting on; callable from any thread.
  void abort() const {
    if (!state_) return;
    std::lock_guard lock(state_->lock);
    if (!state_->strand) return;  // ended
    boost::asio::post(*state_->strand, [state = state_] { state->abort.emit(boost::asio::cancellation_type::terminal); });
  }

  [[nodiscard]] bool done() const { return !state_ || state_->finished.cancelled(); }

  // Completes when the task has ended, whatever its outcome. Supports per-operation
  // cancellation, so it can be raced against a limit with run_with_timeout.
  boost::asio::awaitable<void> join() const {
    if (!state_) co_return;
    auto finished = state_->finished;
    auto [ec] = co_await finished.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }

  template <typename Executor>
  friend TaskHandle spawn_task(const Executor& ex, boost::asio::awaitable<void> task);

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    std::mutex lock;
    // Present while the task may still run. A strand kept after its io_context is
    // gone would touch the context's freed strand service when it is dropped.
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    boost::asio::cancellation_signal abort;  // used on `strand` only
    CancelToken finished;                    // cancelled when the task has ended

    void drop_strand() {
      std::lock_guard guard(lock);
      strand.reset();
    }
  };

  // The task's completion handler. Run, it marks the task ended; destroyed unrun (its
  // io_context shut down with the task unfinished), it still lets go of the strand.
  // It offers the abort slot itself rather than through bind_cancellation_slot: a
  // handler with an associated executor would make co_spawn keep a copy of the strand
  // in that slot for as long as the handle lives.
  class OnEnd {
   public:
    using cancellation_slot_type = boost::asio::cancellation_slot;

    explicit OnEnd(std::shared_ptr<State> state) : state_(std::move(state)), slot_(state_->abort.slot()) {}
    OnEnd(OnEnd&&) noexcept = default;
    OnEnd& operator=(OnEnd&&) = delete;
    ~OnEnd() {
      if (state_) state_->drop_strand();
    }

    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(std::exception_ptr) {
      const auto state = std::move(state_);
      state->drop_strand();
      state->finished.cancel();
    }

   private:
    std::shared_ptr<State> state_;
    cancellation_slot_type slot_;
  };

  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of its own and returns its handle. An exception that
// escapes the task ends it like any other outcome.
template <typename Executor>
TaskHandle spawn_task(const Executor& ex, boost::asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(
      boost::asio::make_strand(boost::asio::any_io_executor(ex)));
  boost::asio::co_spawn(*handle.state_->strand, std::move(task), TaskHandle::OnEnd(handle.state_));
  return handle;
}

}  // namespace zx
