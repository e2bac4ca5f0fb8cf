// The freedesktop trash, moved into by hand through descriptors: the entry leaves the folder that
// was reached from the scanned folder (renameat2 from that folder's descriptor), so no path is
// looked up again between the checks and the move. GIO, which takes a path, still decides where
// the desktop offers a trash at all (its mount rules), so both agree on what is offered.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/linux/mountinfo.h"
#include "platform/linux/trash_rules.h"
#include "platform/path.h"
#include "platform/trash.h"

namespace qd::platform {

using namespace linux_impl;

bool linux_impl::trash_allowed(const TrashPlace& place) {
    return place.fixed_volume && (place.on_home_trash_device || !place.system_internal_mount);
}

std::string linux_impl::trash_escape(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string linux_impl::trash_info_text(std::string_view original_path, std::tm t) {
    char date[96];  // room for any int in each field
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return "[Trash Info]\nPath=" + trash_escape(original_path) + "\nDeletionDate=" + date + "\n";
}

std::string linux_impl::trash_entry_name(std::string_view name, unsigned attempt) {
    std::string suffix;
    if (attempt != 0) {
        suffix = '.';
        suffix += std::to_string(attempt + 1);
    }
    // The info file's name is the entry's name with ".trashinfo" after it, in one folder entry.
    constexpr std::size_t kEntryMax = 255 - std::string_view(".trashinfo").size();
    std::size_t keep = name.size();
    if (keep + suffix.size() > kEntryMax) {
        keep = kEntryMax - suffix.size();
        // Never end inside a UTF-8 sequence: back off its continuation bytes and its lead byte.
        if (keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
            while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        }
    }
    return std::string(name.substr(0, keep)) + suffix;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

RecycleError failure(int err) { return RecycleError{false, error_text(SysError{err})}; }

// The folder `name` of `parent`, made (owner only) where it is missing; never through a link.
Fd open_or_make(int parent, const char* name) {
    Fd fd(::openat(parent, name, kFolderFlags));
    if (!fd.valid() && errno == ENOENT) {
        if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
        fd = Fd(::openat(parent, name, kFolderFlags));
    }
    return fd;
}

bool owned_folder(int fd, dev_t dev) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && st.st_dev == dev;
}

// A trash folder holding files/ and info/, on the item's device.
struct TrashFolder {
    Fd top, files, info;
    std::string topdir;  // the volume's top for a trash there (paths are recorded relative to it)
};

bool complete(TrashFolder& t, dev_t dev) {
    t.files = open_or_make(t.top.get(), "files");
    t.info = open_or_make(t.top.get(), "info");
    struct stat st;
    return t.files.valid() && t.info.valid() && fstat(t.files.get(), &st) == 0 && st.st_dev == dev &&
           fstat(t.info.get(), &st) == 0 && st.st_dev == dev;
}

// The user's trash ($XDG_DATA_HOME/Trash), when it shares the item's device.
std::optional<TrashFolder> home_trash(dev_t dev) {
    const std::string data = g_get_user_data_dir();
    if (g_mkdir_with_parents(data.c_str(), 0700) != 0) return std::nullopt;
    Fd home(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!home.valid() || fstat(home.get(), &st) != 0 || st.st_dev != dev) return std::nullopt;
    TrashFolder t;
    t.top = open_or_make(home.get(), "Trash");
    if (!t.top.valid() || !owned_folder(t.top.get(), dev) || !complete(t, dev)) return std::nullopt;
    return t;
}

// Whether GIO counts the mount at `mount_point` as one of the system's own, where desktops keep
// no trash.
bool system_internal(const std::string& mount_point) {
    bool internal = true;
    if (GUnixMountEntry* e = g_unix_mount_at(mount_point.c_str(), nullptr)) {
        internal = g_unix_mount_is_system_internal(e);
        g_unix_mount_free(e);
    }
    return internal;
}

// A trash at the top of the item's volume: $topdir/.Trash/$uid where the administrator made
// $topdir/.Trash (a real folder with the sticky bit), else $topdir/.Trash-$uid. None on the
// system's own mounts.
std::optional<TrashFolder> volume_trash(dev_t dev, std::string_view item_path) {
    const std::optional<MountEntry> mount = mount_holding(item_path, read_mount_table());
    if (!mount || system_internal(mount->mount_point)) return std::nullopt;
    Fd top(::open(mount->mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!top.valid() || fstat(top.get(), &st) != 0 || st.st_dev != dev) return std::nullopt;
    const std::string uid = std::to_string(geteuid());

    TrashFolder t;
    t.topdir = mount->mount_point;
    if (fstatat(top.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        Fd shared(::openat(top.get(), ".Trash", kFolderFlags));
        if (shared.valid()) {
            t.top = open_or_make(shared.get(), uid.c_str());
            if (t.top.valid() && owned_folder(t.top.get(), dev) && complete(t, dev)) return t;
        }
    }
    t.top = open_or_make(top.get(), (".Trash-" + uid).c_str());
    if (t.top.valid() && owned_folder(t.top.get(), dev) && complete(t, dev)) return t;
    return std::nullopt;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves `name` of `from` to `to_name` in `to` without replacing anything there.
int move_entry(int from, const std::string& name, int to, const std::string& to_name) {
    if (::renameat2(from, name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the no-replace flag: the target was made ours by its info file.
    struct stat st;
    if (fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from, name.c_str(), to, to_name.c_str()) == 0 ? 0 : errno;
}

// Adds a moved folder to the trash's size record, where the trash keeps one (written whole to a
// new file, then put in place, so readers never see half of it).
void record_folder_size(const TrashFolder& t, const std::string& entry, std::uint64_t allocated, time_t info_mtime) {
    Fd in(::openat(t.top.get(), "directorysizes", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return;
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += std::to_string(allocated) + " " + std::to_string(static_cast<long long>(info_mtime)) + " " +
            trash_escape(entry) + "\n";
    const std::string temp = "directorysizes." + std::to_string(getpid()) + ".tmp";
    Fd out(::openat(t.top.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return;
    const bool ok = write_all(out.get(), text);
    out = Fd();
    if (!ok || ::renameat(t.top.get(), temp.c_str(), t.top.get(), "directorysizes") != 0)
        ::unlinkat(t.top.get(), temp.c_str(), 0);
}

class FreedesktopTrash final : public Trash {
public:
    bool has_recycle_bin(std::string_view path) override {
        const std::vector<MountEntry> mounts = read_mount_table();
        const std::optional<MountEntry> m = mount_holding(path, mounts);
        if (!m) return false;
        const bool fixed = mount_kind(*m) == DriveKind::Fixed;
        if (!fixed) return false;

        bool same_device = false;
        struct stat st;
        const std::string p(path);
        if (lstat(p.c_str(), &st) == 0)
            if (const auto dev = home_trash_device()) same_device = st.st_dev == *dev;

        return trash_allowed({.fixed_volume = fixed,
                              .on_home_trash_device = same_device,
                              .system_internal_mount = system_internal(m->mount_point)});
    }

    std::expected<void, RecycleError> recycle_item(OpenItem& item, std::uint64_t allocated) override {
        if (!item.parent.valid()) return std::unexpected(RecycleError{true, {}});
        const int parent = static_cast<int>(item.parent.native());
        // Where the item is now, for the record the trash keeps; checks the entry once more.
        auto where = current_path(item);
        if (!where) {
            if (where.error().changed) return std::unexpected(RecycleError{true, {}});
            return std::unexpected(RecycleError{false, error_text(where.error().error)});
        }
        struct stat before;
        if (fstatat(parent, item.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(failure(errno));

        std::optional<TrashFolder> trash = home_trash(before.st_dev);
        if (!trash) trash = volume_trash(before.st_dev, *where);
        if (!trash) return std::unexpected(RecycleError{false, "no trash folder on its volume can be used"});
        std::string recorded = *where;
        if (!trash->topdir.empty()) {
            const std::string_view top = trash->topdir == "/" ? std::string_view() : std::string_view(trash->topdir);
            if (recorded.starts_with(top) && recorded.size() > top.size() && recorded[top.size()] == '/')
                recorded.erase(0, top.size() + 1);
        }

        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string info_text = trash_info_text(recorded, local);

        // The info file is made first and exclusively: it claims the name in files/ as well.
        std::string entry;
        time_t info_mtime = now;
        for (unsigned attempt = 0;; ++attempt) {
            if (attempt == 10000) return std::unexpected(failure(EEXIST));
            entry = trash_entry_name(item.name, attempt);
            const std::string info_name = entry + ".trashinfo";
            Fd info(::openat(trash->info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
            if (!info.valid()) {
                if (errno == EEXIST) continue;
                return std::unexpected(failure(errno));
            }
            struct stat ist;
            const bool written = write_all(info.get(), info_text);
            if (written && fstat(info.get(), &ist) == 0) info_mtime = ist.st_mtime;
            info = Fd();
            if (!written) {
                const int err = errno ? errno : EIO;
                ::unlinkat(trash->info.get(), info_name.c_str(), 0);
                return std::unexpected(failure(err));
            }
            const int moved = move_entry(parent, item.name, trash->files.get(), entry);
            if (moved == 0) break;
            ::unlinkat(trash->info.get(), info_name.c_str(), 0);
            if (moved == EEXIST) continue;  // a stray entry in files/ without its info
            return std::unexpected(failure(moved));
        }

        // Only the entry checked just before can have moved; should something have taken its
        // place in that instant, it goes back and the command refuses.
        struct stat after;
        if (fstatat(trash->files.get(), entry.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
            (after.st_dev != before.st_dev || after.st_ino != before.st_ino)) {
            if (move_entry(trash->files.get(), entry, parent, item.name) == 0)
                ::unlinkat(trash->info.get(), (entry + ".trashinfo").c_str(), 0);
            return std::unexpected(RecycleError{true, {}});
        }
        if (S_ISDIR(before.st_mode)) record_folder_size(*trash, entry, allocated, info_mtime);
        return {};
    }

private:
    // The device of the user's trash folder, or of the nearest folder above it that exists (it
    // is made on first use).
    static std::optional<dev_t> home_trash_device() {
        std::string p = std::string(g_get_user_data_dir()) + "/Trash";
        while (!p.empty()) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0) return st.st_dev;
            p = std::string(path::parent(p));
        }
        return std::nullopt;
    }
};

}  // namespace

Trash& desktop_trash() {
    static FreedesktopTrash trash;
    return trash;
}

}  // namespace qd::platform
