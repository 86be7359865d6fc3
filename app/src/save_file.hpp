// Saving a text the page produced (an export, a log) to a file the user picks in the
// system's save dialog. The only command that writes where the user chooses.
#pragma once

#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zx::app {

inline constexpr std::size_t kSaveMaxBytes = 67108864;
inline constexpr std::size_t kSaveNameChars = 150;

// Answers the saved path, null when the user cancelled, or a text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> desktop_save_file(shell::Shell& shell,
                                                                                         std::string name,
                                                                                         std::string contents);

// ---- pure steps

// The first 150 characters, with \ / : * ? " < > | and control characters as '_'.
std::string safe_save_name(std::string_view name);

// The text after the last '.' unless that '.' starts the name; none when empty.
std::optional<std::string> save_name_extension(std::string_view safe_name);

// Title, proposed name and, with an extension, one filter labelled in upper case.
shell::SaveDialogOptions save_dialog_options(std::string_view name);

// Writes beside the target and renames over it, so a failed write leaves the existing
// file as it was; fails with "Không ghi được tệp: {}".
std::expected<void, std::string> write_saved_file(const std::filesystem::path& target, std::string_view contents);

}  // namespace zx::app
