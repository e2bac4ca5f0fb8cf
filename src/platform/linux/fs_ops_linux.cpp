// Removing and renaming relative to open folder descriptors: every folder is opened with
// O_NOFOLLOW from its parent's descriptor and every entry removed with unlinkat, so a link is
// removed as a link and nothing can redirect the work out of the tree while it runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qd::platform {

namespace {

constexpr int kSubdirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Folders deeper than this in the removal have their descriptors closed and reopened on the
// way back up, so a deep chain never runs out of descriptors.
constexpr std::size_t kMaxOpenFolders = 32;

struct Split {
    std::string parent;
    std::string name;
};

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c"); trailing separators are ignored.
std::optional<Split> split_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return Split{".", std::string(path)};
    Split s{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
    if (s.parent.empty()) s.parent = "/";
    if (s.name.empty() || s.name == "." || s.name == "..") return std::nullopt;
    return s;
}

bool is_mount_root(int dirfd, const char* name, const struct stat& st, dev_t parent_dev) {
    struct statx sx;
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return st.st_dev != parent_dev;
}

// One folder being emptied.
struct Frame {
    int fd = -1;
    std::string path;
    std::string name;  // name within the parent frame
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;  // its entries, read before any is removed
    std::size_t next = 0;
    bool failed = false;  // something below it stays, so it stays
};

class Remover {
public:
    Remover(ReadonlyFailure cb, void* ctx) : on_readonly_(cb), context_(ctx) {}

    ~Remover() {
        for (Frame& f : stack_)
            if (f.fd >= 0) ::close(f.fd);
    }

    void record(int err) {
        if (!first_error_) first_error_ = SysError{err};
    }
    std::optional<SysError> first_error() const { return first_error_; }

    // `base` is the open folder holding the item; the caller keeps it open throughout.
    void remove(int base_fd, const std::string& parent_path, const std::string& name) {
        struct stat st;
        if (fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            record(errno);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(base_fd, name.c_str(), 0) != 0) record(errno);
            return;
        }
        base_fd_ = base_fd;
        struct stat base_st;
        if (fstat(base_fd, &base_st) != 0) {
            record(errno);
            return;
        }
        if (!enter(base_fd, base_st.st_dev, join_path(parent_path, name), name, st)) return;
        run();
    }

private:
    // Opens, checks and lists a folder and pushes it. False when it could not be entered (the
    // error is recorded and the caller's folder marked failed).
    bool enter(int parent_fd, dev_t parent_dev, std::string path, const std::string& name,
               const struct stat& st) {
        if (is_mount_root(parent_fd, name.c_str(), st, parent_dev)) {
            // Another file system is mounted here: removing the mount point fails (EBUSY)
            // rather than emptying a volume the user did not pick.
            if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
            return false;
        }
        const int fd = openat(parent_fd, name.c_str(), kSubdirFlags);
        if (fd < 0) return fail(errno);
        struct stat own;
        if (fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) {
            const int err = errno ? errno : ESTALE;
            ::close(fd);
            return fail(err);
        }
        clear_readonly(fd, own, path);
        Frame f;
        f.fd = fd;
        f.path = std::move(path);
        f.name = name;
        f.dev = own.st_dev;
        f.ino = own.st_ino;
        if (!list(f)) {
            ::close(fd);
            return fail(errno ? errno : EIO);
        }
        stack_.push_back(std::move(f));
        bound_descriptors();
        return true;
    }

    bool fail(int err) {
        record(err);
        if (!stack_.empty()) stack_.back().failed = true;
        else base_failed_ = true;
        return false;
    }

    // A folder without owner write (or search) permission cannot have its entries removed;
    // it is made writable through its own descriptor, never by name.
    void clear_readonly(int fd, const struct stat& st, const std::string& path) {
        if ((st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) return;
        if (fchmod(fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0 && on_readonly_)
            on_readonly_(context_, path, SysError{errno});
    }

    static bool list(Frame& f) {
        const int dup_fd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0) return false;
        DirHandle h(dup_fd, 0);
        DirReader reader(h);
        const char* name;
        std::size_t len;
        EntryKind hint;
        while (reader.next(name, len, hint)) f.names.emplace_back(name, len);
        if (reader.broke_off()) {
            errno = errno ? errno : EIO;
            return false;
        }
        return true;
    }

    void bound_descriptors() {
        std::size_t open = 0;
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (it->fd < 0) continue;
            if (++open > kMaxOpenFolders) {
                ::close(it->fd);
                it->fd = -1;
            }
        }
    }

    // Reopens frame `i` from the nearest open ancestor, checking each step is still the folder
    // that was entered. Of the frames on the way only the last few are kept open, so climbing
    // out of a deep chain reopens rarely and never holds many descriptors.
    bool reopen(std::size_t i) {
        std::size_t j = i;
        while (j > 0 && stack_[j - 1].fd < 0) --j;
        int parent_fd = j == 0 ? base_fd_ : stack_[j - 1].fd;
        int temp_fd = -1;  // an opened folder not kept, closed once its child is open
        const std::size_t keep_from = i + 1 >= kMaxOpenFolders ? i + 1 - kMaxOpenFolders : 0;
        for (; j <= i; ++j) {
            const int fd = openat(parent_fd, stack_[j].name.c_str(), kSubdirFlags);
            const int saved = errno;
            if (temp_fd >= 0) ::close(temp_fd);
            temp_fd = -1;
            if (fd < 0) {
                errno = saved;
                return false;
            }
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_dev != stack_[j].dev || st.st_ino != stack_[j].ino) {
                ::close(fd);
                errno = ESTALE;
                return false;
            }
            if (j >= keep_from) stack_[j].fd = fd;
            else temp_fd = fd;
            parent_fd = fd;
        }
        bound_descriptors();
        return true;
    }

    void run() {
        while (!stack_.empty()) {
            const std::size_t top = stack_.size() - 1;
            if (stack_[top].fd < 0 && !reopen(top)) {
                // The folder was moved or replaced meanwhile: leave it and everything in it.
                record(errno);
                pop(/*remove=*/false);
                continue;
            }
            Frame& f = stack_[top];
            if (f.next < f.names.size()) {
                const std::string& name = f.names[f.next++];
                struct stat st;
                if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) {
                        record(errno);
                        f.failed = true;
                    }
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    enter(f.fd, f.dev, join_path(f.path, name), name, st);
                } else if (unlinkat(f.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    record(errno);
                    f.failed = true;
                }
                continue;
            }
            pop(/*remove=*/!f.failed);
        }
    }

    void pop(bool remove) {
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (done.fd >= 0) ::close(done.fd);
        const bool failed = done.failed || !remove;
        int parent_fd = base_fd_;
        if (!stack_.empty()) {
            if (stack_.back().fd < 0 && !reopen(stack_.size() - 1)) {
                record(errno);
                stack_.back().failed = true;
                return;
            }
            parent_fd = stack_.back().fd;
        }
        if (failed) {
            if (!stack_.empty()) stack_.back().failed = true;
            return;
        }
        if (unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            record(errno);
            if (!stack_.empty()) stack_.back().failed = true;
        }
    }

    ReadonlyFailure on_readonly_;
    void* context_;
    int base_fd_ = -1;
    bool base_failed_ = false;
    std::vector<Frame> stack_;
    std::optional<SysError> first_error_;
};

}  // namespace

ItemProbe probe_item(std::string_view path) {
    const std::optional<Split> s = split_path(path);
    if (!s) return {ItemPresence::Unknown, SysError{EINVAL}};
    auto parent = open_dir(s->parent);
    if (!parent) {
        const int e = parent.error().code;
        if (e == ENOENT || e == ENOTDIR) return {ItemPresence::Gone, {}};
        return {ItemPresence::Unknown, parent.error()};
    }
    struct stat st;
    if (fstatat(static_cast<int>(parent->native()), s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return {ItemPresence::Present, {}};
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {ItemPresence::Gone, {}};
    return {ItemPresence::Unknown, SysError{e}};
}

std::expected<void, SysError> remove_tree(std::string_view path, ReadonlyFailure on_readonly,
                                          void* context) {
    const std::optional<Split> s = split_path(path);
    if (!s) return std::unexpected(SysError{EINVAL});
    auto parent = open_dir(s->parent);
    if (!parent) return std::unexpected(parent.error());
    Remover r(on_readonly, context);
    r.remove(static_cast<int>(parent->native()), s->parent, s->name);
    if (auto e = r.first_error()) return std::unexpected(*e);
    return {};
}

std::expected<void, SysError> rename_item(std::string_view path, std::string_view new_name) {
    const std::optional<Split> s = split_path(path);
    if (!s) return std::unexpected(SysError{EINVAL});
    const std::string target(new_name);
    if (target.empty() || target.find('/') != std::string::npos || target.find('\0') != std::string::npos)
        return std::unexpected(SysError{EINVAL});
    auto parent = open_dir(s->parent);
    if (!parent) return std::unexpected(parent.error());
    const int fd = static_cast<int>(parent->native());
    if (renameat2(fd, s->name.c_str(), fd, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL) {
        // Some network and FUSE file systems refuse the flag: check the name is free, then
        // rename plainly (a race with another program creating it remains there).
        struct stat st;
        if (fstatat(fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(SysError{EEXIST});
        if (errno != ENOENT) return std::unexpected(SysError{errno});
        if (renameat(fd, s->name.c_str(), fd, target.c_str()) == 0) return {};
        err = errno;
    }
    return std::unexpected(SysError{err});
}

}  // namespace qd::platform
