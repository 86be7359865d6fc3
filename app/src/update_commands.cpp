#include "app/src/update_commands.hpp"

namespace zx::app {

boost::json::object update_command(UpdaterShared& shared, UpdateCommand which) {
  // "Install" and "later" are kept whatever the task is doing: the task reads them only
  // when a countdown wait ends, so one given early waits there for the next countdown.
  // With updates off there is no task, and "later" still shows as deferred.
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
