// The reference for the Windows scan benchmark: a plain recursive walk with FindFirstFileExW
// (basic information, large fetches), one thread, the same counting rules as the scan
// (name-surrogate reparse points skipped). Prints "files dirs bytes" of the tree below the
// folder given.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Count {
    std::uint64_t files = 0, dirs = 0, bytes = 0;
};

void walk(std::wstring& path, Count& c) {
    const std::size_t base = path.size();
    path += L"\\*";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    path.resize(base);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* n = fd.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        // The tag comes in dwReserved0; Wine leaves it 0, and the only reparse points it shows
        // are links (followed, a link to an ancestor would loop until the path is too long).
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (fd.dwReserved0 == 0 || (fd.dwReserved0 & 0x20000000)))
            continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ++c.dirs;
            path += L'\\';
            path += n;
            walk(path, c);
            path.resize(base);
        } else {
            ++c.files;
            c.bytes += (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: qd_bench_findfirst FOLDER\n", stderr);
        return 2;
    }
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(argv[1], 32768, full, nullptr);
    if (n == 0 || n >= 32768) return 1;
    std::wstring path = L"\\\\?\\";
    path += full;
    while (path.size() > 7 && path.back() == L'\\') path.pop_back();
    Count c;
    walk(path, c);
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.dirs),
                static_cast<unsigned long long>(c.bytes));
    return 0;
}
