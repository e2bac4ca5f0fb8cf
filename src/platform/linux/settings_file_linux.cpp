/*
 * Reads and replaces small settings files in the user's XDG config folder. Reads open the file
 * with O_NOFOLLOW, so a symbolic link at the final name fails (ELOOP) instead of being followed.
 * Writes go to a randomly named temporary file beside the target, which is flushed to disk and
 * then renamed over it. Readers therefore see either the old file or the new one, never a mix.
 * Missing folders are made for the owner alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/random.h"
#include "platform/settings_file.h"

namespace qd::platform {

namespace {

const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : nullptr;
}

std::string join(std::string_view base, std::string_view tail) {
    std::string out(base);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    out += tail;
    return out;
}

// Each missing folder of `path`, for the user alone.
bool make_folders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        // Each prefix that ends before a slash, and then the whole path, is made in turn:
        // "/home/u/x" tries "/home", "/home/u" and "/home/u/x". Folders that already exist
        // (EEXIST) are passed over and keep their modes.
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string settings_folder() {
    if (const char* config = absolute_env("XDG_CONFIG_HOME")) return join(config, "Quendrile");
    if (const char* home = absolute_env("HOME")) return join(home, ".config/Quendrile");
    return {};
}

std::expected<std::string, SysError> read_settings_file(std::string_view folder, std::string_view name) {
    const std::string path = join(folder, name);
    // A missing file gives ENOENT, which is_missing_file recognises.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(SysError{errno});
    std::string out;
    std::array<char, 8192> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int e = errno;
            ::close(fd);
            return std::unexpected(SysError{e});
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, SysError> replace_settings_file(std::string_view folder, std::string_view name,
                                                    std::string_view bytes) {
    const std::string dir(folder);
    if (!make_folders(dir)) return std::unexpected(SysError{errno});
    // A name of its own for each writer, so two copies of the program never share a temporary.
    std::array<unsigned char, 8> r{};
    // Any failure here is reported as EIO rather than its own code.
    if (!fill_random(r)) return std::unexpected(SysError{EIO});
    // The 8 random bytes become 16 lowercase hex digits after a hidden ".<name>.tmp-" prefix.
    std::string tmp = join(dir, ".");
    tmp += name;
    tmp += ".tmp-";
    for (const unsigned char c : r) {
        tmp += "0123456789abcdef"[c >> 4];
        tmp += "0123456789abcdef"[c & 15];
    }
    // O_EXCL fails on an existing name instead of writing into another file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(SysError{errno});
    const auto fail = [&](int e) -> std::expected<void, SysError> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(SysError{e});
    };
    // A write may take fewer bytes than asked; the loop resumes from `done`.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<std::size_t>(n);
    }
    // On the disk before the rename makes it the file, so a crash leaves one whole version.
    if (::fsync(fd) != 0) return fail(errno);
    // close can report a delayed write error, so its failure also discards the temporary file.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(SysError{e});
    }
    // Within one folder, rename swaps the target in one step, replacing any earlier version.
    if (::rename(tmp.c_str(), join(dir, name).c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(SysError{e});
    }
    return {};
}

bool is_missing_file(SysError e) { return e.code == ENOENT; }

}  // namespace qd::platform
