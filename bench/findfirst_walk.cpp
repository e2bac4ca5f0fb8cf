// The reference for the Windows scan benchmark: a plain walk with FindFirstFileExW (basic
// information, large fetches), the same counting rules as the scan (name-surrogate reparse
// points skipped). Prints "files dirs bytes" of the tree below the folder given.
//
//   qd_bench_findfirst FOLDER [--threads N]
//
// One thread walks recursively (the default). With --threads, N threads take folders from one
// shared stack: that shows how far the system lets listings of one process run side by side.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Count {
    std::uint64_t files = 0, dirs = 0, bytes = 0;
};

// Lists `path`: files are counted, each subfolder is handed to `sub` (counted there).
template <class Sub>
void list(std::wstring& path, Count& c, Sub&& sub) {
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
            sub(path);
            path.resize(base);
        } else {
            ++c.files;
            c.bytes += (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

void walk(std::wstring& path, Count& c) {
    list(path, c, [&c](std::wstring& p) { walk(p, c); });
}

// N threads, one stack of folders still to list.
Count walk_shared(const std::wstring& top, int threads) {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::wstring> stack{top};
    int busy = 0;
    std::vector<Count> per(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Count& c = per[static_cast<std::size_t>(t)];
            std::vector<std::wstring> found;
            for (;;) {
                std::wstring path;
                {
                    std::unique_lock l(lock);
                    ready.wait(l, [&] { return !stack.empty() || busy == 0; });
                    if (stack.empty()) break;
                    path = std::move(stack.back());
                    stack.pop_back();
                    ++busy;
                }
                found.clear();
                list(path, c, [&found](std::wstring& p) { found.push_back(p); });
                {
                    std::lock_guard l(lock);
                    for (std::wstring& f : found) stack.push_back(std::move(f));
                    --busy;
                }
                ready.notify_all();
            }
        });
    }
    for (std::thread& th : pool) th.join();
    Count sum;
    for (const Count& c : per) {
        sum.files += c.files;
        sum.dirs += c.dirs;
        sum.bytes += c.bytes;
    }
    return sum;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int threads = 0;
    if (argc == 4 && std::wstring(argv[2]) == L"--threads") threads = std::max(1, _wtoi(argv[3]));
    if (argc != 2 && threads == 0) {
        std::fputs("usage: qd_bench_findfirst FOLDER [--threads N]\n", stderr);
        return 2;
    }
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(argv[1], 32768, full, nullptr);
    if (n == 0 || n >= 32768) return 1;
    std::wstring path = L"\\\\?\\";
    path += full;
    while (path.size() > 7 && path.back() == L'\\') path.pop_back();
    Count c;
    if (threads > 0) {
        c = walk_shared(path, threads);
    } else {
        walk(path, c);
    }
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.dirs),
                static_cast<unsigned long long>(c.bytes));
    return 0;
}
