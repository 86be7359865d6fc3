// One subscription: one tile of a viewer connection, showing one phone at one tier. Its
// task attaches to the phone's encoder, replays the encoder's cache, turns packets into
// zxstream messages for the connection's outgoing queue, and carries out the session's
// commands (tier, pause, key). Frames never wait for room: a slow viewer loses frames
// and resumes at the next key frame.
#pragma once

#include "bridge/src/stream/hub.hpp"
#include "bridge/src/stream/outgoing.hpp"
#include "common/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zx::stream {

// Counters of one subscription: written by its task, read by the session for the stats.
struct SubscriptionStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> switches{0};
};

struct SubscriptionCommand {
  enum class Kind { tier, pause, key };
  Kind kind = Kind::key;
  Tier tier = Tier::thumb;  // tier
  bool on = true;           // pause

  static SubscriptionCommand to_tier(Tier t) { return {Kind::tier, t, true}; }
  static SubscriptionCommand pause(bool on) { return {Kind::pause, Tier::thumb, on}; }
  static SubscriptionCommand key() { return {Kind::key, Tier::thumb, true}; }
};

// Periods that tests shorten.
struct SubscriptionTimings {
  Clock::duration text_send_limit = std::chrono::seconds(2);  // state, header and config messages
  Clock::duration reattach_period = std::chrono::seconds(1);   // looks for a stopped encoder
  Clock::duration closed_pause = std::chrono::milliseconds(200);
};

// What the viewer is told when the bridge ends a subscription by itself.
inline constexpr const char* kQueueFullText = "Hàng đợi gửi đầy";
// What a tile hears while its phone is not listed; it attaches once the phone is.
inline constexpr const char* kNoPhoneText = "Máy chưa kết nối";

namespace detail {

struct CommandState {
  explicit CommandState(std::shared_ptr<Notify> wake) : wake(std::move(wake)) {}
  const std::shared_ptr<Notify> wake;  // the subscription task's one wake-up
  std::mutex commands_lock;            // guards everything below
  std::deque<SubscriptionCommand> commands;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

// The session's end of a subscription's command channel: unbounded, never waits.
// Dropping it is what ends the subscription.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  CommandSender(CommandSender&& other) noexcept = default;
  CommandSender& operator=(CommandSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender() { leave(); }

  // A no-op once the task has ended.
  void send(const SubscriptionCommand& command) const {
    {
      std::lock_guard lock(state_->commands_lock);
      if (state_->receiver_gone) return;
      state_->commands.push_back(command);
    }
    state_->wake->notify();
  }

  // The task has ended (or is ending) by itself.
  [[nodiscard]] bool task_ended() const {
    std::lock_guard lock(state_->commands_lock);
    return state_->receiver_gone;
  }

 private:
  void leave() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->commands_lock);
      state_->sender_gone = true;
    }
    state_->wake->notify();
    state_.reset();
  }

  std::shared_ptr<detail::CommandState> state_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&& other) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver() { close(); }

  struct Take {
    std::optional<SubscriptionCommand> command;
    bool closed = false;  // the sender is gone and nothing waits
  };
  Take try_recv() {
    std::lock_guard lock(state_->commands_lock);
    if (!state_->commands.empty()) {
      Take take{state_->commands.front(), false};
      state_->commands.pop_front();
      return take;
    }
    return Take{std::nullopt, state_->sender_gone};
  }

  // Marks the task as ended for the session; later sends are dropped.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->commands_lock);
    state_->receiver_gone = true;
    state_->commands.clear();
  }

  [[nodiscard]] const std::shared_ptr<Notify>& wake() const { return state_->wake; }

 private:
  std::shared_ptr<detail::CommandState> state_;
};

inline std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto state = std::make_shared<detail::CommandState>(std::make_shared<Notify>());
  return {CommandSender(state), CommandReceiver(state)};
}

// The task of one subscription; returns when the session drops its command sender, or
// when the bridge ends the subscription by itself (the viewer is then told by one
// "error" state message, and the session frees the id).
boost::asio::awaitable<void> run_subscription(std::uint32_t id, std::string serial, Tier tier,
                                              std::shared_ptr<StreamHub> hub, OutgoingSender queue,
                                              std::shared_ptr<SubscriptionStats> stats, CommandReceiver commands,
                                              SubscriptionTimings timings = {});

}  // namespace zx::stream
