// Removing and renaming relative to open folder descriptors: every folder is opened with
// O_NOFOLLOW from its parent's descriptor and every entry removed with unlinkat, so a link is
// removed as a link and nothing can redirect the work out of the tree while it runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/fs.h"
#include "platform/linux/item_path_linux.h"

namespace qd::platform {

namespace {

constexpr int kSubdirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// At most this many folders of one removal hold a descriptor: the deepest ones. The others give
// theirs up and get it back, from their child's "..", when the removal climbs back to them.
constexpr std::size_t kMaxOpenFolders = 32;

std::atomic<std::uint64_t> g_folder_opens{0};

int open_folder(int dirfd, const char* name) {
    g_folder_opens.fetch_add(1, std::memory_order_relaxed);
    return openat(dirfd, name, kSubdirFlags);
}

struct Split {
    std::string parent;
    std::string name;
};

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c"); trailing separators are ignored.
std::optional<Split> split_path(std::string_view path) {
    const std::string_view parent = path::parent(path);
    Split s{parent.empty() ? std::string(".") : std::string(parent), std::string(path::last_component(path))};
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
    std::string name;  // name within the parent frame (the base for the first)
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;  // its entries, read before any is removed
    std::size_t next = 0;
    bool failed = false;  // something below it stays, so it stays
};

class Remover {
public:
    Remover(std::string_view item_path, ReadonlyFailure cb, void* ctx)
        : item_path_(item_path), on_readonly_(cb), context_(ctx) {}

    ~Remover() {
        for (Frame& f : stack_)
            if (f.fd >= 0) ::close(f.fd);
    }

    void record(int err) {
        if (!first_error_) first_error_ = SysError{err};
    }
    std::optional<SysError> first_error() const { return first_error_; }

    // Removes the entry `name` of the open folder `base`, which the caller keeps open throughout.
    // With `folder` given, the entry is emptied only while it is that folder.
    void remove(int base_fd, const std::string& name, const FileIdentity* folder) {
        struct stat st;
        if (fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            record(errno);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (folder) record(ESTALE);
            else if (unlinkat(base_fd, name.c_str(), 0) != 0) record(errno);
            return;
        }
        if (folder && (folder->volume != st.st_dev || folder->file != st.st_ino)) {
            record(ESTALE);
            return;
        }
        base_fd_ = base_fd;
        struct stat base_st;
        if (fstat(base_fd, &base_st) != 0) {
            record(errno);
            return;
        }
        if (!enter(base_fd, base_st.st_dev, name, st)) return;
        run();
    }

private:
    std::size_t open_count() const { return stack_.size() - first_open_; }

    // Opens, checks and lists a folder and pushes it. False when it could not be entered (the
    // error is recorded and the caller's folder marked failed).
    bool enter(int parent_fd, dev_t parent_dev, const std::string& name, const struct stat& st) {
        if (is_mount_root(parent_fd, name.c_str(), st, parent_dev)) {
            // Another file system is mounted here: removing the mount point fails (EBUSY)
            // rather than emptying a volume the user did not pick.
            if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
            return false;
        }
        const int fd = open_folder(parent_fd, name.c_str());
        if (fd < 0) return fail(errno);
        struct stat own;
        if (fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) {
            const int err = errno ? errno : ESTALE;
            ::close(fd);
            return fail(err);
        }
        Frame f;
        f.fd = fd;
        f.name = name;
        f.dev = own.st_dev;
        f.ino = own.st_ino;
        stack_.push_back(std::move(f));
        clear_readonly(stack_.back(), own);
        if (!list(stack_.back())) {
            const int err = errno ? errno : EIO;
            ::close(stack_.back().fd);
            stack_.pop_back();
            if (first_open_ > stack_.size()) first_open_ = stack_.size();
            return fail(err);
        }
        if (open_count() > kMaxOpenFolders) {
            ::close(stack_[first_open_].fd);
            stack_[first_open_].fd = -1;
            ++first_open_;
        }
        return true;
    }

    bool fail(int err) {
        record(err);
        if (!stack_.empty()) stack_.back().failed = true;
        return false;
    }

    // The path of the folder at `depth` of the stack, for reports only.
    std::string path_at(std::size_t depth) const {
        std::string p = item_path_;
        for (std::size_t i = 1; i <= depth && i < stack_.size(); ++i) p = path::join(p, stack_[i].name);
        return p;
    }

    // A folder without owner write (or search) permission cannot have its entries removed;
    // it is made writable through its own descriptor, never by name.
    void clear_readonly(const Frame& f, const struct stat& st) {
        if ((st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) return;
        if (fchmod(f.fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0 && on_readonly_) {
            const SysError e{errno};
            on_readonly_(context_, path_at(stack_.size() - 1), e);
        }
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

    // Gives the top frame, which has no descriptor, one again, from `child_fd`'s "..": one open
    // per level, so climbing out of any depth costs as much as climbing in. Only when the folder
    // was moved meanwhile (its ".." is another folder) is it reached by name from the nearest
    // ancestor that still has a descriptor, or from the base.
    bool reopen_top(int child_fd) {
        Frame& top = stack_.back();
        if (child_fd >= 0) {
            const int fd = open_folder(child_fd, "..");
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == top.dev && st.st_ino == top.ino) {
                top.fd = fd;
                first_open_ = stack_.size() - 1;
                return true;
            }
            if (fd >= 0) ::close(fd);
        }
        return reopen_by_names(stack_.size() - 1);
    }

    // Opens frames from the nearest open ancestor down to `i` by their names, checking each is
    // still the folder that was entered; keeps the deepest ones open.
    bool reopen_by_names(std::size_t i) {
        std::size_t j = i;
        while (j > 0 && stack_[j - 1].fd < 0) --j;
        int parent_fd = j == 0 ? base_fd_ : stack_[j - 1].fd;
        std::vector<int> opened;
        for (std::size_t k = j; k <= i; ++k) {
            const int fd = open_folder(parent_fd, stack_[k].name.c_str());
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != stack_[k].dev || st.st_ino != stack_[k].ino) {
                const int err = fd < 0 ? errno : ESTALE;
                if (fd >= 0) ::close(fd);
                for (int o : opened) ::close(o);
                errno = err;
                return false;
            }
            opened.push_back(fd);
            parent_fd = fd;
            // Only the deepest few stay open.
            if (opened.size() > kMaxOpenFolders) {
                ::close(opened.front());
                opened.erase(opened.begin());
            }
        }
        const std::size_t first = i + 1 - opened.size();
        for (std::size_t k = 0; k < opened.size(); ++k) stack_[first + k].fd = opened[k];
        // Frames between an open ancestor and these keep no descriptor; none are left open
        // above a closed one, so the open frames stay one run at the deep end.
        for (std::size_t k = 0; k < first; ++k) {
            if (stack_[k].fd >= 0) ::close(stack_[k].fd);
            stack_[k].fd = -1;
        }
        first_open_ = first;
        return true;
    }

    void run() {
        while (!stack_.empty()) {
            if (stack_.back().fd < 0 && !reopen_top(-1)) {
                // The folder was moved or replaced meanwhile: leave it and everything in it.
                record(errno);
                pop(/*remove=*/false);
                continue;
            }
            Frame& f = stack_.back();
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
                    enter(f.fd, f.dev, name, st);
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
        if (first_open_ > stack_.size()) first_open_ = stack_.size();
        int parent_fd = base_fd_;
        bool reached = true;
        if (!stack_.empty()) {
            if (stack_.back().fd < 0 && !reopen_top(done.fd)) {
                record(errno);
                reached = false;
            }
            parent_fd = stack_.back().fd;
        }
        if (done.fd >= 0) ::close(done.fd);
        if (!reached) {
            stack_.back().failed = true;
            return;
        }
        if (done.failed || !remove) {
            if (!stack_.empty()) stack_.back().failed = true;
            return;
        }
        if (unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            record(errno);
            if (!stack_.empty()) stack_.back().failed = true;
        }
    }

    std::string item_path_;
    ReadonlyFailure on_readonly_;
    void* context_;
    int base_fd_ = -1;
    std::vector<Frame> stack_;
    // Frames from here to the top hold descriptors; those below gave theirs up.
    std::size_t first_open_ = 0;
    std::optional<SysError> first_error_;
};

ItemProbe probe_at(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return {ItemPresence::Present, {}};
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {ItemPresence::Gone, {}};
    return {ItemPresence::Unknown, SysError{e}};
}

std::expected<void, SysError> rename_at(int fd, const std::string& name, std::string_view new_name) {
    const std::string target(new_name);
    if (target.empty() || target.find('/') != std::string::npos || target.find('\0') != std::string::npos)
        return std::unexpected(SysError{EINVAL});
    if (renameat2(fd, name.c_str(), fd, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL) {
        // Some network and FUSE file systems refuse the flag: check the name is free, then
        // rename plainly (a race with another program creating it remains there).
        struct stat st;
        if (fstatat(fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(SysError{EEXIST});
        if (errno != ENOENT) return std::unexpected(SysError{errno});
        if (renameat(fd, name.c_str(), fd, target.c_str()) == 0) return {};
        err = errno;
    }
    return std::unexpected(SysError{err});
}

}  // namespace

bool is_name_taken(SysError e) noexcept { return e.code == EEXIST; }

ItemProbe probe_item(std::string_view path) {
    const std::optional<Split> s = split_path(path);
    if (!s) return {ItemPresence::Unknown, SysError{EINVAL}};
    auto parent = open_dir(s->parent);
    if (!parent) {
        const int e = parent.error().code;
        if (e == ENOENT || e == ENOTDIR) return {ItemPresence::Gone, {}};
        return {ItemPresence::Unknown, parent.error()};
    }
    return probe_at(static_cast<int>(parent->native()), s->name.c_str());
}

ItemProbe probe_item(const OpenItem& item) {
    if (!item.parent.valid()) return {ItemPresence::Unknown, SysError{EINVAL}};
    return probe_at(static_cast<int>(item.parent.native()), item.name.c_str());
}

std::expected<void, SysError> remove_tree(std::string_view path, ReadonlyFailure on_readonly,
                                          void* context) {
    const std::optional<Split> s = split_path(path);
    if (!s) return std::unexpected(SysError{EINVAL});
    auto parent = open_dir(s->parent);
    if (!parent) return std::unexpected(parent.error());
    Remover r(path, on_readonly, context);
    r.remove(static_cast<int>(parent->native()), s->name, nullptr);
    if (auto e = r.first_error()) return std::unexpected(*e);
    return {};
}

std::expected<void, SysError> remove_item(OpenItem& item, std::string_view shown_path,
                                          ReadonlyFailure on_readonly, void* context) {
    if (!item.parent.valid()) return std::unexpected(SysError{EINVAL});
    const int fd = static_cast<int>(item.parent.native());
    if (item.kind != EntryKind::Folder) {
        // Whatever took a file's place since it was reached is not emptied: a folder fails here.
        if (unlinkat(fd, item.name.c_str(), 0) != 0) return std::unexpected(last_error());
        return {};
    }
    Remover r(shown_path, on_readonly, context);
    r.remove(fd, item.name, &item.identity);
    if (auto e = r.first_error()) return std::unexpected(*e);
    return {};
}

std::expected<void, SysError> rename_item(std::string_view path, std::string_view new_name) {
    const std::optional<Split> s = split_path(path);
    if (!s) return std::unexpected(SysError{EINVAL});
    auto parent = open_dir(s->parent);
    if (!parent) return std::unexpected(parent.error());
    return rename_at(static_cast<int>(parent->native()), s->name, new_name);
}

std::expected<void, SysError> rename_item(const OpenItem& item, std::string_view new_name) {
    if (!item.parent.valid()) return std::unexpected(SysError{EINVAL});
    return rename_at(static_cast<int>(item.parent.native()), item.name, new_name);
}

namespace linux_impl {
std::uint64_t removal_folder_opens() { return g_folder_opens.load(); }
}  // namespace linux_impl

}  // namespace qd::platform
