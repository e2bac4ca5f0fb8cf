// Removing and renaming relative to open folder handles: every entry is opened from its folder's
// handle as itself (FILE_OPEN_REPARSE_POINT), a link or junction is deleted as the link, and the
// deletion is set on the handle that was checked, so nothing can redirect the work out of the
// tree while it runs.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/win32/fs_ops_win32.h"
#include "platform/win32/item_path_win32.h"
#include "platform/wtf8.h"

namespace qd::platform {

using namespace win32_impl;

namespace {

constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);

// Set once the system has said it does not know the extended disposition at all.
std::atomic<bool> g_no_disposition_ex{false};

constexpr ACCESS_MASK kRemoveFolderAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kRemoveFileAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kAsItself = FILE_OPEN_FOR_BACKUP_INTENT;

HANDLE native(const DirHandle& d) { return reinterpret_cast<HANDLE>(d.native()); }

std::u16string u16(std::string_view wtf8) { return from_wtf8(wtf8); }

std::string wtf8(std::u16string_view u) { return to_wtf8(u); }

// An entry opened for removal, with what it is.
struct Opened {
    Handle handle;
    AttributeTag tag;
};

// Opens `name` in `dir` for deletion as itself. `as_folder` says which kind to try first (the
// listing's hint); the other is tried when the entry is not of that kind, unless `only` holds.
// Where writing attributes is denied, the open goes on without (a read-only flag then stays).
std::expected<Opened, NTSTATUS> open_for_removal(HANDLE dir, std::u16string_view name, bool as_folder, bool only) {
    if (!is_plain_name(name)) return std::unexpected(kStatusObjectNameInvalid);
    std::expected<Handle, NTSTATUS> h = std::unexpected(nt::kObjectNameNotFound);
    for (int pass = 0; pass < 2; ++pass) {
        const bool folder = pass == 0 ? as_folder : !as_folder;
        ACCESS_MASK access = folder ? kRemoveFolderAccess : kRemoveFileAccess;
        const ULONG options = kAsItself | (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
        h = open_relative(dir, name, access, options);
        if (!h && h.error() == kStatusAccessDenied) h = open_relative(dir, name, access & ~FILE_WRITE_ATTRIBUTES, options);
        const bool wrong_kind = !h && (h.error() == kStatusNotADirectory || h.error() == kStatusFileIsADirectory);
        if (!wrong_kind || only) break;
    }
    if (!h) return std::unexpected(h.error());
    auto tag = query_attribute_tag(h->get());
    if (!tag) return std::unexpected(tag.error());
    return Opened{std::move(*h), *tag};
}

// Sets delete-on-close on an open item: the POSIX form where the system has it (the name goes at
// once, even while another program holds the item open), the classic one otherwise.
NTSTATUS dispose(HANDLE h) {
    IO_STATUS_BLOCK io{};
    if (!g_no_disposition_ex.load(std::memory_order_relaxed)) {
        nt::DispositionInformationEx ex{nt::kDispositionDelete | nt::kDispositionPosixSemantics |
                                        nt::kDispositionIgnoreReadonly};
        const NTSTATUS st = NtSetInformationFile(h, &io, &ex, sizeof ex, nt::kFileDispositionInformationEx);
        if (nt::ok(st)) return st;
        if (st == nt::kInvalidInfoClass || st == nt::kNotImplemented) g_no_disposition_ex.store(true);
        // A file system without POSIX deletion (FAT, some network shares) takes the classic form.
        else if (st != nt::kInvalidParameter && st != nt::kNotSupported) return st;
    }
    nt::DispositionInformation classic{TRUE};
    return NtSetInformationFile(h, &io, &classic, sizeof classic, nt::kFileDispositionInformation);
}

// Clears the read-only attribute through the item's own handle; the classic deletion refuses a
// read-only item.
NTSTATUS clear_readonly(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO info{};  // zero times: left as they are
    info.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(h, &io, &info, sizeof info, nt::kFileBasicInformation);
}

class Remover {
public:
    Remover(std::string_view shown_path, ReadonlyFailure cb, void* ctx)
        : shown_(shown_path), on_readonly_(cb), context_(ctx) {}

    std::optional<SysError> first_error() const { return first_error_; }

    // Removes the entry `name` of `base` (kept open by the caller). With `folder` given the entry
    // must be that folder; with `file_only` it must not be a folder.
    void remove(HANDLE base, std::u16string_view name, const FileIdentity* folder, bool file_only) {
        auto opened = open_for_removal(base, name, folder != nullptr, folder != nullptr || file_only);
        if (!opened) return record(opened.error());
        const Reached kind = reached_kind(opened->tag.attributes, opened->tag.reparse_tag);
        if (folder && (kind != Reached::Folder || identity_of(opened->handle.get()) != *folder))
            return record_code(ERROR_FILE_INVALID);
        if (kind != Reached::Folder) {
            if (const NTSTATUS st = delete_opened(*opened, shown_); !nt::ok(st)) record(st);
            return;
        }
        stack_.push_back(Frame{std::move(opened->handle), opened->tag.attributes, {}, {}, {}, false, false});
        run();
    }

private:
    struct Frame {
        Handle handle;
        DWORD attributes = 0;
        std::u16string name;  // within the frame below; empty for the first
        std::vector<ListedName> names;
        std::size_t next = 0;
        bool listed = false;
        bool failed = false;  // something below it stays, so it stays
    };

    void record(NTSTATUS st) { record_code(static_cast<DWORD>(nt::to_error(st).code)); }
    void record_code(DWORD code) {
        if (!first_error_) first_error_ = SysError{static_cast<int>(code)};
    }
    void fail_top(NTSTATUS st) {
        record(st);
        if (!stack_.empty()) stack_.back().failed = true;
    }

    // The path of the top frame's entry `leaf` (or of the top frame itself), for reports only.
    std::string path_of(std::u16string_view leaf) const {
        std::string p = shown_;
        for (std::size_t i = 1; i < stack_.size(); ++i) path::append(p, wtf8(stack_[i].name), PathStyle::Windows);
        if (!leaf.empty()) path::append(p, wtf8(leaf), PathStyle::Windows);
        return p;
    }

    NTSTATUS delete_opened(const Opened& o, const std::string& shown) {
        if (o.tag.attributes & FILE_ATTRIBUTE_READONLY) {
            if (const NTSTATUS st = clear_readonly(o.handle.get(), o.tag.attributes); !nt::ok(st) && on_readonly_)
                on_readonly_(context_, shown, nt::to_error(st));
        }
        return dispose(o.handle.get());
    }

    void run() {
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (!f.listed) {
                f.listed = true;
                auto names = list_names(f.handle.get());
                if (!names) {
                    fail_top(names.error());
                    pop();
                    continue;
                }
                f.names = std::move(*names);
            }
            if (f.next < f.names.size()) {
                const ListedName& entry = f.names[f.next++];
                auto opened = open_for_removal(f.handle.get(), entry.name, entry.directory, false);
                if (!opened) {
                    // Gone meanwhile is what was wanted.
                    if (!means_not_found(opened.error())) fail_top(opened.error());
                    continue;
                }
                if (reached_kind(opened->tag.attributes, opened->tag.reparse_tag) == Reached::Folder) {
                    Frame child{std::move(opened->handle), opened->tag.attributes, entry.name, {}, {}, false, false};
                    stack_.push_back(std::move(child));
                    continue;
                }
                if (const NTSTATUS st = delete_opened(*opened, path_of(entry.name)); !nt::ok(st)) fail_top(st);
                continue;
            }
            pop();
        }
    }

    // The top folder is done: deleted through its own handle when everything in it went.
    void pop() {
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (done.failed) {
            if (!stack_.empty()) stack_.back().failed = true;
            return;
        }
        stack_.push_back(std::move(done));  // for the report path
        Frame& top = stack_.back();
        const std::string shown = path_of({});
        const NTSTATUS st = delete_opened(Opened{std::move(top.handle), {top.attributes, 0}}, shown);
        stack_.pop_back();
        if (!nt::ok(st)) fail_top(st);
    }

    std::string shown_;
    ReadonlyFailure on_readonly_;
    void* context_;
    std::vector<Frame> stack_;
    std::optional<SysError> first_error_;
};

ItemProbe probe_at(HANDLE dir, std::u16string_view name) {
    if (!is_plain_name(name)) return {ItemPresence::Unknown, SysError{ERROR_INVALID_NAME}};
    auto h = open_relative(dir, name, FILE_READ_ATTRIBUTES, kAsItself);
    if (h) return {ItemPresence::Present, {}};
    if (means_not_found(h.error())) return {ItemPresence::Gone, {}};
    return {ItemPresence::Unknown, nt::to_error(h.error())};
}

struct Split {
    std::string parent;
    std::u16string name;
};

std::optional<Split> split_path(std::string_view path) {
    const std::string_view parent = path::parent(path, PathStyle::Windows);
    const std::u16string name = u16(path::last_component(path, PathStyle::Windows));
    if (parent.empty() || !is_plain_name(name)) return std::nullopt;
    return Split{std::string(parent), name};
}

}  // namespace

namespace win32_impl {

std::vector<std::uint8_t> rename_information(HANDLE root, std::u16string_view new_name) {
    // FILE_RENAME_INFORMATION: replace flag, the folder the name is relative to, the name's length
    // in bytes and the name, laid out as the system's structure is on this machine.
    struct Head {
        BOOLEAN replace;
        HANDLE root;
        ULONG length;
    };
    const std::size_t name_at = offsetof(Head, length) + sizeof(ULONG);
    std::vector<std::uint8_t> buf(name_at + new_name.size() * 2 + 2, 0);
    Head head{FALSE, root, static_cast<ULONG>(new_name.size() * 2)};
    std::memcpy(buf.data(), &head, offsetof(Head, length) + sizeof(ULONG));
    std::memcpy(buf.data() + name_at, new_name.data(), new_name.size() * 2);
    return buf;
}

}  // namespace win32_impl

bool is_name_taken(SysError e) noexcept { return e.code == ERROR_ALREADY_EXISTS || e.code == ERROR_FILE_EXISTS; }

ItemProbe probe_item(std::string_view path) {
    const std::optional<Split> s = split_path(path);
    if (!s) return {ItemPresence::Unknown, SysError{ERROR_INVALID_NAME}};
    auto parent = open_folder_by_path(s->parent);
    if (!parent) {
        const DWORD e = parent.error();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {ItemPresence::Gone, {}};
        return {ItemPresence::Unknown, SysError{static_cast<int>(e)}};
    }
    return probe_at(parent->get(), s->name);
}

ItemProbe probe_item(const OpenItem& item) {
    if (!item.parent.valid()) return {ItemPresence::Unknown, SysError{ERROR_INVALID_PARAMETER}};
    return probe_at(native(item.parent), u16(item.name));
}

std::expected<void, SysError> remove_tree(std::string_view path, ReadonlyFailure on_readonly, void* context) {
    const std::optional<Split> s = split_path(path);
    if (!s) return std::unexpected(SysError{ERROR_INVALID_NAME});
    auto parent = open_folder_by_path(s->parent);
    if (!parent) return std::unexpected(SysError{static_cast<int>(parent.error())});
    Remover r(path, on_readonly, context);
    r.remove(parent->get(), s->name, nullptr, false);
    if (auto e = r.first_error()) return std::unexpected(*e);
    return {};
}

std::expected<void, SysError> remove_item(OpenItem& item, std::string_view shown_path,
                                          ReadonlyFailure on_readonly, void* context) {
    if (!item.parent.valid()) return std::unexpected(SysError{ERROR_INVALID_PARAMETER});
    Remover r(shown_path, on_readonly, context);
    // Whatever took a file's place since it was reached is not emptied: a folder fails here.
    const bool folder = item.kind == EntryKind::Folder;
    r.remove(native(item.parent), u16(item.name), folder ? &item.identity : nullptr, !folder);
    if (auto e = r.first_error()) return std::unexpected(*e);
    // Without POSIX deletion the folder goes only once its last handle closes.
    item.folder.close();
    return {};
}

std::expected<void, SysError> rename_item(std::string_view path, std::string_view new_name) {
    const std::optional<Split> s = split_path(path);
    const std::u16string target = u16(new_name);
    if (!s || !is_plain_name(target)) return std::unexpected(SysError{ERROR_INVALID_NAME});
    // Full paths in the \\?\ form, so length and trailing dots or spaces are taken as they are.
    const std::wstring from = win32_path(path);
    const std::wstring to = win32_path(path::join(s->parent, new_name, PathStyle::Windows));
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(last_error());
    return {};
}

std::expected<void, SysError> rename_item(const OpenItem& item, std::string_view new_name) {
    if (!item.parent.valid()) return std::unexpected(SysError{ERROR_INVALID_PARAMETER});
    const std::u16string name = u16(item.name);
    const std::u16string target = u16(new_name);
    if (!is_plain_name(name) || !is_plain_name(target)) return std::unexpected(SysError{ERROR_INVALID_NAME});
    const bool folder = item.kind == EntryKind::Folder;
    auto h = open_relative(native(item.parent), name, DELETE | FILE_READ_ATTRIBUTES,
                           kAsItself | (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE));
    if (!h) return std::unexpected(nt::to_error(h.error()));
    if (folder && identity_of(h->get()) != item.identity) return std::unexpected(SysError{ERROR_FILE_INVALID});
    // Renamed on the handle, to a name relative to the folder it was reached in: never replacing
    // an existing item, never following a path.
    std::vector<std::uint8_t> info = rename_information(native(item.parent), target);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtSetInformationFile(h->get(), &io, info.data(), static_cast<ULONG>(info.size()),
                                             kFileRenameInformation);
    if (!nt::ok(st)) return std::unexpected(nt::to_error(st));
    // A file system may take a rename that changes only the case of letters and keep the old
    // spelling (some shares and older volumes do): the folder's entry is what counts. (The
    // handle's own path is no proof: some systems keep the old one on it.)
    const auto same_ignoring_case = [](std::u16string_view a, std::u16string_view b) {
        return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                    reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    };
    if (same_ignoring_case(name, target)) {
        auto folder = open_relative(native(item.parent), u"", FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
        auto names = folder ? list_names(folder->get()) : std::unexpected(folder.error());
        if (!names) return std::unexpected(nt::to_error(names.error()));
        bool taken = false;
        for (const ListedName& entry : *names)
            if (entry.name == target) taken = true;
        if (!taken) return std::unexpected(SysError{ERROR_NOT_SUPPORTED});
    }
    return {};
}


}  // namespace qd::platform
