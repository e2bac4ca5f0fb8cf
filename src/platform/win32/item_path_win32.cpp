// Reaching an item of a scanned tree without following anything below the scanned folder: every
// folder on the way is opened relative to its parent's handle with the native create call and
// FILE_OPEN_REPARSE_POINT, so a link, junction or mount point met on the way is opened as itself
// and refused instead of followed. Items are told apart by volume serial and file index.

#include "platform/win32/item_path_win32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/path.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

namespace {

constexpr auto kFileDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(1);
constexpr auto kFileFsVolumeInformation = static_cast<FS_INFORMATION_CLASS>(1);

// Listing access where the folder grants it; the handles of the way down need no more than
// traverse, and a folder that denies listing can still be passed through.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kPassAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// FILE_DIRECTORY_FILE makes an open fail when the name is not a folder.
// FILE_OPEN_FOR_BACKUP_INTENT lets a caller holding the backup privilege pass folders whose access
// list would deny it.
constexpr ULONG kStepOptions = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;

// Windows paths accept either separator, so both count everywhere a component boundary is looked
// for.
bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

using win32::wide;
using win32::narrow;

// Scanned names are held as WTF-8, so a name with an unpaired surrogate converts back to the exact
// UTF-16 units the native open needs.
std::u16string to_u16(std::string_view wtf8) { return from_wtf8(wtf8); }

}  // namespace

// Only a valid handle is closed. Setting it to null afterwards makes a second reset do nothing.
void Handle::reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
}

// A reparse point counts as Link only when its tag has the name-surrogate bit, as symlinks,
// junctions and mount points do. Other reparse points fall through to the directory bit. Example:
// a junction carries both the reparse and the directory attribute plus a surrogate tag, so it is a
// Link and never a Folder.
Reached reached_kind(DWORD attributes, DWORD reparse_tag) noexcept {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag & nt::kNameSurrogateBit)) return Reached::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Reached::Folder : Reached::File;
}

bool means_not_found(NTSTATUS status) noexcept {
    return status == nt::kObjectNameNotFound || status == nt::kObjectPathNotFound;
}

// These statuses mean the item vanished, a folder became a file or the other way round, or the
// item is being deleted. reach_failure reports them as a change rather than as an error.
bool means_changed(NTSTATUS status) noexcept {
    return means_not_found(status) || status == kStatusNotADirectory || status == kStatusFileIsADirectory ||
           status == kStatusDeletePending;
}

// This rejects anything the native open could read as more than one component or as a stream. That
// covers ".", "..", separators, a colon (so "a:b" fails while "a.b" passes) and an embedded NUL.
// The view is built with length 4 so the NUL is among the characters searched.
bool is_plain_name(std::u16string_view name) noexcept {
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find_first_of(std::u16string_view(u"\\/:\0", 4)) == std::u16string_view::npos;
}

// A non-empty name goes to nt::open_relative. An empty name reopens `dir` itself as a fresh
// handle, which open_listing relies on. On that path FILE_OPEN_REPARSE_POINT keeps the reopen from
// following anything. SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes the handle synchronous,
// so NtQueryDirectoryFile without an event waits for its result.
std::expected<Handle, NTSTATUS> open_relative(HANDLE dir, std::u16string_view name, ACCESS_MASK access,
                                              ULONG options) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!name.empty()) {
        const NTSTATUS st = nt::open_relative(dir, name, access, nt::kShareAll, options, h);
        if (!nt::ok(st)) return std::unexpected(st);
        return Handle(h);
    }
    // A zero-length name with RootDirectory set to `dir` names `dir` itself.
    UNICODE_STRING none{};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &none, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, 0, nt::kShareAll, FILE_OPEN,
                                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!nt::ok(st)) return std::unexpected(st);
    return Handle(h);
}

// The attributes and reparse tag are read from the handle, not from a path. For a handle opened on
// a reparse point itself, they describe that point rather than its target.
std::expected<AttributeTag, NTSTATUS> query_attribute_tag(HANDLE h) {
    nt::AttributeTagInformation info{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtQueryInformationFile(h, &io, &info, sizeof info, nt::kFileAttributeTagInformation);
    if (!nt::ok(st)) return std::unexpected(st);
    return AttributeTag{info.FileAttributes, info.ReparseTag};
}

// A null or invalid handle, or either failed query, gives the default identity, which is not
// marked known. Callers compare identities, so an unreadable one never equals a known one.
FileIdentity identity_of(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
    LARGE_INTEGER index{};
    IO_STATUS_BLOCK io{};
    if (!nt::ok(NtQueryInformationFile(h, &io, &index, sizeof index, nt::kFileInternalInformation))) return {};
    // FILE_FS_VOLUME_INFORMATION: creation time, serial, label length, object support, label.
    alignas(8) unsigned char volume[64 + 2 * MAX_PATH] = {};
    // The buffer holds the fixed fields plus a label of up to MAX_PATH characters.
    const NTSTATUS st = NtQueryVolumeInformationFile(h, &io, volume, sizeof volume, kFileFsVolumeInformation);
    // A label too long for the buffer still leaves the fixed part filled in.
    if (!nt::ok(st) && st != nt::kBufferOverflow) return {};
    ULONG serial = 0;
    // The serial sits at offset 8, right after the 8-byte creation time. memcpy reads it without
    // any alignment or aliasing assumption.
    std::memcpy(&serial, volume + 8, sizeof serial);
    return FileIdentity{serial, static_cast<std::uint64_t>(index.QuadPart), true};
}

// The first query passes restart TRUE to start the listing from the top; each later query
// continues where the last one stopped. Every call fills up to 64 KiB with as many records as fit,
// until kNoMoreFiles. A junction also carries the directory attribute, so it is listed as a
// folder, and step_down later refuses it.
std::expected<std::vector<ListedName>, NTSTATUS> list_names(HANDLE dir) {
    std::vector<ListedName> out;
    std::vector<unsigned char> buf(64 * 1024);
    BOOLEAN restart = TRUE;
    for (;;) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS st = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf.data(),
                                                 static_cast<ULONG>(buf.size()), kFileDirectoryInformation, FALSE,
                                                 nullptr, restart);
        restart = FALSE;
        if (st == nt::kNoMoreFiles) break;
        if (!nt::ok(st)) return std::unexpected(st);
        // FILE_DIRECTORY_INFORMATION: next offset at 0, attributes at 56, name length at 60, the
        // name from 64.
        std::size_t pos = 0;
        // Records in the buffer are chained by their next offset, and zero marks the last. The
        // name is not NUL-terminated and its length is in bytes. Example: "abc" has 6 bytes, which
        // gives 3 UTF-16 units.
        for (;;) {
            ULONG next = 0, attributes = 0, name_bytes = 0;
            std::memcpy(&next, buf.data() + pos, 4);
            std::memcpy(&attributes, buf.data() + pos + 56, 4);
            std::memcpy(&name_bytes, buf.data() + pos + 60, 4);
            std::u16string name(name_bytes / 2, u'\0');
            std::memcpy(name.data(), buf.data() + pos + 64, name_bytes);
            if (name != u"." && name != u"..")
                out.push_back({std::move(name), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
            if (next == 0) break;
            pos += next;
        }
    }
    return out;
}

std::wstring extended_form(std::wstring_view full) {
    std::wstring p(full);
    std::replace(p.begin(), p.end(), L'/', L'\\');
    if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return p;
    if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
    return L"\\\\?\\" + p;
}

std::wstring plain_form(std::wstring_view p) {
    if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(p.substr(8));
    if (p.starts_with(L"\\\\?\\") && p.size() >= 6 && p[5] == L':') return std::wstring(p.substr(4));
    return std::wstring(p);
}

std::string lexical_absolute(std::string_view path) {
    const std::size_t root = path::root_length(path, PathStyle::Windows);
    std::string out(path.substr(0, root));
    for (char& c : out)
        if (c == '/') c = '\\';
    const std::size_t keep = out.size();
    std::size_t pos = root;
    // Using <= lets the part after the last separator be handled too. A trailing separator yields
    // an empty part, which is skipped.
    while (pos <= path.size()) {
        std::size_t end = path.find_first_of("\\/", pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (part == "..") {
            // Up one, never above the root.
            std::size_t cut = out.size();
            while (cut > keep && out[cut - 1] != '\\') --cut;
            out.resize(cut > keep ? cut - 1 : keep);
        } else if (!part.empty() && part != ".") {
            // A separator is added before a part unless the root already ends in one, as "C:\"
            // does.
            if (out.size() > keep || (keep > 0 && out.back() != '\\')) out.push_back('\\');
            out.append(part);
        }
        pos = end + 1;
    }
    return out;
}

std::wstring win32_path(std::string_view wtf8_path) {
    // \\?\ and \\.\ paths are taken verbatim, as the system takes them.
    if (wtf8_path.starts_with("\\\\?\\") || wtf8_path.starts_with("\\\\.\\")) return wide(wtf8_path);
    const std::size_t root = path::root_length(wtf8_path, PathStyle::Windows);
    // Only a drive root such as "C:\" or a share root, whose first two characters are separators,
    // is cleaned up as text. Every other form depends on the current folder.
    const bool drive = root == 3 && wtf8_path[1] == ':';
    const bool share = root > 3 && is_sep(static_cast<wchar_t>(wtf8_path[0])) && is_sep(static_cast<wchar_t>(wtf8_path[1]));
    if (drive || share) return extended_form(wide(lexical_absolute(wtf8_path)));
    // Relative to a current folder: made absolute the system's way first.
    const std::wstring w = wide(wtf8_path);
    // The first call with no buffer returns the size needed, terminator included. The second
    // returns the length without it. A result of need or more means the answer changed between the
    // calls. That case, and any failure, hands back the unconverted path, so the caller's open
    // reports the error.
    const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return w;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return w;
    full.resize(got);
    return extended_form(full);
}

// Listing access is tried first and traverse-only access second, and only ERROR_ACCESS_DENIED
// moves on to the second try. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
// The path is followed like any other path.
std::expected<Handle, DWORD> open_folder_by_path(std::string_view wtf8_path) {
    const std::wstring w = win32_path(wtf8_path);
    for (ACCESS_MASK access : {kFolderAccess, kPassAccess}) {
        Handle h(CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.valid()) return h;
        const DWORD err = GetLastError();
        if (err != ERROR_ACCESS_DENIED || access == kPassAccess) return std::unexpected(err);
    }
    return std::unexpected(static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// This returns the first mount path equal to or below `path`, compared ordinally and
// case-insensitively, with trailing separators trimmed except from a drive root. A drive root
// matches every mount on that drive, including the root itself. Example: path "D:\data" matches
// "D:\data\disk2\", because index 7 holds a separator, but not "D:\database".
std::optional<std::wstring> first_mount_within(std::wstring_view path, std::span<const std::wstring> mounts) {
    while (path.size() > 3 && is_sep(path.back())) path.remove_suffix(1);
    const auto same = [](std::wstring_view a, std::wstring_view b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    };
    const bool root = path.size() == 3 && path[1] == L':';
    for (const std::wstring& m : mounts) {
        std::wstring_view mp = m;
        while (mp.size() > 3 && is_sep(mp.back())) mp.remove_suffix(1);
        bool inside = false;
        if (root) inside = mp.size() >= 3 && same(mp.substr(0, 3), path);
        else if (mp.size() == path.size()) inside = same(mp, path);
        else if (mp.size() > path.size()) inside = is_sep(mp[path.size()]) && same(mp.substr(0, path.size()), path);
        if (inside) return std::wstring(mp);
    }
    return std::nullopt;
}

// This lists every path where each volume is mounted, both drive roots and folder mount points.
// ERROR_MORE_DATA leaves the required size in `need`, and the query is retried with that size. A
// volume whose names cannot be read is skipped. `continue` in the do-while jumps to its condition,
// so FindNextVolumeW still runs.
std::vector<std::wstring> volume_mount_paths() {
    std::vector<std::wstring> out;
    wchar_t volume[MAX_PATH + 1];
    HANDLE find = FindFirstVolumeW(volume, MAX_PATH + 1);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        DWORD need = 0;
        std::vector<wchar_t> names(MAX_PATH + 1);
        if (!GetVolumePathNamesForVolumeNameW(volume, names.data(), static_cast<DWORD>(names.size()), &need)) {
            if (GetLastError() != ERROR_MORE_DATA) continue;
            names.assign(need, L'\0');
            if (!GetVolumePathNamesForVolumeNameW(volume, names.data(), need, &need)) continue;
        }
        // A list of strings, each ended by a NUL, the list by another.
        for (const wchar_t* p = names.data(); *p; p += std::wcslen(p) + 1) out.emplace_back(p);
    } while (FindNextVolumeW(find, volume, MAX_PATH + 1));
    FindVolumeClose(find);
    return out;
}

namespace {

// The longest path the system has: 32767 UTF-16 units, and the terminator.
constexpr std::size_t kLongestPath = 32768;

// The handle's path from its object name, for where the system's own call answers only paths
// that fit MAX_PATH (Wine does): "\\??\\C:\\..." as it is, "\\Device\\HarddiskVolume3\\..."
// through the drive letter that device is mounted as.
std::expected<std::wstring, DWORD> path_from_object_name(HANDLE h) {
    // The query stores a UNICODE_STRING header whose Buffer points into this same vector, after
    // the header, so the vector must outlive `name`.
    std::vector<std::uint8_t> buf(sizeof(UNICODE_STRING) + kLongestPath * sizeof(wchar_t));
    ULONG got = 0;
    const NTSTATUS st = NtQueryObject(h, ObjectNameInformation, buf.data(), static_cast<ULONG>(buf.size()), &got);
    // A negative NTSTATUS has its error severity set. It is turned into a Win32 code so callers
    // see the same error type as from final_path.
    if (st < 0) return std::unexpected(static_cast<DWORD>(RtlNtStatusToDosError(st)));
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    const std::wstring nt(name->Buffer, name->Length / sizeof(wchar_t));
    if (nt.starts_with(L"\\??\\")) return L"\\\\?\\" + nt.substr(4);
    wchar_t drive[] = L"A:";
    std::vector<wchar_t> target(kLongestPath);
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        drive[0] = letter;
        if (!QueryDosDeviceW(drive, target.data(), static_cast<DWORD>(target.size()))) continue;
        const std::wstring device(target.data());
        // The device must end at a component boundary, so "\Device\HarddiskVolume1" does not match
        // a name under "\Device\HarddiskVolume10".
        if (!device.empty() && nt.starts_with(device) && (nt.size() == device.size() || nt[device.size()] == L'\\'))
            return L"\\\\?\\" + std::wstring(drive) + nt.substr(device.size());
    }
    // A device with no drive letter ends here. real_location treats this code as a change.
    return std::unexpected(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace

// The buffer starts at MAX_PATH and doubles up to kLongestPath. A return smaller than the buffer
// is the length of the result. A larger return is the size needed, terminator included. Example:
// for a 300-character path, the first call with 260 returns 301, the buffer grows to 302, and the
// second call returns 300.
std::expected<std::wstring, DWORD> final_path(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            const DWORD err = GetLastError();
            // Some systems answer a short buffer this way instead of with the length it needs, and
            // some answer it for every path longer than MAX_PATH, whatever the buffer.
            if (err == ERROR_MORE_DATA || err == ERROR_INSUFFICIENT_BUFFER || err == ERROR_NOT_ENOUGH_MEMORY) {
                if (buf.size() >= kLongestPath) return path_from_object_name(h);
                buf.assign(std::min(buf.size() * 2, kLongestPath), L'\0');
                continue;
            }
            return std::unexpected(err);
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        // A demanded size beyond the system's longest path goes to the object-name route instead
        // of growing further.
        if (n >= kLongestPath + 1) return path_from_object_name(h);
        buf.assign(n + 1, L'\0');
    }
}

}  // namespace win32_impl

using namespace win32_impl;

namespace {

// This is a change with no system error attached. Callers tell it from a real failure by the first
// field being true.
ReachError changed() { return ReachError{true, {}}; }

// Not-found statuses keep their system error and set the third field. Other change statuses become
// a bare change. Anything else is a real error, with the first field false.
ReachError reach_failure(NTSTATUS st) {
    if (means_not_found(st)) return ReachError{true, nt::to_error(st), true};
    if (means_changed(st)) return changed();
    return ReachError{false, nt::to_error(st)};
}

ReachError reach_failure_win32(DWORD err) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        return ReachError{true, SysError{static_cast<int>(err)}, true};
    // ERROR_DIRECTORY is what CreateFileW gives when a name used as a folder is not one.
    if (err == ERROR_DIRECTORY ||
        err == ERROR_DELETE_PENDING)
        return changed();
    return ReachError{false, SysError{static_cast<int>(err)}};
}

HANDLE native(const DirHandle& d) { return reinterpret_cast<HANDLE>(d.native()); }

// The identity is read before release, while the handle is still owned, so the DirHandle records
// its volume serial. Ownership of the handle then passes to the DirHandle.
DirHandle to_dir_handle(Handle h) {
    const FileIdentity id = identity_of(h.get());
    return DirHandle(reinterpret_cast<std::intptr_t>(h.release()), id.volume);
}

// One folder down from `dir` by `name`, opened as itself: a link or mount point there, or
// anything that is not a folder, answers `changed`.
std::expected<Handle, ReachError> step_down(HANDLE dir, std::u16string_view name) {
    if (!is_plain_name(name)) return std::unexpected(changed());
    // This uses the same access fallback as open_folder_by_path, but relative to `dir`, so nothing
    // above `dir` is reparsed. A name that has become a file fails the folder-only open with
    // not-a-directory, which reach_failure reports as a change.
    auto h = open_relative(dir, name, kFolderAccess, kStepOptions);
    if (!h && h.error() == kStatusAccessDenied) h = open_relative(dir, name, kPassAccess, kStepOptions);
    if (!h) return std::unexpected(reach_failure(h.error()));
    auto tag = query_attribute_tag(h->get());
    if (!tag) return std::unexpected(reach_failure(tag.error()));
    if (reached_kind(tag->attributes, tag->reparse_tag) != Reached::Folder) return std::unexpected(changed());
    return std::move(*h);
}

// The scanned folder, followed as at scan time, which must still be the folder `root` names.
std::expected<Handle, ReachError> open_root(std::string_view root_path, const FileIdentity& root) {
    // Without a known identity or a path there is nothing to compare against, so the tree counts
    // as changed.
    if (!root.known || root_path.empty()) return std::unexpected(changed());
    auto h = open_folder_by_path(root_path);
    if (!h) return std::unexpected(reach_failure_win32(h.error()));
    // The root path is followed as at scan time. A different folder now sitting at that path is
    // told apart by volume serial and file index.
    if (identity_of(h->get()) != root) return std::unexpected(changed());
    return std::move(*h);
}

// Whether `name` in `parent` is still an item of `kind` (for a folder, the one with `identity`).
std::expected<void, ReachError> check_entry(HANDLE parent, std::u16string_view name, EntryKind kind,
                                            const FileIdentity* identity) {
    if (!is_plain_name(name)) return std::unexpected(changed());
    // This open has neither FILE_DIRECTORY_FILE nor extra access, so both files and folders open,
    // with only attribute reading requested.
    auto h = open_relative(parent, name, FILE_READ_ATTRIBUTES, FILE_OPEN_FOR_BACKUP_INTENT);
    if (!h) return std::unexpected(reach_failure(h.error()));
    auto tag = query_attribute_tag(h->get());
    if (!tag) return std::unexpected(reach_failure(tag.error()));
    const Reached r = reached_kind(tag->attributes, tag->reparse_tag);
    // A link is always refused. Otherwise the folder-ness must match `kind`. Example: a scanned
    // file whose name is now a folder gives Folder against EntryKind::File, which is a change.
    if (r == Reached::Link || (r == Reached::Folder) != (kind == EntryKind::Folder)) return std::unexpected(changed());
    if (identity && identity_of(h->get()) != *identity) return std::unexpected(changed());
    return {};
}

// Whether `path` (followed as any path is) leads to the open folder `h` now.
std::expected<void, ReachError> leads_to(std::string_view path, HANDLE h) {
    const std::wstring w = win32_path(path);
    // The path is followed on purpose here. The identity check then tells whether it still arrives
    // at the folder `h`.
    Handle check(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!check.valid()) return std::unexpected(reach_failure_win32(GetLastError()));
    const FileIdentity want = identity_of(h);
    if (!want.known || identity_of(check.get()) != want) return std::unexpected(changed());
    return {};
}

// The location of an open folder as the system knows it, checked to lead back to it.
std::expected<std::string, ReachError> real_location(HANDLE h) {
    auto buf = final_path(h);
    if (!buf) {
        // A folder without a drive path (on a volume mounted nowhere) cannot be named safely.
        if (buf.error() == ERROR_PATH_NOT_FOUND || buf.error() == ERROR_FILE_NOT_FOUND)
            return std::unexpected(changed());
        return std::unexpected(ReachError{false, SysError{static_cast<int>(buf.error())}});
    }
    const std::string location = narrow(plain_form(*buf));
    // Reopening the text and comparing identities means a location that now reaches another folder
    // is reported as changed, not returned.
    if (auto ok = leads_to(location, h); !ok) return std::unexpected(ok.error());
    return location;
}

}  // namespace

FileIdentity folder_identity(const DirHandle& dir) {
    if (!dir.valid()) return {};
    return identity_of(native(dir));
}

// The path is followed. An empty path or a failed open gives the unknown identity.
FileIdentity path_identity(std::string_view path) {
    if (path.empty()) return {};
    const std::wstring w = win32_path(path);
    Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return {};
    return identity_of(h.get());
}

// `names` runs from below the root to the item. Every name but the last is passed with step_down.
// Example: {"a", "b", "f.txt"} as a File steps root→a→b, checks "f.txt" in b, and keeps b as
// `parent`. An empty `names` means the root itself, which is allowed only as a Folder and keeps no
// parent.
std::expected<OpenItem, ReachError> open_scanned_item(std::string_view root_path, const FileIdentity& root,
                                                      std::span<const std::string_view> names, EntryKind kind) {
    auto top = open_root(root_path, root);
    if (!top) return std::unexpected(top.error());
    OpenItem item;
    item.kind = kind;
    if (names.empty()) {
        if (kind != EntryKind::Folder) return std::unexpected(changed());
        item.identity = root;
        item.folder = to_dir_handle(std::move(*top));
        return item;
    }
    Handle parent = std::move(*top);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = step_down(parent.get(), to_u16(names[i]));
        if (!next) return std::unexpected(next.error());
        parent = std::move(*next);
    }
    item.name = std::string(names.back());
    const std::u16string last = to_u16(item.name);
    if (kind == EntryKind::Folder) {
        auto self = step_down(parent.get(), last);
        if (!self) return std::unexpected(self.error());
        item.identity = identity_of(self->get());
        // Without a known identity, check_item could not tell this folder from a replacement, so
        // this is an error and not a change.
        if (!item.identity.known) return std::unexpected(ReachError{false, last_error()});
        item.folder = to_dir_handle(std::move(*self));
    } else if (auto ok = check_entry(parent.get(), last, kind, nullptr); !ok) {
        return std::unexpected(ok.error());
    }
    item.parent = to_dir_handle(std::move(parent));
    return item;
}

// The root item has no parent, so it is checked by its folder's identity. Any other item is
// checked by name in its parent, and for a folder also by identity.
std::expected<void, ReachError> check_item(const OpenItem& item) {
    if (!item.parent.valid()) {
        if (!item.folder.valid() || folder_identity(item.folder) != item.identity) return std::unexpected(changed());
        return {};
    }
    return check_entry(native(item.parent), to_u16(item.name), item.kind,
                       item.kind == EntryKind::Folder ? &item.identity : nullptr);
}

std::expected<std::string, ReachError> current_path(const OpenItem& item) {
    if (auto ok = check_item(item); !ok) return std::unexpected(ok.error());
    // For the root, the folder's own location is the answer. Otherwise the parent's real location
    // is joined with the stored name.
    if (!item.parent.valid()) return real_location(native(item.folder));
    auto parent = real_location(native(item.parent));
    if (!parent) return std::unexpected(parent.error());
    return path::join(*parent, item.name, PathStyle::Windows);
}

std::expected<void, ReachError> check_path(const OpenItem& item, std::string_view path) {
    if (auto ok = check_item(item); !ok) return std::unexpected(ok.error());
    if (!item.parent.valid()) return leads_to(path, native(item.folder));
    const std::string_view folder = path::parent(path, PathStyle::Windows);
    // The last component must equal the stored name exactly, since std::string comparison is
    // case-sensitive. The path's parent must then lead to the parent handle.
    if (folder.empty() || path::last_component(path, PathStyle::Windows) != item.name)
        return std::unexpected(changed());
    return leads_to(folder, native(item.parent));
}

std::expected<DirHandle, SysError> open_listing(const DirHandle& folder) {
    // A handle of its own, so its listing position is not shared with anyone else's.
    auto h = open_relative(native(folder), u"", kFolderAccess, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
    if (!h) return std::unexpected(nt::to_error(h.error()));
    return to_dir_handle(std::move(*h));
}

// Mount paths are listed in plain drive form, so `path` is converted to that form before
// comparing.
std::optional<std::string> mount_within(std::string_view path) {
    const std::vector<std::wstring> mounts = volume_mount_paths();
    const std::wstring w = plain_form(wide(path));
    if (auto m = first_mount_within(w, mounts)) return narrow(*m);
    return std::nullopt;
}

namespace {

// The owner of an open item as DOMAIN\name (the SID's text where no account name is known);
// empty when the security data cannot be read.
std::string owner_of(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetSecurityInfo allocates `sd`, and `owner` points into it, so the lookup has to happen
    // before LocalFree.
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return {};
    std::string text;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_len = 256, domain_len = 256;
    SID_NAME_USE use{};
    // The lookup needs both buffers of 256 characters to suffice. If it fails, for example for an
    // unknown SID, `text` stays empty.
    if (owner && LookupAccountSidW(nullptr, owner, name, &name_len, domain, &domain_len, &use)) {
        // After a successful lookup, domain_len holds the domain length without its terminator.
        // Zero means an account with no domain, which gives the name alone.
        std::wstring full = domain_len > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        text = narrow(full);
    }
    LocalFree(sd);
    return text;
}

}  // namespace

std::expected<ItemDetails, SysError> item_details(const OpenItem& item) {
    // READ_CONTROL is the access GetSecurityInfo needs to read the owner.
    constexpr ACCESS_MASK kAccess = FILE_READ_ATTRIBUTES | READ_CONTROL;
    // An item with a parent is reopened by name in that parent. The root is reopened as its own
    // folder through the empty name.
    auto h = item.parent.valid() ? open_relative(native(item.parent), to_u16(item.name), kAccess, FILE_OPEN_FOR_BACKUP_INTENT)
                                 : open_relative(native(item.folder), u"", kAccess, FILE_OPEN_FOR_BACKUP_INTENT);
    if (!h) return std::unexpected(nt::to_error(h.error()));
    auto tag = query_attribute_tag(h->get());
    if (!tag) return std::unexpected(nt::to_error(tag.error()));
    ItemDetails details;
    const DWORD a = tag->attributes;
    const std::pair<DWORD, const char*> names[] = {
        {FILE_ATTRIBUTE_READONLY, "Read-only"},   {FILE_ATTRIBUTE_HIDDEN, "Hidden"},
        {FILE_ATTRIBUTE_SYSTEM, "System"},        {FILE_ATTRIBUTE_ARCHIVE, "Archive"},
        {FILE_ATTRIBUTE_COMPRESSED, "Compressed"}, {FILE_ATTRIBUTE_ENCRYPTED, "Encrypted"},
        {FILE_ATTRIBUTE_SPARSE_FILE, "Sparse"},   {FILE_ATTRIBUTE_OFFLINE, "Offline"},
    };
    // Attributes are listed in table order. Example: read-only plus archive gives {"Read-only",
    // "Archive"}.
    for (const auto& [bit, name] : names)
        if (a & bit) details.attributes.emplace_back(name);
    details.owner = owner_of(h->get());
    return details;
}

}  // namespace qd::platform
