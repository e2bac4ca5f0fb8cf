/*
 * Works out, for Linux, where the program keeps its logs and data and where its own executable
 * lives. The log and data folders follow the XDG base-directory variables, then HOME. When neither
 * is usable, logs fall back to a folder under the temporary directory and data to an empty string.
 * log_folder_is_shared recognises that log fallback. executable_path reads /proc/self/exe and, for
 * the desktop binary, answers with the launcher beside it.
 */
#include <unistd.h>

#include <cerrno>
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
    // No doubled slash at the root: join("/", "x") gives "/x", and join("/home/a/", "x") gives
    // "/home/a/x".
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

std::string data_folder() {
    if (const char* data = absolute_env("XDG_DATA_HOME")) return join(data, "Quendrile");
    if (const char* home = absolute_env("HOME")) return join(home, ".local/share/Quendrile");
    // An empty result means there is no data folder; callers must handle that.
    return {};
}

bool log_folder_is_shared(const std::string& folder) {
    // Builds the same path log_folder's last fallback builds, so it matches when that fallback was
    // taken.
    return folder == join(temp_folder(), "Quendrile");
}

PathStyle native_path_style() { return PathStyle::Posix; }

std::expected<std::string, SysError> executable_path() {
    std::string buf(4096, '\0');
    for (;;) {
        // readlink neither terminates nor reports truncation; a result filling the whole buffer
        // may be cut short, so the buffer doubles (4096, 8192, ...) and the read repeats.
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(SysError{errno});
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            // The window runs in quendrile-desktop, started by quendrile beside it; menu entries
            // name quendrile, so every mode writes and checks the same command.
            constexpr std::string_view kDesktop = "/quendrile-desktop";
            if (buf.ends_with(kDesktop)) {
                std::string launcher = buf.substr(0, buf.size() - kDesktop.size()) + "/quendrile";
                // The launcher is only returned when it exists and is executable; otherwise the
                // desktop binary's own path is.
                if (access(launcher.c_str(), X_OK) == 0) return launcher;
            }
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}


}  // namespace qd::platform
