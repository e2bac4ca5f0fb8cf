// The desktop window lives in quendrile-desktop beside this program; hand the whole command
// line over to it. Scans and browser mode then start without loading the window toolkit.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/core.h"
#include "platform/errors.h"

namespace qd::lib::detail {

namespace {
std::string own_folder() {
    std::string buf(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    const auto slash = buf.rfind('/');
    return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}
}  // namespace

int run_desktop(const RunOptions& options) {
    const std::string program = own_folder() + "/quendrile-desktop";
    std::vector<char*> argv;
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return fatal(fmt::format("The desktop window could not be started ({}): {}", program,
                             platform::error_text(platform::last_error())));
}

}  // namespace qd::lib::detail
