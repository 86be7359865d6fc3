// The page's four update commands: each makes its change and answers with the status.
#pragma once

#include "app/src/update_status.hpp"

#include <boost/json/object.hpp>

namespace zx::app {

enum class UpdateCommand { status, check, install, later };

boost::json::object update_command(UpdaterShared& shared, UpdateCommand which);

}  // namespace zx::app
