// Windows listing: each folder is opened relative to its parent's handle without following a
// reparse point, and listed by handle with NtQueryDirectoryFile into a large buffer. Every record
// carries the entry's attributes, reparse tag, logical size, allocation size, file id and times,
// so no entry is opened or queried on its own.

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/win32/listing_rules.h"
#include "platform/win32/nt.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace {

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

constexpr ULONG kListBuffer = 64 * 1024;

struct ListState {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kListBuffer);
    std::string name;  // the last record's name in WTF-8
};
thread_local ListState t_list;

EntryInfo info_of(ULONG attributes, ULONG tag, std::int64_t size, std::int64_t allocated, std::int64_t write_time,
                  std::int64_t file_id) {
    EntryInfo info;
    info.kind = win32::classify(attributes, tag);
    // A folder's own index takes space too, counted with the folder.
    if (info.kind == EntryKind::File || info.kind == EntryKind::Folder)
        info.allocated = allocated > 0 ? static_cast<std::uint64_t>(allocated) : 0;
    if (info.kind == EntryKind::File) {
        info.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
        info.modified = nt::filetime_to_ms(write_time);
        info.file_id = static_cast<std::uint64_t>(file_id);
    }
    return info;
}

// The reparse tag of `name` in `dir`, asked of the entry itself, for listings that mark a
// reparse point without giving its tag. 0 when it cannot be read.
ULONG query_tag(HANDLE dir, std::u16string_view name) {
    HANDLE h;
    if (!nt::ok(nt::open_relative(dir, name, FILE_READ_ATTRIBUTES, nt::kShareAll, 0, h))) return 0;
    nt::AttributeTagInformation tag{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS s = NtQueryInformationFile(h, &io, &tag, sizeof tag, nt::kFileAttributeTagInformation);
    NtClose(h);
    return nt::ok(s) ? tag.ReparseTag : 0;
}

std::expected<DirHandle, SysError> open_listing_relative(HANDLE parent, std::u16string_view name) {
    HANDLE h;
    const NTSTATUS s = nt::open_relative(parent, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                         nt::kShareAll, FILE_DIRECTORY_FILE, h);
    if (!nt::ok(s)) return std::unexpected(nt::to_error(s));
    // Opened as itself: a link that took the folder's place since it was listed is not entered.
    nt::AttributeTagInformation tag{};
    IO_STATUS_BLOCK io{};
    if (nt::ok(NtQueryInformationFile(h, &io, &tag, sizeof tag, nt::kFileAttributeTagInformation)) &&
        win32::classify(tag.FileAttributes, tag.ReparseTag) != EntryKind::Folder) {
        NtClose(h);
        return std::unexpected(SysError{ERROR_CANT_ACCESS_FILE});
    }
    return DirHandle(reinterpret_cast<std::intptr_t>(h), 0);
}

}  // namespace

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
    if (this != &o) {
        close();
        native_ = o.native_;
        device_ = o.device_;
        o.native_ = -1;
    }
    return *this;
}

void DirHandle::close() noexcept {
    if (native_ != -1) {
        CloseHandle(as_handle(native_));
        native_ = -1;
    }
}

std::expected<DirHandle, SysError> open_dir(std::string_view path) {
    if (path.empty()) return std::unexpected(SysError{ERROR_PATH_NOT_FOUND});
    const std::wstring full = win32::extended_path(path);
    if (full.empty()) return std::unexpected(last_error());
    // The folder the user named is followed, as any open of a path is.
    HANDLE h = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return std::unexpected(SysError{ERROR_DIRECTORY});
    }
    return DirHandle(reinterpret_cast<std::intptr_t>(h), 0);
}

std::expected<DirHandle, SysError> open_subdir(const DirHandle& parent, const char* name) {
    return open_listing_relative(as_handle(parent.native()), from_wtf8(name));
}

bool DirReader::fill() {
    if (done_) return false;
    IO_STATUS_BLOCK io{};
    const bool first = !started_;
    started_ = true;
    NTSTATUS s = NtQueryDirectoryFile(as_handle(dir_.native()), nullptr, nullptr, nullptr, &io, t_list.bytes.data(),
                                      kListBuffer, full_info_ ? nt::kFileIdFullDirectoryInformation
                                                              : nt::kFileIdBothDirectoryInformation,
                                      FALSE, nullptr, first ? TRUE : FALSE);
    if (first && full_info_ &&
        (s == nt::kInvalidInfoClass || s == nt::kInvalidParameter || s == nt::kNotSupported)) {
        // Some file systems (network shares among them) know only the other id listing.
        full_info_ = false;
        s = NtQueryDirectoryFile(as_handle(dir_.native()), nullptr, nullptr, nullptr, &io, t_list.bytes.data(),
                                 kListBuffer, nt::kFileIdBothDirectoryInformation, FALSE, nullptr, TRUE);
    }
    if (s == nt::kNoMoreFiles || (first && s == nt::kNoSuchFile) || (nt::ok(s) && io.Information == 0)) {
        done_ = true;
        return false;
    }
    if (!nt::ok(s)) {
        done_ = true;
        broke_off_ = true;
        return false;
    }
    pos_ = 0;
    end_ = io.Information;
    return true;
}

bool DirReader::next(const char*& name, std::size_t& len, EntryKind& hint) {
    for (;;) {
        if (pos_ >= end_ && !fill()) return false;
        const unsigned char* rec = t_list.bytes.data() + pos_;
        ULONG next_offset, attributes, tag, name_bytes;
        LARGE_INTEGER write_time, size, allocated, file_id;
        const WCHAR* wname;
        if (full_info_) {
            const auto* r = reinterpret_cast<const nt::IdFullDirInformation*>(rec);
            next_offset = r->NextEntryOffset;
            attributes = r->FileAttributes;
            tag = r->EaSize;
            name_bytes = r->FileNameLength;
            write_time = r->LastWriteTime;
            size = r->EndOfFile;
            allocated = r->AllocationSize;
            file_id = r->FileId;
            wname = r->FileName;
        } else {
            const auto* r = reinterpret_cast<const nt::IdBothDirInformation*>(rec);
            next_offset = r->NextEntryOffset;
            attributes = r->FileAttributes;
            tag = r->EaSize;
            name_bytes = r->FileNameLength;
            write_time = r->LastWriteTime;
            size = r->EndOfFile;
            allocated = r->AllocationSize;
            file_id = r->FileId;
            wname = r->FileName;
        }
        pos_ = next_offset ? pos_ + next_offset : end_;
        const std::u16string_view units(reinterpret_cast<const char16_t*>(wname), name_bytes / sizeof(WCHAR));
        if (units == u"." || units == u"..") continue;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag == 0) {
            // The listing marked a reparse point but left its tag out: ask the entry.
            tag = query_tag(as_handle(dir_.native()), units);
        }
        info_ = info_of(attributes, tag, size.QuadPart, allocated.QuadPart, write_time.QuadPart, file_id.QuadPart);
        has_info_ = true;
        t_list.name = to_wtf8(units);
        name = t_list.name.c_str();
        len = t_list.name.size();
        hint = info_.kind;
        return true;
    }
}

EntryInfo query_entry(const DirHandle& dir, const char* name, EntryKind hint) {
    EntryInfo info;
    if (hint == EntryKind::Skip) {
        info.kind = EntryKind::Skip;
        return info;
    }
    HANDLE h;
    if (!nt::ok(nt::open_relative(as_handle(dir.native()), from_wtf8(name), FILE_READ_ATTRIBUTES, nt::kShareAll, 0, h)))
        return info;  // Gone
    IO_STATUS_BLOCK io{};
    FILE_NETWORK_OPEN_INFORMATION open_info{};
    nt::AttributeTagInformation tag{};
    FILE_INTERNAL_INFORMATION id{};
    const bool read =
        nt::ok(NtQueryInformationFile(h, &io, &open_info, sizeof open_info, static_cast<FILE_INFORMATION_CLASS>(34))) &&
        nt::ok(NtQueryInformationFile(h, &io, &tag, sizeof tag, nt::kFileAttributeTagInformation));
    if (!nt::ok(NtQueryInformationFile(h, &io, &id, sizeof id, nt::kFileInternalInformation))) id.IndexNumber.QuadPart = 0;
    NtClose(h);
    if (!read) return info;
    return info_of(open_info.FileAttributes, tag.ReparseTag, open_info.EndOfFile.QuadPart,
                   open_info.AllocationSize.QuadPart, open_info.LastWriteTime.QuadPart, id.IndexNumber.QuadPart);
}

std::uint64_t folder_allocated(const DirHandle& dir) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(as_handle(dir.native()), FileStandardInfo, &standard, sizeof standard))
        return 0;
    return standard.AllocationSize.QuadPart > 0 ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) : 0;
}

bool is_folder(std::string_view path) {
    if (path.empty()) return false;
    const std::wstring full = win32::extended_path(path);
    if (full.empty()) return false;
    HANDLE h = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool read = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    CloseHandle(h);
    return read && win32::classify(tag.FileAttributes, tag.ReparseTag) == EntryKind::Folder;
}

// Windows has no per-process limit on open handles worth counting against.
void raise_open_file_limit() noexcept {}

std::size_t spare_handles() noexcept { return SIZE_MAX; }

// The system keeps no per-process count of reads that reached the disk (its I/O counters also
// count reads served from the cache), so the walk keeps its default width here.
std::optional<std::uint64_t> blocks_read() noexcept { return std::nullopt; }

bool is_out_of_handles(SysError e) noexcept {
    return e.code == ERROR_TOO_MANY_OPEN_FILES || e.code == ERROR_NO_SYSTEM_RESOURCES;
}

bool names_ignore_case() { return true; }

}  // namespace qd::platform
