#include "app/src/exit.hpp"

#include "app/src/updater.hpp"
#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>

namespace zx::app {

void shutdown_bridge_with_timeout(shell::Shell& shell, std::shared_ptr<bridge::BridgeHandle> handle,
                                  std::chrono::steady_clock::duration limit) {
  // The shut-down runs as a task of its own and is not cancelled at the limit: it is
  // only no longer waited for. Its own strand: it races limits against the hub link's end.
  auto done = zx::spawn(shell.runtime(), bridge::shutdown_bridge_service(std::move(handle)), boost::asio::use_future);
  done.wait_for(limit);
}

void finish_app(shell::Shell& shell) {
  if (auto desk = shell.state<bridge::BridgeHandle>("desk")) shutdown_bridge_with_timeout(shell, std::move(desk));
  if (auto upd = shell.state<UpdaterShared>("upd")) install_deferred_update(shell, *upd);
}

void handle_app_exit(shell::Shell& shell, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  finish_app(shell);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still run on the run time: the process ends without unwinding them. The
  // shut-down has already waited (within its own limit) for the forward port's tunnels
  // to send their closes.
  std::_Exit(0);
}

}  // namespace zx::app
