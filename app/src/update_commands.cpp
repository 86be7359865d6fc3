#include "app/src/update_commands.hpp"

namespace zx::app {

namespace {

bool update_pending(UpdaterShared& shared) {
  std::lock_guard lock(shared.ready_lock);
  return shared.pending.has_value();
}

}  // namespace

boost::json::object update_command(UpdaterShared& shared, UpdateCommand which) {
  // "Install" and "later" answer a countdown: with nothing downloaded there is none, and a
  // decision kept now would install or defer the next update without being asked.
  if ((which == UpdateCommand::install || which == UpdateCommand::later) && !update_pending(shared))
    return update_status_object(read_update_status(shared));
  switch (which) {
    case UpdateCommand::status:
      break;
    case UpdateCommand::check:
      shared.wake.wake();
      break;
    case UpdateCommand::install:
      {
        std::lock_guard lock(shared.decision_lock);
        shared.decision = UpdateDecision::install;
      }
      shared.wake.wake();
      break;
    case UpdateCommand::later:
      {
        std::lock_guard lock(shared.decision_lock);
        shared.decision = UpdateDecision::later;
      }
      // No page event: the answer carries the change, and the task's next "ready" follows.
      change_update_status(shared, [](DesktopUpdateStatus& status) {
        status.deferred = true;
        status.install_at.reset();
      });
      shared.wake.wake();
      break;
  }
  return update_status_object(read_update_status(shared));
}

}  // namespace zx::app
