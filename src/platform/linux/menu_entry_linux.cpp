// The right-click entries of GNOME Files, Dolphin and Nemo, each a file under the user's data
// folder that runs this program on the chosen folder.

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/path.h"
#include "platform/linux/menu_files.h"
#include "platform/menu_entry.h"

namespace qd::platform {

using namespace linux_impl;

namespace {

constexpr std::array<MenuTarget, 3> kTargets = {{
    {"nautilus-script", "nautilus/scripts/Analyze with Quendrile", true},
    // Dolphin runs a service menu only when it is executable.
    {"dolphin-service-menu", "kio/servicemenus/quendrile-analyze.desktop", true},
    {"nemo-action", "nemo/actions/quendrile-analyze.nemo_action", false},
}};

// Creates every missing folder of `dir` (absolute).
int make_dirs(const std::string& dir) {
    std::size_t pos = 1;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        const std::string part = dir.substr(0, next);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        pos = next + 1;
    }
    return 0;
}

class FileMenuStore final : public MenuEntryStore {
public:
    explicit FileMenuStore(std::string home) : home_(std::move(home)) {}

    std::optional<std::string> read_command(const MenuTarget& t) override {
        std::ifstream in(file_of(t), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return s.str();
    }

    std::expected<void, std::string> write_entry(const MenuTarget& t, std::string_view command) override {
        const std::string file = file_of(t);
        const std::string dir(path::parent(file));
        if (const int e = make_dirs(dir)) return fail(e);
        // Written beside the target and renamed over it, so a file manager never reads half.
        std::string tmp = dir + "/.quendrile-XXXXXX";
        const int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) return fail(errno);
        int err = 0;
        std::size_t done = 0;
        while (done < command.size() && err == 0) {
            const ssize_t n = ::write(fd, command.data() + done, command.size() - done);
            if (n < 0 && errno != EINTR) err = errno;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        if (err == 0 && fchmod(fd, t.executable ? 0755 : 0644) != 0) err = errno;
        if (err == 0 && fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && rename(tmp.c_str(), file.c_str()) != 0) err = errno;
        if (err != 0) {
            unlink(tmp.c_str());
            return fail(err);
        }
        return {};
    }

    std::expected<void, std::string> remove_entry(const MenuTarget& t) override {
        if (unlink(file_of(t).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(errno);
        return {};
    }

private:
    static std::unexpected<std::string> fail(int err) { return std::unexpected(error_text(SysError{err})); }
    std::string file_of(const MenuTarget& t) const { return home_ + "/" + std::string(t.location); }
    std::string home_;
};

}  // namespace

std::span<const MenuTarget> menu_targets() { return kTargets; }

std::string linux_impl::shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string linux_impl::desktop_exec_quote(std::string_view text) {
    // First the quoting of an Exec argument, then the escapes of a string value, then %%.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string expected_command(const MenuTarget& t, std::string_view exe) {
    const std::string caption(kMenuCaption);
    if (t.key == "nautilus-script") {
        // GNOME Files passes the selection as absolute paths, one a line; on a folder's
        // background nothing is selected and the working folder is the one shown.
        return "#!/bin/sh\n"
               "# " + caption + ": opens the chosen folder, or the one shown, in Quendrile.\n"
               "folder=$(printf '%s\\n' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | head -n 1)\n"
               "[ -d \"$folder\" ] || folder=$(pwd)\n"
               "exec " + shell_quote(exe) + " \"$folder\"\n";
    }
    if (t.key == "dolphin-service-menu") {
        // A service menu is only consulted for context menus; MimeType here scopes the entry to
        // folders and never makes the program a handler of anything.
        return "[Desktop Entry]\n"
               "Type=Service\n"
               "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
               "MimeType=inode/directory;\n"
               "Actions=analyzeWithQuendrile;\n"
               "\n"
               "[Desktop Action analyzeWithQuendrile]\n"
               "Name=" + caption + "\n"
               "Icon=folder\n"
               "Exec=" + desktop_exec_quote(exe) + " %f\n";
    }
    return "[Nemo Action]\n"
           "Name=" + caption + "\n"
           "Comment=Show what fills this folder\n"
           "Exec=" + desktop_exec_quote(exe) + " %F\n"
           "Icon-Name=folder\n"
           "Selection=s\n"
           "Extensions=dir;\n";
}

bool same_command(std::string_view stored, std::string_view expected) { return stored == expected; }

std::string linux_impl::user_data_home() {
    if (const char* x = getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
    std::string home;
    if (const char* h = getenv("HOME"); h && h[0] == '/') home = h;
    else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    return home + "/.local/share";
}

std::unique_ptr<MenuEntryStore> linux_impl::make_menu_entry_store(std::string data_home) {
    return std::make_unique<FileMenuStore>(std::move(data_home));
}

std::unique_ptr<MenuEntryStore> user_menu_entry_store() {
    return linux_impl::make_menu_entry_store(linux_impl::user_data_home());
}

}  // namespace qd::platform
