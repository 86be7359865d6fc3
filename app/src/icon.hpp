// The application's icon: the same icon group the Windows executable carries
// (app/icons/icon.ico, compiled into the program), read into the images every window
// shows.
#pragma once

#include "shell/shell.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zx::app {

// The images of an icon file, in its directory's order. Only PNG-encoded images are
// taken (ours are all PNG); a directory that does not hold gives none at all.
std::vector<shell::IconImage> read_icon_group(std::span<const std::uint8_t> file);

// The icon file compiled into the program.
std::span<const std::uint8_t> icon_group_file();

}  // namespace zx::app
