// Watching a scanned tree on Linux: a fanotify file-system mark that reports each event's folder
// (as a file handle) and name when the process may set one, else inotify, one watch per folder,
// within the user's watch limit; folders beyond the limit are checked by modification time.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/errors.h"
#include "platform/watch.h"

namespace qd::platform {

namespace {

std::string sys_text(int code) { return error_text(SysError{code}); }

std::string join(const std::string& root, std::string_view rel) {
    if (rel.empty()) return root;
    std::string out = root;
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return out;
}

// Whether `path` is `below` or lies below it (paths as in WatchSink).
bool at_or_below(std::string_view path, std::string_view below) {
    if (below.empty()) return true;
    if (path.size() < below.size() || path.compare(0, below.size(), below) != 0) return false;
    return path.size() == below.size() || path[below.size()] == '/';
}

std::string_view parent_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view last_name(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The stop signal both backends wait on beside their notification descriptor: waits on the notification descriptor and on the stop
// descriptor, with an optional period for the folders checked by time.
class StopSignal {
public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void raise() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

// --- inotify --------------------------------------------------------------------------------

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                        IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                        IN_EXCL_UNLINK;

// The watches the user may still set: the system's per-user limit less a quarter (at least 512)
// left for the other programs that watch folders.
std::size_t default_folder_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 8192;
    in >> limit;
    const std::size_t margin = std::max<std::size_t>(512, limit / 4);
    return limit > margin ? limit - margin : 0;
}

// Network and user-space file systems: their notifications cover only what this computer did.
bool local_changes_only(const std::string& root) {
    struct statfs fs{};
    if (::statfs(root.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE (sshfs, rclone, NAS and cloud clients)
        case 0x01021997UL:  // 9p
        case 0x00C36400UL:  // Ceph
        case 0x73757245UL:  // Coda
        case 0x564C0000UL:  // NCP (0x564c)
        case 0x47504653UL:  // GPFS
        case 0x5346414FUL:  // AFS
        case 0x6B414653UL:  // kAFS
            return true;
        default:
            return false;
    }
}

std::int64_t modified_ns(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class InotifyWatch final : public TreeWatch {
public:
    InotifyWatch(int fd, std::string root, WatchSink sink, const WatchOptions& options)
        : fd_(fd), root_(std::move(root)), sink_(std::move(sink)), options_(options),
          limit_(options.folder_limit ? options.folder_limit : default_folder_limit()),
          local_only_(local_changes_only(root_)) {}

    ~InotifyWatch() override {
        stop_.raise();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);  // drops every watch at once
    }

    void start(const WatchFolders& folders) {
        {
            std::lock_guard lock(mutex_);
            std::vector<int> wds;
            wds.reserve(folders.size());
            for (const WatchFolder& f : folders) add_locked(f, wds, /*report_new=*/false);
        }
        thread_ = std::thread([this] { loop(); });
    }

    bool per_folder() const override { return true; }

    void refresh(std::string_view below, const WatchFolders& folders) override {
        std::vector<std::string> fresh;
        {
            std::lock_guard lock(mutex_);
            ++epoch_;
            std::vector<int> wds;
            wds.reserve(folders.size());
            for (const WatchFolder& f : folders)
                if (add_locked(f, wds, true)) fresh.push_back(f.path);
            // What is still filed at or below `below` but was not listed now has left.
            for (auto it = watches_.begin(); it != watches_.end();) {
                const std::optional<std::string> path =
                    it->second.epoch != epoch_ ? path_of_locked(it->first) : std::nullopt;
                if (path && at_or_below(*path, below)) {
                    ::inotify_rm_watch(fd_, it->first);
                    it = watches_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = checked_.begin(); it != checked_.end();) {
                if (it->second.epoch != epoch_ && at_or_below(it->first, below))
                    it = checked_.erase(it);
                else
                    ++it;
            }
        }
        for (std::string& f : fresh) sink_.changed(std::move(f));
    }

    WatchCoverage coverage() const override {
        std::lock_guard lock(mutex_);
        return {watches_.size(), watches_.size() + checked_.size(), local_only_};
    }

    std::string_view mechanism() const override { return "inotify"; }

    bool stop_ok() const { return stop_.ok(); }

private:
    struct Watched {
        int parent = -1;  // the watch of the folder holding it; -1 for the root
        std::string name;
        std::uint32_t epoch = 0;
    };
    struct Checked {
        std::int64_t modified = -1;
        std::uint32_t epoch = 0;
    };

    // The path of a watch, from its chain of parents; none when the chain is broken (a folder
    // above it was dropped).
    std::optional<std::string> path_of_locked(int wd) const {
        std::vector<const std::string*> names;
        for (int cur = wd; cur != root_wd_;) {
            const auto it = watches_.find(cur);
            if (it == watches_.end() || names.size() > 4096) return std::nullopt;
            names.push_back(&it->second.name);
            cur = it->second.parent;
        }
        std::string out;
        for (auto n = names.rbegin(); n != names.rend(); ++n) {
            if (!out.empty()) out += '/';
            out += **n;
        }
        return out;
    }

    // Watches the folder (or files it for the timed check past the limit); `wds` holds the
    // watches of the folders of this round so far, in list order (-2: not watched). True when
    // the folder was not followed before.
    bool add_locked(const WatchFolder& folder, std::vector<int>& wds, bool report_new) {
        const std::string& rel = folder.path;
        if (watches_.size() < limit_) {
            const std::string path = join(root_, rel);
            const int wd = ::inotify_add_watch(fd_, path.c_str(), kFolderEvents);
            if (wd >= 0) {
                wds.push_back(wd);
                const auto [it, added] = watches_.try_emplace(wd);
                if (rel.empty()) {
                    root_wd_ = wd;
                    it->second.parent = -1;
                } else if (folder.parent != WatchFolder::kNoParent && folder.parent < wds.size()) {
                    it->second.parent = wds[folder.parent];
                } else if (added || !it->second.name.empty()) {
                    // The first folder of a round: its parent is found among the watches.
                    it->second.parent = find_by_path_locked(parent_of(rel));
                }
                it->second.name = rel.empty() ? std::string() : std::string(last_name(rel));
                it->second.epoch = epoch_;
                checked_.erase(rel);
                return added && report_new;
            }
            if (errno != ENOSPC) {
                wds.push_back(-2);
                return false;  // gone meanwhile, or not a folder any more
            }
            limit_ = watches_.size();  // the system's limit came first
        }
        wds.push_back(-2);
        const auto [it, added] = checked_.try_emplace(rel);
        it->second.epoch = epoch_;
        if (added) it->second.modified = modified_ns(join(root_, rel));
        return added && report_new;
    }

    int find_by_path_locked(std::string_view rel) const {
        if (rel.empty()) return root_wd_;
        for (const auto& [wd, w] : watches_)
            if (w.name == last_name(rel) && path_of_locked(wd) == rel) return wd;
        return -2;  // not watched: events below it are not reported through this chain
    }

    void loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        using Clock = std::chrono::steady_clock;
        Clock::time_point next_check = Clock::now() + options_.check_period;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex_);
                if (!checked_.empty()) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
                    timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
                }
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (timeout >= 0 && Clock::now() >= next_check) {
                check_by_time();
                next_check = Clock::now() + options_.check_period;
            }
            if (ready <= 0) continue;
            if (options_.read_delay.count() > 0) {
                pollfd stop_only{stop_.fd(), POLLIN, 0};
                if (::poll(&stop_only, 1, static_cast<int>(options_.read_delay.count())) > 0) return;
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::vector<std::string> changed;
            std::unordered_set<int> seen;
            bool lost = false;
            {
                std::lock_guard lock(mutex_);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    if (e->mask & IN_Q_OVERFLOW) {
                        lost = true;
                        continue;
                    }
                    if (e->mask & IN_IGNORED) {
                        watches_.erase(e->wd);
                        continue;
                    }
                    if (!watches_.contains(e->wd) || !seen.insert(e->wd).second) continue;
                    if (auto path = path_of_locked(e->wd)) changed.push_back(std::move(*path));
                }
            }
            if (lost) sink_.lost();
            for (std::string& c : changed) sink_.changed(std::move(c));
        }
    }

    void check_by_time() {
        std::vector<std::string> changed;
        {
            std::lock_guard lock(mutex_);
            for (auto& [rel, c] : checked_) {
                const std::int64_t now = modified_ns(join(root_, rel));
                if (now != c.modified) {
                    c.modified = now;
                    changed.push_back(rel);
                }
            }
        }
        for (std::string& c : changed) sink_.changed(std::move(c));
    }

    const int fd_;
    const std::string root_;
    WatchSink sink_;
    const WatchOptions options_;
    StopSignal stop_;
    mutable std::mutex mutex_;
    std::size_t limit_;
    const bool local_only_;
    int root_wd_ = -1;
    std::uint32_t epoch_ = 0;
    std::unordered_map<int, Watched> watches_;
    std::map<std::string, Checked> checked_;
    std::thread thread_;
};

// --- fanotify -------------------------------------------------------------------------------

constexpr std::uint64_t kMarkEvents =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_ONDIR;

class FanotifyWatch final : public TreeWatch {
public:
    FanotifyWatch(int fd, int mount_fd, std::string real_root, WatchSink sink, const WatchOptions& options,
                  std::size_t folders)
        : fd_(fd), mount_fd_(mount_fd), real_root_(std::move(real_root)), sink_(std::move(sink)),
          options_(options), folders_(folders), local_only_(local_changes_only(real_root_)) {}

    ~FanotifyWatch() override {
        stop_.raise();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);  // ends the mark
        ::close(mount_fd_);
    }

    void start() {
        thread_ = std::thread([this] { loop(); });
    }

    bool per_folder() const override { return false; }
    void refresh(std::string_view, const WatchFolders&) override {
        // One mark follows every folder.
    }
    WatchCoverage coverage() const override {
        const std::size_t n = folders_.load();
        return {n, n, local_only_};
    }
    std::string_view mechanism() const override { return "fanotify"; }
    bool stop_ok() const { return stop_.ok(); }

private:
    // The folder a handle names, below the root; none when it lies elsewhere on the file
    // system or is gone. Each handle is resolved once until folders move.
    std::optional<std::string> folder_of(const file_handle* handle) {
        std::string key(reinterpret_cast<const char*>(handle), sizeof(file_handle) + handle->handle_bytes);
        if (const auto it = resolved_.find(key); it != resolved_.end()) return it->second;
        std::optional<std::string> rel;
        const int dir = ::open_by_handle_at(mount_fd_, const_cast<file_handle*>(handle), O_PATH | O_CLOEXEC);
        if (dir >= 0) {
            char link[PATH_MAX];
            const std::string proc = "/proc/self/fd/" + std::to_string(dir);
            const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
            ::close(dir);
            if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
                const std::string_view path(link, static_cast<std::size_t>(n));
                if (path == real_root_) {
                    rel = std::string();
                } else if (real_root_ == "/" && path.size() > 1 && path[0] == '/') {
                    rel = std::string(path.substr(1));
                } else if (path.size() > real_root_.size() && path.compare(0, real_root_.size(), real_root_) == 0 &&
                           path[real_root_.size()] == '/') {
                    rel = std::string(path.substr(real_root_.size() + 1));
                }
                // A folder removed while still open is named "... (deleted)": it is no folder
                // of the tree any more, and its parent's own event tells of the removal.
                link[n] = '\0';
                if (rel && rel->ends_with(" (deleted)") && ::access(link, F_OK) != 0) rel.reset();
            }
        }
        if (resolved_.size() > 65536) resolved_.clear();
        resolved_.emplace(std::move(key), rel);
        return rel;
    }

    void loop() {
        char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (ready <= 0) continue;
            if (options_.read_delay.count() > 0) {
                pollfd stop_only{stop_.fd(), POLLIN, 0};
                if (::poll(&stop_only, 1, static_cast<int>(options_.read_delay.count())) > 0) return;
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::vector<std::string> changed;
            std::unordered_set<std::string> seen;
            bool lost = false;
            // Records follow one another at any byte offset: each part is copied out before use.
            for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(n);) {
                fanotify_event_metadata meta;
                std::memcpy(&meta, buffer + at, sizeof meta);
                if (meta.event_len < sizeof meta || at + meta.event_len > static_cast<std::size_t>(n)) break;
                const std::size_t event_end = at + meta.event_len;
                if (meta.fd >= 0) ::close(meta.fd);
                if (meta.vers != FANOTIFY_METADATA_VERSION) {
                    at = event_end;
                    continue;
                }
                if (meta.mask & FAN_Q_OVERFLOW) {
                    lost = true;
                    at = event_end;
                    continue;
                }
                // A folder moved anywhere on the file system may carry folders into or out of
                // the tree: what the handles named is looked up again.
                const bool folder_moved = (meta.mask & FAN_ONDIR) && (meta.mask & (FAN_MOVED_FROM | FAN_MOVED_TO));
                for (std::size_t info = at + meta.metadata_len; info + sizeof(fanotify_event_info_header) <= event_end;) {
                    fanotify_event_info_header header;
                    std::memcpy(&header, buffer + info, sizeof header);
                    if (header.len == 0 || info + header.len > event_end) break;
                    const std::size_t handle_at = info + sizeof(fanotify_event_info_fid);
                    if ((header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                         header.info_type == FAN_EVENT_INFO_TYPE_DFID) &&
                        handle_at + sizeof(file_handle) <= info + header.len) {
                        file_handle head;
                        std::memcpy(&head, buffer + handle_at, sizeof head);
                        if (handle_at + sizeof(file_handle) + head.handle_bytes <= info + header.len) {
                            alignas(file_handle) char copy[sizeof(file_handle) + MAX_HANDLE_SZ];
                            if (head.handle_bytes <= MAX_HANDLE_SZ) {
                                std::memcpy(copy, buffer + handle_at, sizeof(file_handle) + head.handle_bytes);
                                if (auto rel = folder_of(reinterpret_cast<const file_handle*>(copy)))
                                    if (seen.insert(*rel).second) changed.push_back(std::move(*rel));
                            }
                        }
                    }
                    info += header.len;
                }
                if (folder_moved) resolved_.clear();
                at = event_end;
            }
            if (lost) sink_.lost();
            for (std::string& c : changed) sink_.changed(std::move(c));
        }
    }

    const int fd_;
    const int mount_fd_;
    const std::string real_root_;
    WatchSink sink_;
    const WatchOptions options_;
    std::atomic<std::size_t> folders_;
    const bool local_only_;
    StopSignal stop_;
    std::unordered_map<std::string, std::optional<std::string>> resolved_;
    std::thread thread_;
};

std::unique_ptr<TreeWatch> try_fanotify(const std::string& root, WatchSink& sink, const WatchOptions& options,
                                        std::size_t folders) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return nullptr;
    std::string real_root(real);
    std::free(real);
    const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                   O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;  // not permitted, or a kernel without name reporting
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkEvents, AT_FDCWD, real_root.c_str()) != 0) {
        ::close(fd);  // this file system cannot report handles, or no privilege
        return nullptr;
    }
    const int mount_fd = ::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_fd < 0) {
        ::close(fd);
        return nullptr;
    }
    auto watch = std::make_unique<FanotifyWatch>(fd, mount_fd, std::move(real_root), std::move(sink), options, folders);
    if (!watch->stop_ok()) return nullptr;
    // Handles must be openable again (that needs the same privilege): try the root's own.
    watch->start();
    return watch;
}

}  // namespace

std::expected<std::unique_ptr<TreeWatch>, std::string> watch_tree(const std::string& root, std::size_t folder_count,
                                                                  const WatchFolderSource& source, WatchSink sink,
                                                                  const WatchOptions& options) {
    const std::size_t limit = options.folder_limit ? options.folder_limit : default_folder_limit();
    if (options.backend == WatchOptions::Backend::FileSystemMark ||
        (options.backend == WatchOptions::Backend::Best && folder_count > limit)) {
        if (auto watch = try_fanotify(root, sink, options, folder_count)) return watch;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_text(errno));
    auto watch = std::make_unique<InotifyWatch>(fd, root, std::move(sink), options);
    if (!watch->stop_ok()) return std::unexpected(sys_text(errno));
    {
        const WatchFolders folders = source();
        watch->start(folders);
        if (watch->coverage().folders == 0 && !folders.empty())
            return std::unexpected(std::string("no folder could be watched"));
    }
    // The list and the lookups of the start were many small blocks: back to the system.
    ::malloc_trim(0);
    return watch;
}

}  // namespace qd::platform
