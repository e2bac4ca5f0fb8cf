#pragma once
// One argument of a Windows command line, written so that the program it starts reads it back
// as exactly that one argument (the rules every C runtime and CommandLineToArgvW share).

#include <string>
#include <string_view>

namespace qd::platform {

// `arg` in double quotes, with each quote escaped by a backslash and the backslashes before a
// quote (or the closing one) doubled; never split by spaces or tabs. Bytes pass unchanged, so
// UTF-8 or WTF-8 in gives the same out.
std::string quote_command_line_argument(std::string_view arg);

}  // namespace qd::platform
