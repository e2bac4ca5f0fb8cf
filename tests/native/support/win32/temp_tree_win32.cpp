// TempTree on Windows: the same trees through the Win32 calls, every path in its
// extended-length form so that deep chains work past the classic 260-character limit.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/wtf8.h"
#include "support/temp_tree.h"

namespace qd::test {

namespace {

std::wstring wide(std::string_view s) {
    const std::u16string u = platform::from_wtf8(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
    return platform::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// "\\?\" + the path: no length limit, no rewriting of the name.
std::wstring ext(const std::string& p) { return L"\\\\?\\" + wide(p); }

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// Tries p itself first and only on a failure other than "exists" recurses on the part before the
// last backslash and retries. For C:\a\b with C:\a missing, the first call fails,
// make_dirs("C:\a") creates a, then b is created.
void make_dirs(const std::string& p) {
    const std::wstring w = ext(p);
    if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return;
    const std::size_t cut = p.find_last_of('\\');
    // For "C:\a" the cut is 2, so the parent would be just a drive; the failure is reported for p.
    if (cut == std::string::npos || cut < 3) fail("CreateDirectory " + p);
    make_dirs(p.substr(0, cut));
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) fail("CreateDirectory " + p);
}

void make_parents(const std::string& p) {
    const std::size_t cut = p.find_last_of('\\');
    if (cut != std::string::npos) make_dirs(p.substr(0, cut));
}

// CREATE_ALWAYS truncates any existing file; the size is reached by moving the file pointer and
// setting the end there, without writing any bytes.
void make_file(const std::string& p, std::uint64_t size) {
    HANDLE h = CreateFileW(ext(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("CreateFile " + p);
    if (size) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
            CloseHandle(h);
            fail("SetEndOfFile " + p);
        }
    }
    CloseHandle(h);
}

// Removes a path and everything below it, ignoring the results of the delete calls; a missing path
// returns at once. The read-only bit is cleared first because it blocks deletion. Folder links
// (reparse points) are removed as links and not entered, so their targets are left alone.
void remove_all(const std::wstring& p) {
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE f = FindFirstFileExW((p + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
        if (f != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring n = fd.cFileName;
                if (n != L"." && n != L"..") remove_all(p + L"\\" + n);
            } while (FindNextFileW(f, &fd));
            FindClose(f);
        }
        RemoveDirectoryW(p.c_str());
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(p.c_str());  // a link to a folder: the link only
    } else {
        DeleteFileW(p.c_str());
    }
}

std::string temp_base() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // GetTempPathW returns the length without the null on success, or the size it needs when the
    // buffer is short, so n above MAX_PATH + 1 means it did not fit.
    if (n == 0 || n > MAX_PATH + 1) fail("GetTempPath");
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return narrow(w);
}

}  // namespace

TempTree::TempTree() : TempTree(std::string()) {}

TempTree::TempTree(const std::string& base) {
    static std::atomic<unsigned> counter{0};
    // An empty base means the system temporary folder. Names combine process id, a counter shared
    // by all trees in the process, and the tick count. An existing name is retried up to 1000
    // times; any other error fails at once.
    const std::string dir = base.empty() ? temp_base() : base;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "\\qdtest-%lu-%u-%lu", GetCurrentProcessId(), counter++, GetTickCount());
        const std::string candidate = dir + name;
        if (CreateDirectoryW(ext(candidate).c_str(), nullptr)) {
            root_ = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) fail("CreateDirectory " + candidate);
    }
    fail("no fresh temporary folder");
}

TempTree::~TempTree() {
    if (!root_.empty()) remove_all(ext(root_));
}

std::string TempTree::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    std::string r(rel);
    for (char& c : r)
        if (c == '/') c = '\\';
    return root_ + "\\" + r;
}

TempTree& TempTree::dir(std::string_view rel) {
    make_dirs(path(rel));
    return *this;
}

TempTree& TempTree::file(std::string_view rel, std::uint64_t size, std::optional<std::int64_t> mtime_ms) {
    const std::string p = path(rel);
    make_parents(p);
    make_file(p, size);
    // The time is set after make_file has closed the file, through set_mtime on the same relative
    // path.
    if (mtime_ms) set_mtime(rel, *mtime_ms);
    return *this;
}

TempTree& TempTree::symlink(std::string_view rel, std::string_view target) {
    const std::string p = path(rel);
    make_parents(p);
    std::string t(target);
    for (char& c : t)
        if (c == '/') c = '\\';
    const DWORD attrs = GetFileAttributesW(wide(t).c_str());
    // The link kind follows what the target is now: a missing target or a file gets a file link.
    // The target string is looked up as given, not relative to the tree.
    const DWORD flags = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    // ALLOW_UNPRIVILEGED_CREATE lets the link be made without administrator rights where developer
    // mode allows it.
    if (!CreateSymbolicLinkW(ext(p).c_str(), wide(t).c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        fail("CreateSymbolicLink " + p);
    return *this;
}

TempTree& TempTree::fifo(std::string_view rel) {
    SetLastError(ERROR_NOT_SUPPORTED);
    fail("no named pipes in folders on Windows: " + std::string(rel));
}

// Only the owner's write bit has a Windows counterpart: without it the item is read-only.
TempTree& TempTree::chmod(std::string_view rel, unsigned mode) {
    const std::wstring p = ext(path(rel));
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) fail("GetFileAttributes");
    // mode 0644 has 0200 set, so read-only is cleared; 0444 sets it. Other attribute bits are
    // kept.
    const DWORD want = (mode & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
    // An item left with no attributes would pass 0, so FILE_ATTRIBUTE_NORMAL, which stands for
    // none, is passed instead.
    if (!SetFileAttributesW(p.c_str(), want == 0 ? FILE_ATTRIBUTE_NORMAL : want)) fail("SetFileAttributes");
    return *this;
}

TempTree& TempTree::set_mtime(std::string_view rel, std::int64_t mtime_ms) {
    // BACKUP_SEMANTICS lets folders be opened too, and OPEN_REPARSE_POINT gives a link its own
    // time rather than its target's.
    HANDLE h = CreateFileW(ext(path(rel)).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("open for times");
    // Converts Unix milliseconds to FILETIME's 100-nanosecond ticks since 1601: 10000 ticks per
    // millisecond plus the ticks from 1601 to 1970. For 0 ms the result is exactly that constant.
    const std::int64_t ticks = mtime_ms * 10000 + 116444736000000000LL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    // Only the last-write time is changed; the null arguments leave creation and access times as
    // they are.
    const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
    if (!ok) fail("SetFileTime");
    return *this;
}

TempTree& TempTree::chain(std::string_view rel, int depth, std::string_view name, std::uint64_t leaf_size) {
    return chain_with_siblings(rel, depth, name, {}, leaf_size);
}

TempTree& TempTree::remove(std::string_view rel) {
    remove_all(ext(path(rel)));
    return *this;
}

// Builds depth nested folders each called name under rel, with a leaf file of leaf_size bytes at
// the bottom. When sibling is set, each level also gets a folder called sibling next to its name
// folder. With depth 2, name "d" and sibling "s" under "x", this gives x\s, x\d, x\d\s, x\d\d and
// x\d\d\leaf. Each level is created directly because its parent was made on the previous step.
TempTree& TempTree::chain_with_siblings(std::string_view rel, int depth, std::string_view name,
                                        std::string_view sibling, std::uint64_t leaf_size) {
    std::string p = path(rel);
    make_dirs(p);
    for (int i = 0; i < depth; ++i) {
        if (!sibling.empty()) make_dirs(p + "\\" + std::string(sibling));
        p += "\\" + std::string(name);
        if (!CreateDirectoryW(ext(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) fail("chain");
    }
    make_file(p + "\\leaf", leaf_size);
    return *this;
}

// Creates count files directly in rel, each named prefix plus its index, with size_of giving each
// file's size from that index.
TempTree& TempTree::many_files(std::string_view rel, std::size_t count, std::string_view prefix,
                               std::uint64_t (*size_of)(std::size_t)) {
    dir(rel);
    const std::string base = path(rel) + "\\" + std::string(prefix);
    char num[24];
    for (std::size_t i = 0; i < count; ++i) {
        // The index is zero-padded to six digits, so names sort in creation order up to 999999.
        // Prefix "f" and index 42 give f000042.
        std::snprintf(num, sizeof num, "%06zu", i);
        make_file(base + num, size_of(i));
    }
    return *this;
}

TempTree& TempTree::rename(std::string_view from, std::string_view to) {
    // With no flags MoveFileExW fails rather than replace an existing target.
    if (!MoveFileExW(ext(path(from)).c_str(), ext(path(to)).c_str(), 0)) fail("MoveFileEx");
    return *this;
}

TempTree& TempTree::chown_all(unsigned, unsigned) {
    SetLastError(ERROR_NOT_SUPPORTED);
    fail("no owners by number on Windows");
}

// Returns empty, which TempTree's constructor takes to mean the system temporary folder.
std::string memory_tmp_base() { return {}; }

// Access rules that keep this process out of a folder cannot be set up here.
bool permissions_enforced() { return false; }

// Reports the space the file system has reserved for a path, from FILE_STANDARD_INFO's
// AllocationSize. Missing, unopenable or unreadable items, and non-positive sizes, give 0.
std::uint64_t allocated_bytes(const std::string& path) {
    // Opened for listing when it is a folder, as a walk opens one. (Wine answers 0 for a folder
    // opened by name, whatever the handle.)
    const DWORD attrs = GetFileAttributesW(ext(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
    const bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
    HANDLE h = CreateFileW(ext(path).c_str(), folder ? FILE_LIST_DIRECTORY : FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FILE_STANDARD_INFO standard{};
    const BOOL read = GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard);
    CloseHandle(h);
    return read && standard.AllocationSize.QuadPart > 0 ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) : 0;
}

}  // namespace qd::test
