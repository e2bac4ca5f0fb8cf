#pragma once
// Real folder trees in the Windows temporary folder for the Win32 backend tests (under Wine: in
// the prefix's drive), built with the plain Win32 calls in their \\?\ form so any length and name
// works. Removed on destruction.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wtf8.h"

namespace qd::test {

inline std::wstring wide(std::string_view wtf8) {
    const std::u16string u = platform::from_wtf8(wtf8);
    return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view w) {
    return platform::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

class WinTree {
public:
    WinTree() {
        wchar_t tmp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
        std::wstring base(tmp, n);
        if (!base.empty() && base.back() == L'\\') base.pop_back();
        for (unsigned i = GetTickCount() ^ GetCurrentProcessId();; ++i) {
            root_ = base + L"\\qdw-" + std::to_wstring(i);
            if (CreateDirectoryW(root_.c_str(), nullptr)) break;
            if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("no temporary folder");
        }
    }
    ~WinTree() { remove_all(L"\\\\?\\" + root_); }
    WinTree(const WinTree&) = delete;
    WinTree& operator=(const WinTree&) = delete;

    // The root and items below it as the core names them (WTF-8, backslashes).
    std::string root() const { return narrow(root_); }
    std::string path(std::string_view rel) const { return rel.empty() ? root() : root() + "\\" + slashes(rel); }
    std::wstring wpath(std::string_view rel) const { return L"\\\\?\\" + wide(path(rel)); }

    // Creates each prefix of rel in turn, so "a/b/c" makes a, a/b and a/b/c, accepting levels that
    // exist. An empty rel only retries the root.
    WinTree& dir(std::string_view rel) {
        std::string so_far;
        for (std::size_t pos = 0; pos <= rel.size();) {
            std::size_t end = rel.find('/', pos);
            if (end == std::string_view::npos) end = rel.size();
            so_far = std::string(rel.substr(0, end));
            if (!CreateDirectoryW(wpath(so_far).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                ADD_FAILURE() << "cannot create " << so_far << ": " << GetLastError();
            pos = end + 1;
        }
        return *this;
    }

    WinTree& file(std::string_view rel, std::string_view content, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
        const std::size_t slash = rel.rfind('/');
        if (slash != std::string_view::npos) dir(rel.substr(0, slash));
        // Parent folders come first. CREATE_ALWAYS replaces any existing file and applies the
        // given attributes, and the content goes out in one WriteFile call.
        HANDLE h = CreateFileW(wpath(rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot create " << rel << ": " << GetLastError();
            return *this;
        }
        DWORD written = 0;
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(h);
        return *this;
    }

    WinTree& attributes(std::string_view rel, DWORD attributes) {
        // Replaces the whole attribute set rather than adding to it.
        if (!SetFileAttributesW(wpath(rel).c_str(), attributes)) ADD_FAILURE() << "attributes of " << rel;
        return *this;
    }

    bool exists(std::string_view rel) const { return GetFileAttributesW(wpath(rel).c_str()) != INVALID_FILE_ATTRIBUTES; }

    // Returns at most the first 4096 bytes from a single read, and the text "<missing>" when the
    // file cannot be opened.
    std::string read(std::string_view rel) const {
        HANDLE h = CreateFileW(wpath(rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<missing>";
        char buf[4096];
        DWORD got = 0;
        ReadFile(h, buf, sizeof buf, &got, nullptr);
        CloseHandle(h);
        return std::string(buf, got);
    }

private:
    static std::string slashes(std::string_view rel) {
        std::string s(rel);
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }

    // Clears read-only first so deletion is allowed. Files and reparse points are not entered:
    // DeleteFileW takes files and file links, and when it fails RemoveDirectoryW takes a folder
    // link. Real folders are emptied recursively before removal.
    static void remove_all(const std::wstring& p) {
        const DWORD attrs = GetFileAttributesW(p.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return;
        SetFileAttributesW(p.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (!DeleteFileW(p.c_str())) RemoveDirectoryW(p.c_str());
            return;
        }
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((p + L"\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = fd.cFileName;
                if (name != L"." && name != L"..") remove_all(p + L"\\" + name);
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        }
        RemoveDirectoryW(p.c_str());
    }

    std::wstring root_;
};

}  // namespace qd::test
