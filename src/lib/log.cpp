#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"

namespace qd {

namespace {

std::mutex g_log_lock;

void to_stderr(const std::string& text) noexcept {
    // Nobody may see this (a windowed program has no console); a failure here is dropped.
    [[maybe_unused]] const auto n = std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// In a folder every user can write to, someone else could have made "Quendrile" first (or a
// link by that name) to catch or redirect our lines: only a private folder of our own is used.
bool private_folder(const std::string& folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool make_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    if (!std::filesystem::is_directory(folder, ec)) return false;
    if (platform::log_folder_is_shared(folder)) return private_folder(folder);
    return true;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[32];
    if (!localtime_r(&now, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "0000-00-00 00:00:00";
    return buf;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void log_line_locked(std::string_view message) {
    const std::string folder = platform::log_folder();
    if (!make_folder(folder)) {
        to_stderr("[quendrile] " + std::string(message) + "\n");
        return;
    }
    const std::string live = folder + "/quendrile.log";

    struct stat st;
    if (::stat(live.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > LOG_ROTATE_BYTES) {
        // rename(2) replaces an existing target in one step.
        const std::string old = folder + "/quendrile.log.old";
        if (::rename(live.c_str(), old.c_str()) != 0)
            to_stderr("[quendrile] log rotation failed: " + platform::error_text(platform::last_error()) +
                      "\n");
    }

    std::string line = timestamp();
    line += ' ';
    line += message;
    line += '\n';

    const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        to_stderr("[quendrile] log open failed: " + platform::error_text(platform::last_error()) +
                  " \u2014 " + std::string(message) + "\n");
        return;
    }
    if (!write_all(fd, line))
        to_stderr("[quendrile] log write failed: " + platform::error_text(platform::last_error()) +
                  "\n");
    ::close(fd);
}

}  // namespace

void log_line(std::string_view message) noexcept {
    try {
        std::lock_guard lock(g_log_lock);
        log_line_locked(message);
    } catch (...) {
        // Out of memory while composing: nothing sensible is left to do.
    }
}

}  // namespace qd
