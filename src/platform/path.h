#pragma once
// Path text rules: the separator, joining a name to a folder, the folder of a path and its last
// name. Pure functions on text (nothing is asked of the file system), with both platforms' rules
// available everywhere so each is tested on any machine; the one-argument forms follow this
// program's own platform.

#include <string>
#include <string_view>

#include "platform/paths.h"

namespace qd::platform::path {

char separator(PathStyle style);
inline char separator() { return separator(native_path_style()); }

// The length of the root part: "/" (POSIX); "C:\", "\\server\share\", "\\?\C:\" (Windows);
// 0 for a relative path.
std::size_t root_length(std::string_view path, PathStyle style);

// `base` and `name` with one separator between them, none added after a root that already ends
// in one ("/" + "a" is "/a", "C:\" + "a" is "C:\a"), nor when `base` is empty.
void append(std::string& base, std::string_view name, PathStyle style);
inline void append(std::string& base, std::string_view name) { append(base, name, native_path_style()); }
std::string join(std::string_view base, std::string_view name, PathStyle style);
inline std::string join(std::string_view base, std::string_view name) {
    return join(base, name, native_path_style());
}

// The folder holding the item `path` names, trailing separators ignored: "/a/b/" -> "/a",
// "/a" -> "/", "C:\a" -> "C:\". Empty for a root or a path without a separator.
std::string_view parent(std::string_view path, PathStyle style);
inline std::string_view parent(std::string_view path) { return parent(path, native_path_style()); }

// The last name of `path`, trailing separators ignored: "/a/b/" -> "b". Empty for a root.
std::string_view last_component(std::string_view path, PathStyle style);
inline std::string_view last_component(std::string_view path) {
    return last_component(path, native_path_style());
}

}  // namespace qd::platform::path
