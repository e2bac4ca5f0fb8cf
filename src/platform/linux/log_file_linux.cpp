#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"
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

// The folder's failure, if any (no code when it exists but is not private).
std::optional<SysError> make_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return SysError{ec.value()};
    if (!std::filesystem::is_directory(folder, ec)) return SysError{ec ? ec.value() : ENOTDIR};
    if (log_folder_is_shared(folder) && !private_folder(folder)) return SysError{};
    return std::nullopt;
}

// Read access only serves the look at the last byte; a file we may only append to still takes
// the line.
int open_live(const std::string& live, bool& readable) {
    readable = true;
    int fd = ::open(live.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    return fd;
}

// Whether the file stops inside a line: a piece a full disk cut off, in this copy or another.
bool ends_mid_line(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

ssize_t write_once(int fd, std::string_view data) {
    ssize_t n;
    do n = ::write(fd, data.data(), data.size());
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

LogAppend append_log(std::span<const std::string> lines, std::uint64_t rotate_bytes) {
    LogAppend out;
    const std::string folder = log_folder();
    if (auto failed = make_folder(folder)) {
        out.failure = LogAppend::Failure::Folder;
        out.error = *failed;
        return out;
    }
    const std::string live = folder + "/quendrile.log";

    struct stat st;
    if (::stat(live.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_bytes) {
        // rename(2) replaces an existing target in one step.
        const std::string old = folder + "/quendrile.log.old";
        if (::rename(live.c_str(), old.c_str()) != 0) out.rotate_error = last_error();
    }

    bool readable = false;
    const int fd = open_live(live, readable);
    if (fd < 0) {
        out.failure = LogAppend::Failure::Open;
        out.error = last_error();
        return out;
    }
    bool mid_line = readable && ends_mid_line(fd);
    std::string joined;
    for (const std::string& line : lines) {
        std::string_view data = line;
        if (mid_line) {
            joined = '\n' + line;
            data = joined;
        }
        const ssize_t n = write_once(fd, data);
        if (n == static_cast<ssize_t>(data.size())) {
            ++out.written;
            mid_line = false;
            continue;
        }
        out.failure = LogAppend::Failure::Write;
        out.error = last_error();
        if (n > 0) {
            // Cut short: the system takes no more of it. The write that closes the piece also
            // tells why (a full disk says so only to the write after the short one).
            out.error = write_once(fd, "\n") == 1 ? SysError{ENOSPC} : last_error();
        }
        break;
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

std::string local_date_text(std::int64_t ms) {
    if (ms == kNoTime) return "an unknown date";
    // Floor division: a moment before 1970 still falls in its own second.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    if (!localtime_r(&secs, &local)) return "an unknown date";
    char buf[128];
    std::size_t n = 0;
    // The program never switches its own locale; the user's time forms are read from the
    // environment here alone.
    if (locale_t user = newlocale(LC_TIME_MASK, "", locale_t(0))) {
        const char* name = getenv("LC_ALL");
        if (!name || !*name) name = getenv("LC_TIME");
        if (!name || !*name) name = getenv("LANG");
        const std::string_view chosen = name ? name : "";
        if (!chosen.empty() && chosen != "C" && chosen != "POSIX" && !chosen.starts_with("C."))
            n = strftime_l(buf, sizeof buf, "%x %X", &local, user);
        freelocale(user);
    }
    if (n == 0) n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return n == 0 ? "an unknown date" : std::string(buf, n);
}

}  // namespace qd::platform
