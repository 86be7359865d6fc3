#include "app/src/dialog.hpp"

#include "common/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace zx::app {

namespace asio = boost::asio;

namespace {

using Outcome = shell::DialogOutcome;

// Held only by the dialog's callback: when the last copy of the callback goes without
// having reported, the channel closes and the waiting call learns the dialog is gone.
class DialogReply {
 public:
  explicit DialogReply(std::shared_ptr<Channel<Outcome>> channel) : channel_(std::move(channel)) {}
  DialogReply(const DialogReply&) = delete;
  DialogReply& operator=(const DialogReply&) = delete;
  ~DialogReply() {
    if (!sent_) channel_->close();
  }

  void send(Outcome outcome) {
    if (sent_) return;
    sent_ = true;
    channel_->try_send(boost::system::error_code{}, std::move(outcome));
  }

 private:
  std::shared_ptr<Channel<Outcome>> channel_;
  bool sent_ = false;
};

}  // namespace

asio::awaitable<std::optional<Outcome>> await_dialog(std::function<void(shell::DialogCallback)> show) {
  auto channel = std::make_shared<Channel<Outcome>>(co_await asio::this_coro::executor, 1);
  {
    auto reply = std::make_shared<DialogReply>(channel);
    show([reply](Outcome outcome) { reply->send(std::move(outcome)); });
  }
  auto [closed, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (closed) co_return std::nullopt;
  co_return std::move(outcome);
}

}  // namespace zx::app
