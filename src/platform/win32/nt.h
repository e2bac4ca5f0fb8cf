#pragma once
// The native file calls of ntdll that the Win32 API does not offer: opening a child relative to
// an open folder's handle (so no path is ever rebuilt and nothing is followed on the way), and
// listing a folder by handle into a large buffer with every entry's attributes, reparse tag,
// sizes and times. Declarations the MinGW-w64 headers lack are given here; link ntdll.
//
// Internal to src/platform/win32.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errors.h"

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                    PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                    FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                    PUNICODE_STRING FileName, BOOLEAN RestartScan);
}

namespace qd::platform::nt {

// Status values used by the callers (the system's own numbers).
inline constexpr NTSTATUS kSuccess = 0;
inline constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
inline constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
inline constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
inline constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
inline constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
inline constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
inline constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
inline constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
inline constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005L);

inline bool ok(NTSTATUS s) { return s >= 0; }

// Information classes the headers leave out or hide behind version checks.
inline constexpr auto kFileIdBothDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(37);
inline constexpr auto kFileIdFullDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(38);
inline constexpr auto kFileBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
inline constexpr auto kFileStandardInformation = static_cast<FILE_INFORMATION_CLASS>(5);
inline constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
inline constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
inline constexpr auto kFileAttributeTagInformation = static_cast<FILE_INFORMATION_CLASS>(35);
inline constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);

// One record of a FileIdBothDirectoryInformation / FileIdFullDirectoryInformation listing. For a
// reparse point EaSize holds the reparse tag instead of the extended-attribute size.
struct IdBothDirInformation {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    ULONG EaSize;          // the reparse tag for reparse points
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
static_assert(offsetof(IdBothDirInformation, FileId) == 96 && offsetof(IdBothDirInformation, FileName) == 104);

struct IdFullDirInformation {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    ULONG EaSize;          // the reparse tag for reparse points
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
static_assert(offsetof(IdFullDirInformation, FileId) == 72 && offsetof(IdFullDirInformation, FileName) == 80);

struct AttributeTagInformation {
    ULONG FileAttributes;
    ULONG ReparseTag;
};

struct DispositionInformation {
    BOOLEAN DeleteFile;
};

// FILE_DISPOSITION_INFORMATION_EX and its flags (hidden by the MinGW-w64 headers).
struct DispositionInformationEx {
    ULONG Flags;
};
inline constexpr ULONG kDispositionDelete = 0x1;
inline constexpr ULONG kDispositionPosixSemantics = 0x2;
inline constexpr ULONG kDispositionIgnoreReadonly = 0x10;

// The Win32 error of a status (ERROR_MR_MID_NOT_FOUND where none maps).
inline SysError to_error(NTSTATUS s) { return SysError{static_cast<int>(RtlNtStatusToDosError(s))}; }

// A counted UTF-16 name for the native calls; the name is not copied and must outlive it.
inline UNICODE_STRING counted(std::u16string_view name) {
    UNICODE_STRING u;
    const std::size_t bytes = name.size() * sizeof(char16_t);
    u.Length = static_cast<USHORT>(bytes);
    u.MaximumLength = static_cast<USHORT>(bytes);
    u.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(name.data()));
    return u;
}

// The longest name a counted string carries (bytes fit in 16 bits).
inline constexpr std::size_t kMaxCountedChars = 32767;

// Opens `name` (one component, no separators) relative to the folder handle `parent`, never
// following a reparse point in it (FILE_OPEN_REPARSE_POINT). `options` adds FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE and the like; the handle is synchronous. ERROR_INVALID_NAME for an
// empty or too long name.
inline NTSTATUS open_relative(HANDLE parent, std::u16string_view name, ACCESS_MASK access, ULONG share,
                              ULONG options, HANDLE& out, ULONG disposition = FILE_OPEN) {
    out = INVALID_HANDLE_VALUE;
    if (name.empty() || name.size() > kMaxCountedChars) return static_cast<NTSTATUS>(0xC0000033L);  // name invalid
    UNICODE_STRING u = counted(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS s = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, 0, share, disposition,
                                    options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (ok(s)) out = h;
    return s;
}

// The share mode that lets others read, write, rename and delete while we hold a handle.
inline constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reparse tags are name surrogates (links, junctions, mount points) when this bit is set.
inline constexpr ULONG kNameSurrogateBit = 0x20000000;

// FILETIME ticks (100 ns since 1601) to milliseconds since 1970; kNoTime before 1970.
inline std::int64_t filetime_to_ms(std::int64_t ticks) {
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;
    if (ticks < kEpochTicks) return INT64_MIN;
    return (ticks - kEpochTicks) / 10000;
}

}  // namespace qd::platform::nt
