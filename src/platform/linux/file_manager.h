#pragma once
// The session's file manager on Linux: the org.freedesktop.FileManager1 D-Bus interface, with
// xdg-open on the folder as the fallback for showing an item.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace qd::platform::linux_impl {

// The argument vector of the fallback: xdg-open on the folder (a file's parent folder).
std::vector<std::string> fallback_open_argv(std::string_view path, ItemKind kind);

}  // namespace qd::platform::linux_impl
