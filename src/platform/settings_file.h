#pragma once
// The user's settings file: where it lives, and reading and replacing it whole. Replacing writes
// a temporary file beside it and renames that over the old one, so a reader (or a crash) sees
// either the old file or the new one, never a part. Blocking; any thread, one writer at a time.

#include <expected>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace qd::platform {

// The folder of the settings, worked out from the environment on every call: Linux
// $XDG_CONFIG_HOME/Quendrile, else $HOME/.config/Quendrile; Windows %APPDATA%\Quendrile. Empty
// when neither is set: the settings are then not kept.
std::string settings_folder();

// The whole file; the error ENOENT / ERROR_FILE_NOT_FOUND when there is none.
std::expected<std::string, SysError> read_settings_file(std::string_view folder, std::string_view name);

// Creates the folder where missing (for the user alone), then replaces the file with `bytes`.
std::expected<void, SysError> replace_settings_file(std::string_view folder, std::string_view name,
                                                    std::string_view bytes);

// Whether an error of read_settings_file says there is no such file yet.
bool is_missing_file(SysError e);

}  // namespace qd::platform
