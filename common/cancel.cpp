#include "common/cancel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <vector>

namespace asio = boost::asio;

namespace zx {

struct CancelRegistration::Entry {
  std::function<void()> fn;
};

namespace detail {

struct CancelNode {
  std::mutex callbacks_mutex;  // guards `callbacks`
  std::list<std::shared_ptr<CancelRegistration::Entry>> callbacks;
  std::atomic<bool> cancelled{false};
  // Keeps this node registered with its parent for as long as the node lives.
  CancelRegistration in_parent;
};

}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelNode> node,
                                       std::list<std::shared_ptr<Entry>>::iterator it)
    : node_(std::move(node)), it_(it) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), it_(other.it_) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    it_ = other.it_;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!node_) return;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(node_->callbacks_mutex);
    // Once cancelled, the list has been taken over by cancel(): the iterator is stale.
    if (!node_->cancelled.load(std::memory_order_acquire)) {
      entry = std::move(*it_);
      node_->callbacks.erase(it_);
    }
  }
  node_.reset();
}

CancelToken::CancelToken() : node_(std::make_shared<detail::CancelNode>()) {}

CancelToken::CancelToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}

CancelToken CancelToken::child() const {
  auto node = std::make_shared<detail::CancelNode>();
  std::weak_ptr<detail::CancelNode> weak = node;
  node->in_parent = on_cancel([weak] {
    if (auto child = weak.lock()) CancelToken(std::move(child)).cancel();
  });
  return CancelToken(std::move(node));
}

void CancelToken::cancel() const {
  std::list<std::shared_ptr<CancelRegistration::Entry>> taken;
  {
    std::lock_guard lock(node_->callbacks_mutex);
    if (node_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    taken.swap(node_->callbacks);
  }
  for (auto& entry : taken) {
    if (entry && entry->fn) entry->fn();
  }
}

bool CancelToken::cancelled() const noexcept { return node_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(node_->callbacks_mutex);
    if (!node_->cancelled.load(std::memory_order_acquire)) {
      auto entry = std::make_shared<CancelRegistration::Entry>(CancelRegistration::Entry{std::move(fn)});
      auto it = node_->callbacks.insert(node_->callbacks.end(), std::move(entry));
      return CancelRegistration(node_, it);
    }
  }
  fn();
  return {};
}

std::size_t CancelToken::registrations() const {
  std::lock_guard lock(node_->callbacks_mutex);
  return node_->callbacks.size();
}

namespace {

// any_completion_handler looks copyable to templates but is not; this wrapper says so,
// so that Asio moves it.
struct Completion {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::system::error_code ec;

  Completion(asio::any_completion_handler<void(boost::system::error_code)> h, boost::system::error_code e)
      : handler(std::move(h)), ec(e) {}
  Completion(Completion&&) = default;
  Completion(const Completion&) = delete;

  void operator()() {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  }
};

// One pending async_wait. Whichever comes first, the token's cancellation or the
// operation's own cancellation slot, claims `done` and completes the handler.
struct TokenWait : std::enable_shared_from_this<TokenWait> {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  std::mutex handler_mutex;  // guards `handler`, `executor` and `registration`
  Handler handler;
  asio::any_io_executor executor;
  CancelRegistration registration;
  bool done = false;

  void complete(boost::system::error_code ec) {
    Handler h;
    CancelRegistration reg;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(handler_mutex);
      if (done) return;
      done = true;
      h.swap(handler);  // not move assignment: it recurses forever in Boost 1.81
      reg = std::move(registration);
      // Nothing of the waiter's context is kept once it is completed: the wait itself may
      // live on (in the token's callback list) after that context is gone.
      ex = std::move(executor);
    }
    // Posted as outstanding work: when another thread cancels, the waiter may resume, end
    // and let its context's run() return before this thread has let go of `ex`. Tracked,
    // run() cannot return until `ex` is gone, and a strand's reference goes before its
    // work count, so nothing of the context is touched after it may be destroyed.
    ex = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
    asio::post(ex, Completion{std::move(h), ec});
  }
};

}  // namespace

void CancelToken::start_wait(asio::any_completion_handler<void(boost::system::error_code)> handler,
                             asio::any_io_executor ex, bool track_work) const {
  auto wait = std::make_shared<TokenWait>();
  wait->executor = track_work ? asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked) : std::move(ex);
  auto slot = asio::get_associated_cancellation_slot(handler);
  wait->handler.swap(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<TokenWait>(wait)](asio::cancellation_type) {
      if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
    });
  }
  auto reg = on_cancel([wait] { wait->complete({}); });
  std::lock_guard lock(wait->handler_mutex);
  if (!wait->done) wait->registration = std::move(reg);
}

}  // namespace zx
