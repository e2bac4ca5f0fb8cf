#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/log_file.h"
#include "platform/paths.h"

namespace qd::platform {

namespace {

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
    if (log_folder_is_shared(folder)) return private_folder(folder);
    return true;
}

bool write_all(int fd, std::string_view data) {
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

}  // namespace

LogAppend append_log(std::string_view line, std::uint64_t rotate_bytes) {
    LogAppend out;
    const std::string folder = log_folder();
    if (!make_folder(folder)) {
        out.failure = LogAppend::Failure::Folder;
        return out;
    }
    const std::string live = folder + "/quendrile.log";

    struct stat st;
    if (::stat(live.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_bytes) {
        // rename(2) replaces an existing target in one step.
        const std::string old = folder + "/quendrile.log.old";
        if (::rename(live.c_str(), old.c_str()) != 0) out.rotate_error = last_error();
    }

    const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        out.failure = LogAppend::Failure::Open;
        out.error = last_error();
        return out;
    }
    if (!write_all(fd, line)) {
        out.failure = LogAppend::Failure::Write;
        out.error = last_error();
    }
    ::close(fd);
    return out;
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[32];
    if (!localtime_r(&now, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "0000-00-00 00:00:00";
    return buf;
}

}  // namespace qd::platform
