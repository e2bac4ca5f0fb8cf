// Watching a scanned tree on Windows: one ReadDirectoryChangesW over the scanned folder and
// everything below it, read with overlapped I/O on a thread of its own into a 64 KiB buffer.
// A read that completes with no bytes means the system's buffer overflowed and events were lost.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/watch.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kNotify = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A folder on a network share: the server reports only what reached it through this computer's
// connection, if it reports at all.
bool on_remote_drive(const std::wstring& path) {
    std::wstring volume(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return false;
    volume.resize(wcslen(volume.c_str()));
    const bool unc = volume.rfind(LR"(\\?\UNC\)", 0) == 0 ||
                     (volume.rfind(LR"(\\)", 0) == 0 && volume.rfind(LR"(\\?\)", 0) != 0);
    if (unc) return true;
    return GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
}

class DirectoryChangesWatch final : public TreeWatch {
public:
    DirectoryChangesWatch(HANDLE folder, HANDLE wake, HANDLE stop, std::wstring root, WatchSink sink,
                          const WatchOptions& options, std::size_t folders)
        : folder_(folder), wake_(wake), stop_(stop), root_(std::move(root)), sink_(std::move(sink)),
          options_(options), folders_(folders), remote_(on_remote_drive(root_)), buffer_(kBufferBytes / sizeof(DWORD)) {}

    ~DirectoryChangesWatch() override {
        SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        CloseHandle(folder_);
        CloseHandle(wake_);
        CloseHandle(stop_);
    }

    // False with the system's error when the first read could not be asked for.
    std::expected<void, std::string> start() {
        if (!ask()) return std::unexpected(error_text(last_error()));
        thread_ = std::thread([this] { loop(); });
        return {};
    }

    bool per_folder() const override { return false; }
    void refresh(std::string_view, const WatchFolders&) override {}
    WatchCoverage coverage() const override {
        const std::size_t n = folders_.load();
        return {n, n, remote_};
    }
    std::string_view mechanism() const override { return "ReadDirectoryChangesW"; }

private:
    bool ask() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = wake_;
        return ReadDirectoryChangesW(folder_, buffer_.data(), kBufferBytes, TRUE, kNotify, nullptr, &overlapped_,
                                     nullptr) != 0;
    }

    // The folder an entry's change is a change of, or none (a folder's own time, which its
    // entries' events report already).
    std::optional<std::string> folder_for(const std::string& rel, DWORD action) {
        if (action == FILE_ACTION_MODIFIED) {
            const std::wstring full = root_ + L"\\" + win32::wide(rel);
            const DWORD attributes = GetFileAttributesW(full.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                return std::nullopt;
        }
        return parent_of(rel);
    }

    void loop() {
        const HANDLE waits[2] = {wake_, stop_};
        for (;;) {
            const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) break;
            DWORD bytes = 0;
            if (!GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE)) {
                // The folder itself went away or the read was refused: nothing can follow it
                // any more, so the page is told the tree may be wrong from here on.
                sink_.lost();
                return;
            }
            if (options_.read_delay.count() > 0 &&
                WaitForSingleObject(stop_, static_cast<DWORD>(options_.read_delay.count())) == WAIT_OBJECT_0)
                break;
            std::vector<std::string> changed;
            std::unordered_set<std::string> seen;
            const bool lost = bytes == 0;
            if (!lost) {
                // Entries are read field by field: not every implementation keeps them aligned.
                const auto* base = reinterpret_cast<const char*>(buffer_.data());
                constexpr DWORD kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
                for (DWORD at = 0; at + kHead <= bytes;) {
                    DWORD head[3];  // NextEntryOffset, Action, FileNameLength
                    std::memcpy(head, base + at, sizeof head);
                    const DWORD length = std::min<DWORD>(head[2], bytes - at - kHead) / sizeof(WCHAR);
                    std::wstring name(length, L'\0');
                    std::memcpy(name.data(), base + at + kHead, length * sizeof(WCHAR));
                    std::string rel = win32::narrow(name);
                    for (char& c : rel)
                        if (c == '\\') c = '/';
                    if (auto folder = folder_for(rel, head[1]))
                        if (seen.insert(*folder).second) changed.push_back(std::move(*folder));
                    if (head[0] == 0) break;
                    at += head[0];
                }
            }
            // Ask for the next changes before reporting, so none are missed meanwhile.
            const bool asked = ask();
            if (lost) sink_.lost();
            for (std::string& c : changed) sink_.changed(std::move(c));
            if (!asked) {
                sink_.lost();
                return;
            }
        }
        CancelIoEx(folder_, &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    }

    const HANDLE folder_, wake_, stop_;
    const std::wstring root_;
    WatchSink sink_;
    const WatchOptions options_;
    std::atomic<std::size_t> folders_;
    const bool remote_;
    std::vector<DWORD> buffer_;  // DWORD-aligned, as the call requires
    OVERLAPPED overlapped_{};
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<TreeWatch>, std::string> watch_tree(const std::string& root, std::size_t folder_count,
                                                                  const WatchFolderSource&, WatchSink sink,
                                                                  const WatchOptions& options) {
    const std::wstring full = win32::extended_path(root);
    if (full.empty()) return std::unexpected(error_text(last_error()));
    const HANDLE folder = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return std::unexpected(error_text(last_error()));
    const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake || !stop) {
        const std::string why = error_text(last_error());
        if (wake) CloseHandle(wake);
        if (stop) CloseHandle(stop);
        CloseHandle(folder);
        return std::unexpected(why);
    }
    std::wstring shown = full;
    while (!shown.empty() && (shown.back() == L'\\' || shown.back() == L'/')) shown.pop_back();
    auto watch = std::make_unique<DirectoryChangesWatch>(folder, wake, stop, std::move(shown), std::move(sink), options,
                                                         folder_count);
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
    return watch;
}

}  // namespace qd::platform
