// Linux listing: openat(O_DIRECTORY|O_NOFOLLOW) from the parent's descriptor, getdents64 into a
// large buffer, one statx per entry with AT_SYMLINK_NOFOLLOW; no file is ever opened.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"

namespace qd::platform {

namespace {

// O_DIRECTORY makes opening a non-folder fail; O_CLOEXEC keeps descriptors out of child processes.
// Only open_subdir adds O_NOFOLLOW, so open_dir follows the folder the user named.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether statx reports STATX_ATTR_MOUNT_ROOT here. Where it does not, mount points are told
// by a change of device number, so every open folder remembers its device.
bool mount_root_reported() {
    // Asked once per process, of the root folder; the static's initialisation is thread-safe.
    static const bool reported = [] {
        struct statx sx;
        if (statx(AT_FDCWD, "/", AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
        return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    }();
    return reported;
}

// Takes ownership of fd: on a failed fstat it closes fd before returning the error, so nothing
// leaks. The device is kept only for query_entry's fallback test.
std::expected<DirHandle, SysError> adopt(int fd) {
    std::uint64_t dev = 0;
    if (!mount_root_reported()) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            SysError e = last_error();
            ::close(fd);
            return std::unexpected(e);
        }
        dev = st.st_dev;
    }
    return DirHandle(fd, dev);
}

// Opens a path longer than PATH_MAX by handing the kernel pieces of it, each below the limit.
int open_long_path(std::string_view path) {
    int dirfd = AT_FDCWD;
    // Each piece is opened relative to the previous descriptor, which is then closed; errno is
    // saved across that close so the caller's last_error reports the openat failure.
    const auto step = [&dirfd](const std::string& piece) {
        const int fd = ::openat(dirfd, piece.c_str(), kDirFlags);
        const int saved = errno;
        if (dirfd != AT_FDCWD) ::close(dirfd);
        dirfd = fd;
        errno = saved;
        return fd >= 0;
    };
    std::string piece;
    // An absolute path keeps its leading "/" in the first piece so it resolves from the root, not
    // the working folder.
    if (path.front() == '/') piece = "/";
    std::size_t pos = piece.size();
    // The <= lets the last component, which has no slash after it, be handled.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view comp = path.substr(pos, next - pos);
        pos = next + 1;
        // Empty components from "//" or a trailing slash are skipped.
        if (comp.empty()) continue;
        // A single name this long cannot be handed to the kernel at all.
        if (comp.size() >= PATH_MAX - 1) {
            if (dirfd != AT_FDCWD) ::close(dirfd);
            errno = ENAMETOOLONG;
            return -1;
        }
        // Pieces are sent before they would reach PATH_MAX, so each openat gets a string below the
        // limit.
        if (piece.size() + comp.size() + 1 >= PATH_MAX - 1) {
            if (!step(piece)) return -1;
            piece.clear();
        }
        if (!piece.empty() && piece.back() != '/') piece.push_back('/');
        piece.append(comp);
    }
    if (!piece.empty() && !step(piece)) return -1;
    // Where nothing was opened, the working folder itself is opened so the caller always receives
    // its own descriptor.
    if (dirfd == AT_FDCWD) dirfd = ::open(".", kDirFlags);
    return dirfd;
}

// Times before the epoch, and seconds whose milliseconds would overflow, become kNoTime; sec 1 and
// nsec 999999999 give 1999 (truncated).
std::int64_t to_ms(std::int64_t sec, std::uint32_t nsec) {
    if (sec < 0 || sec > INT64_MAX / 1000 - 1) return kNoTime;
    return sec * 1000 + static_cast<std::int64_t>(nsec / 1000000);
}

// Large enough that one getdents64 call returns many records at once.
constexpr std::size_t kListBuffer = 128 * 1024;

struct ListBuffer {
    std::vector<char> bytes = std::vector<char>(kListBuffer);
};
// One buffer per thread: readers on different threads never share it, but a second reader on the
// same thread would overwrite the first's records.
thread_local ListBuffer t_list;

}  // namespace

// The self-move check matters because close() runs first and would otherwise shut the handle being
// moved in.
DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
    if (this != &o) {
        close();
        native_ = o.native_;
        device_ = o.device_;
        o.native_ = -1;
    }
    return *this;
}

// Safe to call repeatedly; the destructor calls it again after an explicit close.
void DirHandle::close() noexcept {
    if (native_ != -1) {
        ::close(static_cast<int>(native_));
        native_ = -1;
    }
}

std::expected<DirHandle, SysError> open_dir(std::string_view path) {
    if (path.empty()) return std::unexpected(SysError{ENOENT});
    int fd;
    // Both branches follow links in every component; only the long one splits the path.
    if (path.size() < PATH_MAX) {
        const std::string p(path);
        fd = ::open(p.c_str(), kDirFlags);
    } else {
        fd = open_long_path(path);
    }
    if (fd < 0) return std::unexpected(last_error());
    return adopt(fd);
}

std::expected<DirHandle, SysError> open_subdir(const DirHandle& parent, const char* name) {
    // `name` is a single component, and O_NOFOLLOW makes a link there fail instead of being
    // opened.
    const int fd = ::openat(static_cast<int>(parent.native()), name, kDirFlags | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return adopt(fd);
}

// n == 0 is the end and n < 0 a failure (broke_off); done_ then stops further getdents64 calls.
bool DirReader::fill() {
    if (done_) return false;
    char* buf = t_list.bytes.data();
    const ssize_t n = getdents64(static_cast<int>(dir_.native()), buf, kListBuffer);
    if (n <= 0) {
        done_ = true;
        broke_off_ = n < 0;
        return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
}

// Records are packed at d_reclen strides. The name points into the thread's buffer and stays valid
// only until the next fill.
bool DirReader::next(const char*& name, std::size_t& len, EntryKind& hint) {
    for (;;) {
        if (pos_ >= end_ && !fill()) return false;
        auto* d = reinterpret_cast<struct dirent64*>(t_list.bytes.data() + pos_);
        pos_ += d->d_reclen;
        const char* n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        switch (d->d_type) {
            case DT_DIR: hint = EntryKind::Folder; break;
            case DT_LNK: hint = EntryKind::Skip; break;
            case DT_UNKNOWN: hint = EntryKind::Unknown; break;
            default: hint = EntryKind::File; break;  // regular files, fifos, sockets, devices
        }
        name = n;
        len = std::strlen(n);
        return true;
    }
}

EntryInfo query_entry(const DirHandle& dir, const char* name, EntryKind hint) {
    EntryInfo info;
    // A link reported by the listing is taken as is, with no statx.
    if (hint == EntryKind::Skip) {
        info.kind = EntryKind::Skip;
        return info;
    }
    struct statx sx;
    // Folders need only type and blocks, files the full set; the kernel may fill fields beyond or
    // short of this mask, hence the stx_mask checks below.
    const unsigned mask = hint == EntryKind::Folder ? (STATX_TYPE | STATX_BLOCKS)
                                                    : (STATX_TYPE | STATX_SIZE | STATX_MTIME |
                                                       STATX_BLOCKS | STATX_NLINK | STATX_INO);
    // AT_SYMLINK_NOFOLLOW queries a link itself, AT_NO_AUTOMOUNT does not trigger an automount,
    // and AT_STATX_DONT_SYNC takes cached attributes on network file systems.
    if (statx(static_cast<int>(dir.native()), name,
              AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, mask, &sx) != 0) {
        // Any failure, not found or permission denied alike, leaves the entry Gone.
        return info;  // Gone
    }
    const mode_t type = sx.stx_mode & S_IFMT;
    // The type is read again because the hint may be Unknown or out of date: a Folder hint that is
    // now a link becomes Skip.
    if (type == S_IFLNK) {
        info.kind = EntryKind::Skip;
    } else if (type == S_IFDIR) {
        bool mount_root;
        // The kernel's mount-root flag where it reports one, otherwise a device different from the
        // parent's recorded device.
        if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
            mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        else
            mount_root = makedev(sx.stx_dev_major, sx.stx_dev_minor) != dir.device();
        info.kind = mount_root ? EntryKind::Skip : EntryKind::Folder;
        info.mount_point = mount_root;
        info.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        // The folder's own blocks come with the same call wherever the file system fills them.
        if (sx.stx_mask & STATX_BLOCKS) info.allocated = sx.stx_blocks * 512;
    } else {
        info.kind = EntryKind::File;
        info.size = sx.stx_size;
        info.modified = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        // Without a block count the logical size stands in for the space on disk.
        info.allocated = (sx.stx_mask & STATX_BLOCKS) ? sx.stx_blocks * 512 : sx.stx_size;
        info.links = (sx.stx_mask & STATX_NLINK) ? sx.stx_nlink : 1;
        info.file_id = sx.stx_ino;
        info.volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    }
    return info;
}

std::uint64_t folder_allocated(const DirHandle& dir) {
    struct stat st;
    if (::fstat(static_cast<int>(dir.native()), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool is_folder(std::string_view path) {
    if (path.empty()) return false;
    // stat follows links, as the folder test of a scan target requires.
    if (path.size() < PATH_MAX) {
        const std::string p(path);
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Too long for stat: success in opening it as a folder is the test.
    return open_dir(path).has_value();
}

// Failures are ignored; the process keeps its current limit.
void raise_open_file_limit() noexcept {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

std::size_t spare_handles() noexcept {
    struct rlimit rl;
    // An unreadable or unlimited limit counts as no limit.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    // The limit bounds descriptor numbers, so only those below it take up room.
    std::size_t open = 0;
    // The listing's own descriptor is not counted, and "." and ".." fail the number parse.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long fd = std::strtoul(e->d_name, &end, 10);
            if (end != e->d_name && *end == 0 && fd < limit && static_cast<int>(fd) != own) ++open;
        }
        ::closedir(d);
    } else if (errno == EMFILE || errno == ENFILE) {
        return 0;
    } else {
        // No /proc: ask each possible descriptor, up to a bound that keeps this quick.
        const std::size_t probe = std::min<std::size_t>(limit, 65536);
        for (std::size_t fd = 0; fd < probe; ++fd)
            if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
    // Never below zero, even where more are open than the limit.
    return limit > open ? limit - open : 0;
}

std::optional<std::uint64_t> blocks_read() noexcept {
    struct rusage ru;
    // A negative count is treated as no count.
    if (getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_inblock < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ru.ru_inblock);
}

bool is_out_of_handles(SysError e) noexcept { return e.code == EMFILE || e.code == ENFILE; }

bool names_ignore_case() { return false; }

}  // namespace qd::platform
