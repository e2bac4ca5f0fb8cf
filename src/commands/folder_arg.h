#pragma once
// The rule that turns typed or command-line text into an absolute folder path. Both rule sets
// are pure functions, available (and tested) on every platform; the platform layer says which
// one the program follows.

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace qd::commands {

using platform::PathStyle;

// Quotes and surrounding white space are stripped; options (leading '-'), texts of 32768
// characters or more, text that is not UTF-8 or holds a NUL, and relative paths give nothing. Windows rules:
// a bare drive such as d: becomes D:\, and a path needs a prefix (C:\, \\server\share, \\?\…,
// \\.\…). POSIX rules: a path must begin with '/'. Nothing else is changed: trailing
// separators stay.
std::optional<std::string> normalize_folder_arg(std::string_view text, PathStyle style);

// With this platform's rules.
std::optional<std::string> normalize_folder_arg(std::string_view text);

// The answer when normalize_folder_arg gives nothing, with example paths of the rule set.
std::string_view folder_arg_message(PathStyle style);
std::string_view folder_arg_message();

}  // namespace qd::commands
