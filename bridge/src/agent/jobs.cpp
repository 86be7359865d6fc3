#include "bridge/src/agent/jobs.hpp"

#include "bridge/src/device_list.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"
#include "device/adb.hpp"
#include "device/scheduler.hpp"

#include <algorithm>

namespace zx::bridge {

namespace asio = boost::asio;

namespace {

using JobResult = std::expected<std::string, std::string>;

Deadline deadline_after(std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit > Deadline::max() - now) return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The registry's device shell, but on the job's own token, so that the guard around it
// and the permit wait and the adb exchange all answer to the same token. `shell_started`
// tells the caller which cancellation text applies; it outlives this coroutine because
// the guard returns only after every branch has ended.
asio::awaitable<JobResult> shell_under_permit(std::shared_ptr<device::DeviceRegistry> registry, std::string serial,
                                              std::string command, std::chrono::nanoseconds listing_limit,
                                              const CancelToken& token, bool& shell_started) {
  auto permit = co_await device::acquire_device_permit(registry->scheduler(), serial, token);
  if (!permit) co_return std::unexpected(device::format_scheduler_error(permit.error()));
  shell_started = true;
  auto output = co_await device::run_adb_shell(registry->adb(), serial, std::move(command), token);
  if (!output) co_return std::unexpected(device::format_adb_error(output.error()));
  // adb ends the shell streams of a phone that goes away as if its command had finished:
  // the output is an answer only while the phone is still attached. Only a listing that
  // comes back without the phone (or with it in another state) says so; one that fails
  // (the adb server restarting, busy or silent) says nothing, and the command's result
  // stands: the listing has a short limit of its own, or a silent server would let the
  // job's limit replace the output with the time-out text.
  auto listed = co_await run_with_timeout(device::list_adb_devices(registry->adb(), token),
                                          std::chrono::duration_cast<Clock::duration>(listing_limit));
  const bool gone = listed && *listed && !std::ranges::any_of(**listed, [&](const device::AdbDeviceEntry& entry) {
    return entry.serial == serial && entry.state == "device";
  });
  if (gone) co_return std::unexpected(std::string(kDeviceGone));
  co_return std::move(*output);
}

}  // namespace

std::string job_timeout_text(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Lệnh chạy quá " + std::to_string(seconds < 0 ? 0 : seconds) + " giây chưa xong.";
}

asio::awaitable<JobResult> run_device_job(std::shared_ptr<device::DeviceRegistry> registry, std::string serial,
                                          std::string command, std::chrono::nanoseconds limit,
                                          std::chrono::nanoseconds listing_limit) {
  // The scheduler refuses a blank id before it looks at the token; so must the guard.
  if (trim_ws(serial).empty())
    co_return std::unexpected(device::format_scheduler_error(device::SchedulerError::EmptyDeviceId));
  // Fixed before anything waits, so the limit covers the wait for the phone's turn.
  const Deadline deadline = deadline_after(limit);
  // Dropped, never cancelled, when the job ends; the guard's own cancellation of the
  // losing branch is what gives back the permit and closes the adb connection.
  const CancelToken token = registry->issue_cancel_token();
  bool shell_started = false;
  auto ended = co_await run_guarded(
      shell_under_permit(registry, std::move(serial), std::move(command), listing_limit, token, shell_started), &token,
      deadline);
  if (!ended) {
    if (ended.error() == GuardEnd::timed_out) co_return std::unexpected(job_timeout_text(limit));
    // The root token was cancelled: the text of whichever step was waiting.
    co_return std::unexpected(shell_started ? device::format_adb_error({device::AdbError::Kind::Cancelled, {}})
                                            : device::format_scheduler_error(device::SchedulerError::Cancelled));
  }
  if (!*ended) co_return std::unexpected(std::move(ended->error()));
  co_return utf8_lossy(**ended);
}

}  // namespace zx::bridge
