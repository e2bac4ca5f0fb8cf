// The desktop window lives in quendrile-desktop beside this program; hand the whole command
// line over to it. Scans and browser mode then start without loading the window toolkit.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/core.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/paths.h"

namespace qd::lib::detail {

int run_desktop(const RunOptions& options) {
    auto self = platform::executable_path();
    if (!self) return fatal(fmt::format("The desktop window could not be started: {}", platform::error_text(self.error())));
    const std::string program = platform::path::join(platform::path::parent(*self), "quendrile-desktop");
    std::vector<char*> argv;
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return fatal(fmt::format("The desktop window could not be started ({}): {}", program,
                             platform::error_text(platform::last_error())));
}

}  // namespace qd::lib::detail
