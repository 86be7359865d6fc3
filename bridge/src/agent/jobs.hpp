// Device jobs: one shell command on one phone, through the phone's queue in the device
// scheduler, under a limit that covers the wait for the phone as well as the command.
// The one road by which the bridge runs shell commands on phones.
#pragma once

#include "device/devices.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace zx::bridge {

// The device listing after a shell, which tells a phone that went away from a command
// that finished. An adb server that does not answer it soon says nothing either way, so
// it waits no longer than this, well within any job's own limit.
inline constexpr std::chrono::nanoseconds kGoneListingLimit = std::chrono::seconds(3);

// The printed bytes as UTF-8 text (invalid sequences become U+FFFD), or an error text:
// the scheduler's or the adb client's own, or the time-out text. Nothing is spawned:
// the job runs inside the awaiting task, which must run on a strand (common/task.hpp).
// `listing_limit` bounds the listing after the shell; tests shorten it.
boost::asio::awaitable<std::expected<std::string, std::string>> run_device_job(
    std::shared_ptr<device::DeviceRegistry> registry, std::string serial, std::string command,
    std::chrono::nanoseconds limit, std::chrono::nanoseconds listing_limit = kGoneListingLimit);

// "Lệnh chạy quá {} giây chưa xong." with the limit's whole seconds.
std::string job_timeout_text(std::chrono::nanoseconds limit);

}  // namespace zx::bridge
