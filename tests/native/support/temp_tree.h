#pragma once
// Builds real folder trees under a fresh temporary folder for tests; removed on destruction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::test {

class TempTree {
public:
    TempTree();
    // Under `base` instead of $TMPDIR (or /tmp).
    explicit TempTree(const std::string& base);
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // Absolute path of `rel` ("" is the root).
    std::string path(std::string_view rel) const;

    // Each creates missing parent folders. Files are sparse: the length is set, no data written.
    TempTree& dir(std::string_view rel);
    TempTree& file(std::string_view rel, std::uint64_t size,
                   std::optional<std::int64_t> mtime_ms = std::nullopt);
    TempTree& symlink(std::string_view rel, std::string_view target);
    TempTree& fifo(std::string_view rel);
    TempTree& chmod(std::string_view rel, unsigned mode);
    TempTree& set_mtime(std::string_view rel, std::int64_t mtime_ms);
    // A chain of `depth` nested folders named `name` below `rel`, with a file of `leaf_size`
    // bytes in the deepest one. Built relative to open folders, so any depth works.
    TempTree& chain(std::string_view rel, int depth, std::string_view name, std::uint64_t leaf_size);
    TempTree& remove(std::string_view rel);
    // Like chain, but every level also holds an empty folder named `sibling`, so each folder of
    // the chain has two subfolders.
    TempTree& chain_with_siblings(std::string_view rel, int depth, std::string_view name,
                                  std::string_view sibling, std::uint64_t leaf_size);
    // `count` files named "<prefix>NNNNNN" in `rel`, file i of `size_of(i)` bytes.
    TempTree& many_files(std::string_view rel, std::size_t count, std::string_view prefix,
                         std::uint64_t (*size_of)(std::size_t));
    TempTree& rename(std::string_view from, std::string_view to);
    // Gives everything in the tree, the root included, to uid/gid (links themselves, not targets).
    TempTree& chown_all(unsigned uid, unsigned gid);

private:
    std::string root_;
};

// A folder on a memory file system for fixtures with many thousands of folders, whose removal
// costs seconds on a disk that discards freed blocks; empty when there is none.
std::string memory_tmp_base();

// True when the process can be kept out of a mode-000 folder (root reads anything).
bool permissions_enforced();

// Space an item takes on disk, a link itself and not what it names; 0 when it cannot be read.
std::uint64_t allocated_bytes(const std::string& path);

// Whether tests can make symbolic links and named pipes with TempTree. Under Wine neither exists
// as Windows sees them; the Windows walk meets links made from the Linux side in win32/.
#ifdef _WIN32
inline constexpr bool kLinksAndPipes = false;
#else
inline constexpr bool kLinksAndPipes = true;
#endif

}  // namespace qd::test
