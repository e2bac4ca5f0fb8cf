// The desktop window lives in quendrile-desktop beside this program; hand the whole command
// line over to it. Scans and browser mode then start without loading the window toolkit.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/core.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qd::app::detail {

int run_desktop(const RunOptions& options) {
    auto self = platform::executable_path();
    if (!self) return fatal(fmt::format("The desktop window could not be started: {}", platform::error_text(self.error())));
    const std::string program = platform::path::join(platform::path::parent(*self), "quendrile-desktop");
    std::vector<std::string> args = options.args;
    if (args.empty()) args.push_back(program);
    const platform::SysError failed = platform::replace_process(program, args);
    return fatal(fmt::format("The desktop window could not be started ({}): {}", program,
                             platform::error_text(failed)));
}

}  // namespace qd::app::detail
