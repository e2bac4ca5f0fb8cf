/*
 * Implements TempTree with POSIX calls: a folder made by mkdtemp under a chosen base, then
 * builders that create folders, sparse files, links, pipes, modes, times and owners below it, each
 * throwing with the system's error text on failure. Deep chains and many files are made relative
 * to an open folder descriptor, so no long path is ever built. The destructor hands removal to
 * chmod and rm through the shell. Free helpers find a memory-backed base, test whether modes are
 * enforced and read an item's allocated space.
 */
#include "support/temp_tree.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qd::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    // Reads errno, so it must be called right after the failing call, before anything else can
    // change it.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_parents(const std::string& p) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
}

void set_times(int dirfd, const char* name, std::int64_t ms, int flags) {
    struct timespec ts[2];
    // Division truncates toward zero, so a negative time is brought back to a 0-999 remainder:
    // -1500 ms gives sec -1 and rem -500, then sec -2 and rem 500.
    std::int64_t sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        sec -= 1;
    }
    // Access and modification times are both set to the same instant.
    ts[0].tv_sec = ts[1].tv_sec = sec;
    ts[0].tv_nsec = ts[1].tv_nsec = rem * 1000000;
    if (utimensat(dirfd, name, ts, flags) != 0) fail(std::string("utimensat ") + name);
}

}  // namespace

TempTree::TempTree() : TempTree(std::string()) {}

TempTree::TempTree(const std::string& base) {
    std::string dir = base;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        dir = tmp && *tmp ? tmp : "/tmp";
    }
    std::string tmpl = dir + "/qdtest-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    root_ = tmpl;
}

std::string memory_tmp_base() {
    struct statfs sf;
    // Only a writable tmpfs counts; anything else gives "" and the caller keeps the default base.
    if (::statfs("/dev/shm", &sf) == 0 && sf.f_type == TMPFS_MAGIC &&
        ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return {};
}

TempTree::~TempTree() {
    // rm works relative to open folders, so deep chains go too; chmod first for locked folders.
    const std::string cmd = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string TempTree::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ + "/" + std::string(rel);
}

TempTree& TempTree::dir(std::string_view rel) {
    std::filesystem::create_directories(path(rel));
    return *this;
}

TempTree& TempTree::file(std::string_view rel, std::uint64_t size,
                         std::optional<std::int64_t> mtime_ms) {
    const std::string p = path(rel);
    make_parents(p);
    // O_TRUNC resets an existing file rather than failing.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + p);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) fail("ftruncate " + p);
    ::close(fd);
    // Set after ftruncate, which itself updates the modification time.
    if (mtime_ms) set_mtime(rel, *mtime_ms);
    return *this;
}

TempTree& TempTree::symlink(std::string_view rel, std::string_view target) {
    const std::string p = path(rel);
    make_parents(p);
    if (::symlink(std::string(target).c_str(), p.c_str()) != 0) fail("symlink " + p);
    return *this;
}

TempTree& TempTree::fifo(std::string_view rel) {
    const std::string p = path(rel);
    make_parents(p);
    if (::mkfifo(p.c_str(), 0644) != 0) fail("mkfifo " + p);
    return *this;
}

TempTree& TempTree::chmod(std::string_view rel, unsigned mode) {
    if (::chmod(path(rel).c_str(), mode) != 0) fail("chmod");
    return *this;
}

TempTree& TempTree::set_mtime(std::string_view rel, std::int64_t mtime_ms) {
    // AT_SYMLINK_NOFOLLOW sets a link's own times, not its target's.
    set_times(AT_FDCWD, path(rel).c_str(), mtime_ms, AT_SYMLINK_NOFOLLOW);
    return *this;
}

TempTree& TempTree::chain(std::string_view rel, int depth, std::string_view name,
                          std::uint64_t leaf_size) {
    return chain_with_siblings(rel, depth, name, {}, leaf_size);
}

TempTree& TempTree::remove(std::string_view rel) {
    std::filesystem::remove_all(path(rel));
    return *this;
}

TempTree& TempTree::chain_with_siblings(std::string_view rel, int depth, std::string_view name,
                                        std::string_view sibling, std::uint64_t leaf_size) {
    dir(rel);
    int fd = ::open(path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open chain base");
    const std::string n(name), s(sibling);
    for (int i = 0; i < depth; ++i) {
        // EEXIST is accepted, so building over an existing chain works.
        if (!s.empty() && mkdirat(fd, s.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdirat sibling");
        if (mkdirat(fd, n.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdirat");
        // Each level is opened from the previous descriptor, which is then closed, so only one
        // folder descriptor is held at a time; with depth 0 the leaf goes straight into `rel`.
        const int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) fail("openat");
        ::close(fd);
        fd = next;
    }
    const int f = openat(fd, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) fail("leaf");
    if (ftruncate(f, static_cast<off_t>(leaf_size)) != 0) fail("ftruncate leaf");
    ::close(f);
    ::close(fd);
    return *this;
}

TempTree& TempTree::many_files(std::string_view rel, std::size_t count, std::string_view prefix,
                               std::uint64_t (*size_of)(std::size_t)) {
    dir(rel);
    const int dfd = ::open(path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail("open many_files base");
    std::string name;
    char num[24];
    for (std::size_t i = 0; i < count; ++i) {
        // Six zero-padded digits: prefix "f" and i 42 give "f000042"; indices past 999999 simply
        // grow longer.
        std::snprintf(num, sizeof num, "%06zu", i);
        name.assign(prefix).append(num);
        const int f = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f < 0) fail("create " + name);
        const std::uint64_t size = size_of(i);
        // A zero size skips ftruncate; O_TRUNC has already left the file empty.
        if (size && ftruncate(f, static_cast<off_t>(size)) != 0) fail("ftruncate " + name);
        ::close(f);
    }
    ::close(dfd);
    return *this;
}

TempTree& TempTree::rename(std::string_view from, std::string_view to) {
    if (::rename(path(from).c_str(), path(to).c_str()) != 0) fail("rename");
    return *this;
}

TempTree& TempTree::chown_all(unsigned uid, unsigned gid) {
    namespace fs = std::filesystem;
    // The iterator lists only what lies below the root, so the root is changed first; lchown, and
    // the iterator not following links by default, leave link targets untouched.
    if (::lchown(root_.c_str(), uid, gid) != 0) fail("lchown root");
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
        if (::lchown(it->path().c_str(), uid, gid) != 0) fail("lchown " + it->path().string());
    }
    return *this;
}

bool permissions_enforced() {
    TempTree t;
    t.dir("locked").chmod("locked", 0);
    const int fd = ::open(t.path("locked").c_str(), O_RDONLY | O_DIRECTORY);
    // If the mode-000 folder still opens, as it does for root, modes are not enforced.
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return true;
}

std::uint64_t allocated_bytes(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // st_blocks counts 512-byte units whatever the file system's block size.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace qd::test
