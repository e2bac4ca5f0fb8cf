#pragma once
// File-system listing for the scan engine: folders are opened relative to their parent's handle,
// so depth is not limited by the system's path length, and nothing ever follows a link below
// the folder the user named.
//
// All functions block on the file system; call them from worker threads. Handles may be shared
// between threads for reading (listing children, querying entries) as long as one owner closes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace qd::platform {

// Milliseconds since 1970-01-01 UTC; kNoTime where a time is unknown or before the epoch.
inline constexpr int64_t kNoTime = INT64_MIN;

// An open folder. Move-only; closes on destruction.
class DirHandle {
public:
    DirHandle() = default;
    DirHandle(std::intptr_t native, std::uint64_t device) : native_(native), device_(device) {}
    DirHandle(DirHandle&& o) noexcept : native_(o.native_), device_(o.device_) { o.native_ = -1; }
    DirHandle& operator=(DirHandle&& o) noexcept;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() { close(); }

    bool valid() const { return native_ != -1; }
    std::intptr_t native() const { return native_; }
    // The folder's device, kept only where mount points are told apart by device numbers.
    std::uint64_t device() const { return device_; }
    void close() noexcept;
    // Gives up ownership without closing.
    std::intptr_t release() noexcept {
        const std::intptr_t h = native_;
        native_ = -1;
        return h;
    }

private:
    std::intptr_t native_ = -1;
    std::uint64_t device_ = 0;
};

// Opens a folder by path, following a link in the last component (the folder the user named is
// always followed). Paths longer than the system limit are opened piece by piece.
std::expected<DirHandle, SysError> open_dir(std::string_view path);

// Opens the child folder `name` (NUL-terminated) of `parent`; never follows a link.
std::expected<DirHandle, SysError> open_subdir(const DirHandle& parent, const char* name);

enum class EntryKind : std::uint8_t {
    Unknown,  // the listing did not say; query_entry decides
    File,     // ordinary and special files (fifo, socket, device) alike
    Folder,
    Skip,     // links and mount points: not listed, not counted, not followed
    Gone,     // vanished or could not be queried: left out
};

struct EntryInfo {
    EntryKind kind = EntryKind::Gone;
    std::uint64_t size = 0;    // logical length, files only
    std::int64_t modified = kNoTime;
    // Files only: the space the data occupies on disk (blocks × 512 here, the allocation size
    // on Windows), the number of names the file has (1 where the system does not say) and what
    // tells it from other files on its volume (the inode; the file id on Windows).
    // (Folders too: the space of their own listing, where the same call gives it.)
    std::uint64_t allocated = 0;
    std::uint32_t links = 1;
    std::uint64_t file_id = 0;
    std::uint64_t volume = 0;  // the device the file lives on: file ids are unique only within one
                               // (a folder's too, where the listing's query gives it)
    // A folder skipped as the root of another mounted file system (kind Skip).
    bool mount_point = false;
};

// Reads the names of one folder, "." and ".." left out. Not reentrant on one thread: finish one
// reader before starting another.
class DirReader {
public:
    explicit DirReader(const DirHandle& dir) : dir_(dir) {}
    // Next record; false at the end or when the listing breaks off (then broke_off() is true).
    // `name` stays valid until the next call.
    bool next(const char*& name, std::size_t& len, EntryKind& hint);
    bool broke_off() const { return broke_off_; }
    // The last record's entry data where the listing itself carries it (Windows listings do,
    // Linux ones give names and types only): then no query_entry is needed for it. Valid until
    // the next call.
    const EntryInfo* listed_info() const { return has_info_ ? &info_ : nullptr; }

private:
    bool fill();
    const DirHandle& dir_;
    std::size_t pos_ = 0, end_ = 0;
    bool done_ = false, broke_off_ = false;
    bool started_ = false, full_info_ = true, has_info_ = false;
    EntryInfo info_;
};


// Size, kind and last-write time of the entry `name` (NUL-terminated) in `dir`, without opening
// it or following it. A folder that is a mount point comes back as Skip.
EntryInfo query_entry(const DirHandle& dir, const char* name, EntryKind hint);

// Whether the file system's names are told apart regardless of letter case, as patterns that
// name items must then be (Windows), or byte for byte (here).
bool names_ignore_case();

// The folder test of a scan target: the path (following links) names a folder.
bool is_folder(std::string_view path);

// The space an open folder's own listing takes on disk; 0 when it cannot be read.
std::uint64_t folder_allocated(const DirHandle& dir);


// Raises the soft limit of open files to the hard limit; call once at start-up.
void raise_open_file_limit() noexcept;

// How many more handles this process may open now: the limit on open files less those open
// (SIZE_MAX where no such limit applies).
std::size_t spare_handles() noexcept;

// Blocks this process has read from storage so far, counted by the system (nothing where it
// does not count them). A walk that sees it grow is waiting on the disk rather than on the CPU.
std::optional<std::uint64_t> blocks_read() noexcept;

// The error says the process or the system has no handle left to give (a retry may succeed
// once some are closed), not that the item itself cannot be opened.
bool is_out_of_handles(SysError e) noexcept;

// ---- Removing and renaming single items (fs_ops_linux.cpp) ----
// Each opens the item's folder by path and then works relative to it, never following a link
// in the item's own name.

// Whether an item still exists, asked of its folder without following a link in its name.
enum class ItemPresence : std::uint8_t { Gone, Present, Unknown };
struct ItemProbe {
    ItemPresence presence = ItemPresence::Unknown;
    SysError error;  // set when Unknown
};
// Only "not found" counts as gone; any other failure leaves the question open (Unknown).
ItemProbe probe_item(std::string_view path);

// Called for each folder whose owner write permission could not be added before emptying it.
using ReadonlyFailure = void (*)(void* context, const std::string& path, SysError error);

// Deletes an item for good: a link or any other non-folder is unlinked as itself; a folder is
// emptied depth-first through descriptors opened with O_NOFOLLOW from its parent's, so nothing
// is followed out of the tree, and a mount point inside it is not entered. Keeps going after a
// failure and returns the first error; folders that still hold something are left in place.
// Open descriptors stay bounded however deep the tree is. Blocking.
std::expected<void, SysError> remove_tree(std::string_view path, ReadonlyFailure on_readonly = nullptr,
                                          void* context = nullptr);

// Renames the item at `path` to `new_name` in the same folder, never replacing an existing item
// (is_name_taken when the name is taken). Blocking.
std::expected<void, SysError> rename_item(std::string_view path, std::string_view new_name);

// The error of a rename says the new name is already taken in the folder.
bool is_name_taken(SysError e) noexcept;

// ---- Reaching an item of a scanned tree as the tree shows it (item_path_linux.cpp) ----
// The tree names an item by the scanned folder and the names below it. Between the scan and an
// action any of those folders may have been swapped for a link or moved, and the item itself
// replaced by something else; an action must then refuse rather than follow the new path out of
// the tree. All of these block on the file system; call them from worker threads.

// What tells one file or folder from another while it exists: device and inode here (a volume
// serial and file id on Windows).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool known = false;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open folder, or of what `path` names (following links); unknown when it
// cannot be read.
FileIdentity folder_identity(const DirHandle& dir);
FileIdentity path_identity(std::string_view path);

// An item reached as the tree shows it. Holding it keeps the item's folder (and a folder item
// itself) open, so work done through it stays on that item even if a path to it changes.
struct OpenItem {
    DirHandle parent;       // the folder holding the item; not valid for the scanned folder itself
    std::string name;       // the item's on-disk name in `parent`; empty for the scanned folder
    DirHandle folder;       // a folder item itself (good for reaching below it, not for listing)
    EntryKind kind = EntryKind::File;  // File or Folder, as the tree recorded it
    FileIdentity identity;  // of a folder item
};

// Why an item could not be reached.
struct ReachError {
    bool changed = false;  // it is not what the tree shows any more: gone, moved, replaced, a link
    SysError error;        // otherwise the failure; for a gone item, the system's "not found"
    bool gone = false;     // (with changed) nothing is there under the item's name or a folder's above it
};

// Opens the item named by `names` (its on-disk names from the scanned folder down; none for the
// scanned folder itself) below `root_path`. The scanned folder is followed as at scan time but
// must still be the folder `root` identifies; below it nothing is followed: a link or a mount
// point on the way, or an item no longer of `kind` (File or Folder; a link is neither), answers
// `changed`.
std::expected<OpenItem, ReachError> open_scanned_item(std::string_view root_path, const FileIdentity& root,
                                                      std::span<const std::string_view> names, EntryKind kind);

// Checks again that `item` is in its folder under its name and still of its kind.
std::expected<void, ReachError> check_item(const OpenItem& item);

// check_item, then the path that reaches the item now: its folder's real location and its name,
// checked to lead to that same folder. For services that take only a path; call it right before
// handing the path over.
std::expected<std::string, ReachError> current_path(const OpenItem& item);

// check_item, then whether `path` (followed as any path is) leads to that same item now: its
// folder, or for the scanned folder itself, the folder. For a path the user knows, handed to a
// service right after.
std::expected<void, ReachError> check_path(const OpenItem& item, std::string_view path);

// A handle to list a folder item reached by open_scanned_item.
std::expected<DirHandle, SysError> open_listing(const DirHandle& folder);

// remove_tree, rename_item and probe_item for a reached item, relative to its folder's handle.
// A file item is unlinked as one (never emptied as a folder, whatever took its place); a folder
// item is emptied only while it is still the folder that was reached. `shown_path` names the item
// in ReadonlyFailure reports. Where a deleted folder stays until every handle to it is closed
// (Windows without POSIX deletion), remove_item closes the item's own folder handle.
std::expected<void, SysError> remove_item(OpenItem& item, std::string_view shown_path,
                                          ReadonlyFailure on_readonly = nullptr, void* context = nullptr);
std::expected<void, SysError> rename_item(const OpenItem& item, std::string_view new_name);
ItemProbe probe_item(const OpenItem& item);

// The first mount point at or below `path` (a real path, as current_path gives it), if any: a
// folder holding one carries a live file system wherever it is moved. Reads the mount table.
std::optional<std::string> mount_within(std::string_view path);

// ---- What the system says of a reached item beyond what the tree holds ----
struct ItemDetails {
    // Where the system has them: the permission bits as "rwxr-xr-x" (with the set-id and sticky
    // letters in their places), the owning user and group by name (by number where no name is
    // known); on Windows the owner as DOMAIN\name and no group or bits.
    std::string permissions;
    std::string owner;
    std::string group;
    // Windows: the item's attributes in the desktop's words ("Read-only", "Hidden", ...).
    std::vector<std::string> attributes;
};

// Reads them from the item's entry in its folder, never following a link in its name (the
// scanned folder itself from its own handle). Blocking.
std::expected<ItemDetails, SysError> item_details(const OpenItem& item);

}  // namespace qd::platform
