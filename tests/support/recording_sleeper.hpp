// A stand-in for the encoder task's waits between attempts: records every wait asked
// for and waits only a fraction of it, so tests see the real schedule at speed.
#pragma once

#include "bridge/src/stream/hub.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <vector>

namespace zx::test {

class RecordingSleeper : public stream::StreamSleeper {
 public:
  explicit RecordingSleeper(int divisor) : divisor_(divisor) {}

  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    {
      std::lock_guard lock(waits_lock_);
      waits_.push_back(d);
    }
    co_await StreamSleeper::sleep(d / divisor_);
  }

  std::vector<std::chrono::steady_clock::duration> recorded() {
    std::lock_guard lock(waits_lock_);
    return waits_;
  }

 private:
  const int divisor_;
  std::mutex waits_lock_;
  std::vector<std::chrono::steady_clock::duration> waits_;
};

}  // namespace zx::test
