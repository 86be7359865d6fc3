// Cancellation tokens that form a tree: cancelling a token cancels all of its
// descendants. A child registers itself with its parent and unregisters when its
// last handle goes away, so short-lived children of a long-lived root leave nothing
// behind.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <boost/system/error_code.hpp>

namespace zx {

namespace detail {
struct CancelNode;
}

// Keeps a cancellation callback registered; unregisters it when destroyed or reset.
// A callback that is already running when the registration is dropped still runs to
// its end, so callbacks must own (not borrow) whatever they touch.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 public:
  struct Entry;  // one registered callback; defined in cancel.cpp

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelNode> node, std::list<std::shared_ptr<Entry>>::iterator it);

  std::shared_ptr<detail::CancelNode> node_;
  std::list<std::shared_ptr<Entry>>::iterator it_{};
};

class CancelToken {
 public:
  // A fresh root token, child of nothing.
  CancelToken();

  // A new token that is cancelled when this one is (at once if it already is).
  [[nodiscard]] CancelToken child() const;

  // Cancels this token and every descendant; idempotent, callable from any thread.
  void cancel() const;
  [[nodiscard]] bool cancelled() const noexcept;

  // Runs `fn` once when the token is cancelled: at once, on this thread, if it already
  // is; otherwise on the thread that cancels it. An empty registration is returned in
  // the first case.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Completes with no error when the token is cancelled. Supports per-operation
  // cancellation (terminal/partial/total), completing with operation_aborted. The
  // completion is posted to the handler's associated executor; a handler without one
  // (such as a branch of a parallel group) would complete on the system executor, so
  // race a token against other work through run_guarded (guard.hpp), never directly.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) const {
    return initiate_wait(std::forward<CompletionToken>(token), false);
  }

  // As async_wait, for a token that a thread outside the waiter's context cancels (the
  // blocking pool): the pending wait counts as outstanding work of that context, so its
  // run() does not return while the wake-up is on its way, and the cancelling thread has
  // let go of the context before run() can return and the context be destroyed.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait_from_outside(CompletionToken&& token = {}) const {
    return initiate_wait(std::forward<CompletionToken>(token), true);
  }

  // Number of live registrations (children and callbacks) on this token; for tests.
  [[nodiscard]] std::size_t registrations() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelNode> node);
  template <typename CompletionToken>
  auto initiate_wait(CompletionToken&& token, bool track_work) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this, track_work](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_wait(std::move(handler), boost::asio::any_io_executor(ex), track_work);
        }, token);
  }
  // Completions are posted to `ex`, the handler's own executor, never run inline.
  void start_wait(boost::asio::any_completion_handler<void(boost::system::error_code)> handler,
                  boost::asio::any_io_executor ex, bool track_work) const;

  std::shared_ptr<detail::CancelNode> node_;
};

}  // namespace zx
