#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace qd::platform {

namespace {

// XDG base-directory variables count only when set to an absolute path.
const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : nullptr;
}

std::string temp_folder() {
    const char* tmp = absolute_env("TMPDIR");
    std::string dir = tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string join(std::string base, std::string_view tail) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base != "/") base += '/';
    base += tail;
    return base;
}

}  // namespace

std::string log_folder() {
    if (const char* state = absolute_env("XDG_STATE_HOME")) return join(state, "Quendrile");
    if (const char* home = absolute_env("HOME")) return join(home, ".local/state/Quendrile");
    return join(temp_folder(), "Quendrile");
}

bool log_folder_is_shared(const std::string& folder) {
    return folder == join(temp_folder(), "Quendrile");
}

PathStyle native_path_style() { return PathStyle::Posix; }

}  // namespace qd::platform
