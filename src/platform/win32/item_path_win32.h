#pragma once
// Windows parts shared by reaching, removing and renaming scanned items: handles opened relative
// to a folder's handle through the native file calls, the reparse rule an item is judged by, file
// identities, and the path forms the Win32 calls take. Open to the tests.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/win32/nt.h"

namespace qd::platform::win32_impl {

// Native status values this code tells apart beyond those of nt.h.
inline constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
inline constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
inline constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056L);
inline constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
inline constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

// What an entry is to an action on the scanned tree. The walker's rule: a name surrogate is
// skipped (a link), a folder with any other reparse tag (a cloud folder, say) is still a folder,
// everything else is a file.
enum class Reached : std::uint8_t { File, Folder, Link };
Reached reached_kind(DWORD attributes, DWORD reparse_tag) noexcept;

// A handle closed on destruction.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset();

private:
    HANDLE h_ = nullptr;
};

// Statuses that say the name does not lead to the item any more (gone, moved, of another kind).
bool means_changed(NTSTATUS status) noexcept;
// Statuses that say nothing is there under the name: the only proof that an item is gone.
bool means_not_found(NTSTATUS status) noexcept;

// A single name that cannot reach beyond its folder: not empty, not "." or "..", holding no
// separator, no stream colon and no NUL.
bool is_plain_name(std::u16string_view name) noexcept;

// nt::open_relative with every share mode, and also for an empty name, which opens `dir` itself
// anew (a handle with a listing position of its own). The item is opened as itself, never
// through a reparse point.
std::expected<Handle, NTSTATUS> open_relative(HANDLE dir, std::u16string_view name, ACCESS_MASK access,
                                              ULONG options);

struct AttributeTag {
    DWORD attributes = 0;
    DWORD reparse_tag = 0;
};
std::expected<AttributeTag, NTSTATUS> query_attribute_tag(HANDLE h);

// Volume serial and file index of an open item (needs no access right beyond the handle).
FileIdentity identity_of(HANDLE h);

// Reads the names in an open folder (the handle needs list access), "." and ".." left out. The
// directory flag of each comes from the listing, as a hint for how to open it.
struct ListedName {
    std::u16string name;
    bool directory = false;
};
std::expected<std::vector<ListedName>, NTSTATUS> list_names(HANDLE dir);

// The form of a path that Win32 file calls take at any length and with any name: an absolute
// path with "." and ".." resolved as text and the \\?\ prefix (\\?\UNC\ for a share), so names
// ending in a dot or a space stay as they are; \\?\ and \\.\ paths verbatim; anything else made
// absolute by the system first.
std::wstring win32_path(std::string_view wtf8_path);
// The lexical part of that: "C:/a/./b/../c" -> "C:\a\c"; never above the root.
std::string lexical_absolute(std::string_view path);
// The \\?\ form of an absolute path (already prefixed paths unchanged; '/' taken as '\').
std::wstring extended_form(std::wstring_view full_path);
// The plain form of a path the system reports in its \\?\ form ("\\?\C:\a" -> "C:\a",
// "\\?\UNC\s\x" -> "\\s\x"); others unchanged.
std::wstring plain_form(std::wstring_view path);

// The path of an open item as the system knows it now, in its \\?\ form and at any length.
std::expected<std::wstring, DWORD> final_path(HANDLE h);

// Opens a folder by path, following links as any path does, with list access where it is
// granted (traverse only where listing is denied).
std::expected<Handle, DWORD> open_folder_by_path(std::string_view wtf8_path);

// The first of `mounts` (volume mount paths as the system lists them, with a trailing
// separator) that is `path` or lies below it, compared without regard to case as Windows does;
// without its trailing separator unless it is a drive root.
std::optional<std::wstring> first_mount_within(std::wstring_view path, std::span<const std::wstring> mounts);

// Every path where a volume is mounted (drive roots and folders).
std::vector<std::wstring> volume_mount_paths();

}  // namespace qd::platform::win32_impl
