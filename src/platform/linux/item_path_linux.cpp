// Reaching an item of a scanned tree without following anything below the scanned folder:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV from the scanned folder's
// descriptor, or, where the kernel has no openat2, one openat(O_NOFOLLOW) per folder with the
// walker's own mount-point test. Descriptors are O_PATH: they need no read permission on the
// folders and serve only as the base of *at calls.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/path.h"
#include "platform/fs.h"
#include "platform/linux/item_path_linux.h"

namespace qd::platform {

namespace {

constexpr int kReachFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::atomic<bool> g_forced_component_walk{false};
std::atomic<bool> g_no_openat2{false};  // the kernel answered ENOSYS (or does not know the flags)

// How often a resolution that the kernel saw race with a rename or mount is tried again.
constexpr int kRaceRetries = 8;

ReachError changed() { return ReachError{true, {}}; }

// Errors that mean the path does not lead where the tree says any more; "not found" says nothing
// is there at all.
ReachError reach_failure(int err) {
    if (err == ENOENT) return ReachError{true, SysError{ENOENT}, true};
    if (err == ENOTDIR || err == ELOOP || err == EXDEV) return changed();
    return ReachError{false, SysError{err}};
}

FileIdentity identity_of_stat(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

FileIdentity identity_of_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    return identity_of_stat(st);
}

// Owns a descriptor for the length of one resolution.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

DirHandle to_handle(Fd fd) {
    const int raw = fd.get();
    struct stat st;
    const std::uint64_t dev = fstat(raw, &st) == 0 ? st.st_dev : 0;
    return DirHandle(fd.release(), dev);
}

// A mount point is told apart as the walker does: by the kernel's mount-root attribute, or where
// that is not reported, by a change of device.
bool is_mount_root(int fd, dev_t parent_dev) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat st;
    return fstat(fd, &st) != 0 || st.st_dev != parent_dev;
}

// One folder down from `dir` by `name`, never following a link or entering a mount point.
std::expected<Fd, ReachError> step_down(int dir, const std::string& name) {
    struct stat pst;
    if (fstat(dir, &pst) != 0) return std::unexpected(reach_failure(errno));
    // With O_NOFOLLOW and O_DIRECTORY a link in the last place fails with ENOTDIR or ELOOP.
    Fd fd(::openat(dir, name.c_str(), kReachFlags | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(reach_failure(errno));
    if (is_mount_root(fd.get(), pst.st_dev)) return std::unexpected(changed());
    return fd;
}

// Several folders down in one call; ENOSYS and unknown flags switch to the component walk for
// good.
std::expected<Fd, ReachError> resolve_beneath(int dir, const std::string& rel, bool& unsupported) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = kReachFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        const int err = errno;
        if (err == ENOSYS || err == E2BIG || (err == EINVAL && attempt == 0)) {
            unsupported = true;
            return std::unexpected(ReachError{});
        }
        // A rename or mount raced the lookup; the kernel refuses rather than risk an escape.
        if (err == EAGAIN && attempt < kRaceRetries) continue;
        if (err == EAGAIN) return std::unexpected(changed());
        return std::unexpected(reach_failure(err));
    }
}

// Down from `start` through every name, which are folders of the tree.
std::expected<Fd, ReachError> descend(int start, std::span<const std::string_view> names) {
    Fd cur(fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return std::unexpected(ReachError{false, last_error()});
    std::size_t i = 0;
    if (!g_forced_component_walk.load() && !g_no_openat2.load()) {
        // Pieces below the path limit, so any depth resolves.
        while (i < names.size()) {
            std::string rel;
            std::size_t j = i;
            while (j < names.size() && rel.size() + names[j].size() + 1 < PATH_MAX - 1) {
                if (!rel.empty()) rel.push_back('/');
                rel.append(names[j]);
                ++j;
            }
            if (j == i) return std::unexpected(ReachError{false, SysError{ENAMETOOLONG}});
            bool unsupported = false;
            auto next = resolve_beneath(cur.get(), rel, unsupported);
            if (unsupported) {
                g_no_openat2.store(true);
                break;
            }
            if (!next) return std::unexpected(next.error());
            cur = std::move(*next);
            i = j;
        }
    }
    for (; i < names.size(); ++i) {
        auto next = step_down(cur.get(), std::string(names[i]));
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    return cur;
}

// The scanned folder, followed as at scan time.
std::expected<Fd, ReachError> open_root(std::string_view root_path, const FileIdentity& root) {
    if (!root.known || root_path.empty()) return std::unexpected(changed());
    Fd fd;
    if (root_path.size() < PATH_MAX) {
        fd = Fd(::open(std::string(root_path).c_str(), kReachFlags));
        if (fd.get() < 0) return std::unexpected(reach_failure(errno));
    } else {
        auto opened = open_dir(root_path);
        if (!opened) return std::unexpected(reach_failure(opened.error().code));
        fd = Fd(static_cast<int>(opened->release()));
    }
    if (identity_of_fd(fd.get()) != root) return std::unexpected(changed());
    return fd;
}

// Whether the entry `name` of `parent` is still an item of `kind` (and, for a folder, the one
// with `identity`).
std::expected<void, ReachError> check_entry(int parent, const std::string& name, EntryKind kind,
                                            const FileIdentity* identity) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(reach_failure(errno));
    const bool folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) || folder != (kind == EntryKind::Folder)) return std::unexpected(changed());
    if (identity && identity_of_stat(st) != *identity) return std::unexpected(changed());
    return {};
}

// Whether `path` leads to the open folder `fd` now.
std::expected<void, ReachError> leads_to(const std::string& path, int fd) {
    Fd check(::open(path.c_str(), kReachFlags));
    if (check.get() < 0) return std::unexpected(reach_failure(errno));
    if (identity_of_fd(check.get()) != identity_of_fd(fd)) return std::unexpected(changed());
    return {};
}

// The location of an open folder as the kernel knows it.
std::expected<std::string, ReachError> real_location(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    // Without /proc there is no way to name the folder safely: a failure, not a change.
    if (n < 0) return std::unexpected(ReachError{false, last_error()});
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(ReachError{false, SysError{ENAMETOOLONG}});
    buf.resize(static_cast<std::size_t>(n));
    // A removed folder, or one outside this process's view of the file system.
    if (buf.empty() || buf.front() != '/' || buf.ends_with(" (deleted)")) return std::unexpected(changed());
    // The path must lead to that same folder now.
    if (auto ok = leads_to(buf, fd); !ok) return std::unexpected(ok.error());
    return buf;
}

}  // namespace

FileIdentity folder_identity(const DirHandle& dir) {
    if (!dir.valid()) return {};
    return identity_of_fd(static_cast<int>(dir.native()));
}

FileIdentity path_identity(std::string_view path) {
    if (path.empty() || path.size() >= PATH_MAX) return {};
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) return {};
    return identity_of_stat(st);
}

std::expected<OpenItem, ReachError> open_scanned_item(std::string_view root_path, const FileIdentity& root,
                                                      std::span<const std::string_view> names, EntryKind kind) {
    auto top = open_root(root_path, root);
    if (!top) return std::unexpected(top.error());
    OpenItem item;
    item.kind = kind;
    if (names.empty()) {
        if (kind != EntryKind::Folder) return std::unexpected(changed());
        item.identity = root;
        item.folder = to_handle(std::move(*top));
        return item;
    }
    auto parent = descend(top->get(), names.first(names.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    item.name = std::string(names.back());
    if (kind == EntryKind::Folder) {
        // Reached the same way as the folders above it, then held to the kind check.
        auto self = descend(parent->get(), names.last(1));
        if (!self) return std::unexpected(self.error());
        item.identity = identity_of_fd(self->get());
        if (!item.identity.known) return std::unexpected(ReachError{false, last_error()});
        item.folder = to_handle(std::move(*self));
    }
    if (auto ok = check_entry(parent->get(), item.name, kind, kind == EntryKind::Folder ? &item.identity : nullptr);
        !ok)
        return std::unexpected(ok.error());
    item.parent = to_handle(std::move(*parent));
    return item;
}

std::expected<void, ReachError> check_item(const OpenItem& item) {
    if (!item.parent.valid()) {
        if (!item.folder.valid() || folder_identity(item.folder) != item.identity) return std::unexpected(changed());
        return {};
    }
    return check_entry(static_cast<int>(item.parent.native()), item.name, item.kind,
                       item.kind == EntryKind::Folder ? &item.identity : nullptr);
}

std::expected<std::string, ReachError> current_path(const OpenItem& item) {
    if (auto ok = check_item(item); !ok) return std::unexpected(ok.error());
    if (!item.parent.valid()) return real_location(static_cast<int>(item.folder.native()));
    auto parent = real_location(static_cast<int>(item.parent.native()));
    if (!parent) return std::unexpected(parent.error());
    return path::join(*parent, item.name);
}

std::expected<void, ReachError> check_path(const OpenItem& item, std::string_view path) {
    if (auto ok = check_item(item); !ok) return std::unexpected(ok.error());
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!item.parent.valid()) return leads_to(std::string(path), static_cast<int>(item.folder.native()));
    const std::string_view folder = path::parent(path);
    if (folder.empty() || path::last_component(path) != item.name) return std::unexpected(changed());
    return leads_to(std::string(folder), static_cast<int>(item.parent.native()));
}

std::expected<DirHandle, SysError> open_listing(const DirHandle& folder) {
    Fd fd(::openat(static_cast<int>(folder.native()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    return to_handle(std::move(fd));
}

namespace {

// The nine permission letters with the set-user-id, set-group-id and sticky bits shown as
// ls shows them (s/S, t/T).
std::string mode_letters(mode_t mode) {
    std::string out = "---------";
    const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i]) out[i] = letters[i];
    const auto special = [&](int at, mode_t bit, char on_exec, char off_exec) {
        if (mode & bit) out[at] = out[at] == 'x' ? on_exec : off_exec;
    };
    special(2, S_ISUID, 's', 'S');
    special(5, S_ISGID, 's', 'S');
    special(8, S_ISVTX, 't', 'T');
    return out;
}

std::string user_name(uid_t uid) {
    std::vector<char> buf(4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buf(4096);
    struct group gr {};
    struct group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
}

}  // namespace

std::expected<ItemDetails, SysError> item_details(const OpenItem& item) {
    struct stat st {};
    const int rc = item.parent.valid()
                       ? ::fstatat(static_cast<int>(item.parent.native()), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                       : ::fstat(static_cast<int>(item.folder.native()), &st);
    if (rc != 0) return std::unexpected(last_error());
    ItemDetails details;
    details.permissions = mode_letters(st.st_mode);
    details.owner = user_name(st.st_uid);
    details.group = group_name(st.st_gid);
    return details;
}

std::optional<std::string> mount_within(std::string_view path) {
    return linux_impl::first_mount_within(path, linux_impl::read_mount_table());
}

namespace linux_impl {

void force_component_walk(bool on) { g_forced_component_walk.store(on); }

std::optional<std::string> first_mount_within(std::string_view path, const std::vector<MountEntry>& mounts) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (const MountEntry& m : mounts) {
        const std::string_view mp = m.mount_point;
        const bool inside = path == "/" ||
                            (mp.starts_with(path) && (mp.size() == path.size() || mp[path.size()] == '/'));
        if (inside) return m.mount_point;
    }
    return std::nullopt;
}

}  // namespace linux_impl

}  // namespace qd::platform
