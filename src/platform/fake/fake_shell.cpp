/*
 * In-memory versions of the trash, clipboard, file manager and menu-entry store. Each class guards
 * its state with its own mutex, which every member locks, so a test can arm failures or read the
 * record while the code under test calls from another thread. The setters arm a failure or a mode,
 * and the interface methods check it before they record anything. The getters return copies of
 * what was recorded.
 */
#include "platform/fake/fake_shell.h"

#include "platform/fs.h"

namespace qd::platform::fake {

// The path is ignored; the answer is whatever set_has_bin last stored (true until then).
bool FakeTrash::has_recycle_bin(std::string_view) {
    std::lock_guard l(m_);
    return has_bin_;
}

// The order matters to the tests. An armed failure returns first with changed false, before the
// item is even located. Then the item's current location is resolved, and its changed flag is
// passed through on error. The item is removed only after that, and the allocated size is ignored.
std::expected<void, RecycleError> FakeTrash::recycle_item(OpenItem& item, std::uint64_t) {
    std::lock_guard l(m_);
    if (!failure_.empty()) return std::unexpected(RecycleError{false, failure_});
    auto path = current_path(item);
    if (!path) return std::unexpected(RecycleError{path.error().changed, error_text(path.error().error)});
    // With keep_ set, the item stays on disk but the call still succeeds and is recorded, as a
    // cancelled dialog would look.
    if (!keep_) {
        if (auto r = remove_item(item, *path); !r) return std::unexpected(RecycleError{false, error_text(r.error())});
    }
    // The location recorded is the one resolved before removal.
    recycled_.push_back(std::move(*path));
    return {};
}

void FakeTrash::set_has_bin(bool v) { std::lock_guard l(m_); has_bin_ = v; }
void FakeTrash::set_failure(std::string text) { std::lock_guard l(m_); failure_ = std::move(text); }
void FakeTrash::set_keep_items(bool v) { std::lock_guard l(m_); keep_ = v; }
std::vector<std::string> FakeTrash::recycled() const { std::lock_guard l(m_); return recycled_; }

// Every call counts as an attempt, failed ones included. Each failure uses up one busy count:
// after hold_busy(2), the first two calls fail and the third opens, with open_attempts() at 3.
std::expected<void, std::string> FakeClipboard::open() {
    std::lock_guard l(m_);
    ++attempts_;
    if (busy_ > 0) {
        --busy_;
        return std::unexpected(std::string("the clipboard is held by another program"));
    }
    open_ = true;
    return {};
}

// Does not require open() to have succeeded; it clears what earlier set() calls recorded.
std::expected<void, std::string> FakeClipboard::empty() {
    std::lock_guard l(m_);
    content_.clear();
    return {};
}

// A format matching the armed name fails and is not recorded, while formats set before it stay in
// content().
std::expected<void, std::string> FakeClipboard::set(const ClipFormat& format) {
    std::lock_guard l(m_);
    if (format.name == fail_format_) return std::unexpected(fail_text_);
    content_.push_back(format);
    return {};
}

// Always succeeds and keeps the recorded content, so a test can inspect it after close.
std::expected<void, std::string> FakeClipboard::close() {
    std::lock_guard l(m_);
    open_ = false;
    return {};
}

// Replaces any remaining busy count rather than adding to it.
void FakeClipboard::hold_busy(int attempts) { std::lock_guard l(m_); busy_ = attempts; }
void FakeClipboard::fail_set(std::string format, std::string text) {
    std::lock_guard l(m_);
    fail_format_ = std::move(format);
    fail_text_ = std::move(text);
}
int FakeClipboard::open_attempts() const { std::lock_guard l(m_); return attempts_; }
bool FakeClipboard::is_open() const { std::lock_guard l(m_); return open_; }
std::vector<ClipFormat> FakeClipboard::content() const { std::lock_guard l(m_); return content_; }

// An armed failure returns before the call is recorded, so failed calls never appear in calls().
std::expected<void, std::string> FakeFileManager::reveal(std::string_view path, ItemKind kind) {
    std::lock_guard l(m_);
    if (!failure_.empty()) return std::unexpected(failure_);
    calls_.push_back({kind == ItemKind::Folder ? "reveal-folder" : "reveal-file", std::string(path)});
    return {};
}

std::expected<void, std::string> FakeFileManager::show_properties(std::string_view path) {
    std::lock_guard l(m_);
    if (!failure_.empty()) return std::unexpected(failure_);
    calls_.push_back({"properties", std::string(path)});
    return {};
}

// Depends only on set_unreachable; an armed failure of reveal or show_properties does not affect
// it.
std::expected<void, std::string> FakeFileManager::reachable() {
    std::lock_guard l(m_);
    if (!unreachable_.empty()) return std::unexpected(unreachable_);
    return {};
}

void FakeFileManager::set_unreachable(std::string why) { std::lock_guard l(m_); unreachable_ = std::move(why); }
void FakeFileManager::set_failure(std::string text) { std::lock_guard l(m_); failure_ = std::move(text); }
std::vector<FakeFileManager::Call> FakeFileManager::calls() const { std::lock_guard l(m_); return calls_; }

// Reading is never subject to fail_on; an absent key gives nullopt.
std::optional<std::string> FakeMenuStore::read_command(const MenuTarget& target) {
    std::lock_guard l(m_);
    auto it = entries_.find(std::string(target.key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// Overwrites any command already stored under the key.
std::expected<void, std::string> FakeMenuStore::write_entry(const MenuTarget& target, std::string_view command) {
    std::lock_guard l(m_);
    if (target.key == fail_key_) return std::unexpected(fail_text_);
    entries_[std::string(target.key)] = std::string(command);
    return {};
}

// Erasing a key that is not present still succeeds.
std::expected<void, std::string> FakeMenuStore::remove_entry(const MenuTarget& target) {
    std::lock_guard l(m_);
    if (target.key == fail_key_) return std::unexpected(fail_text_);
    entries_.erase(std::string(target.key));
    return {};
}

void FakeMenuStore::fail_on(std::string key, std::string text) {
    std::lock_guard l(m_);
    fail_key_ = std::move(key);
    fail_text_ = std::move(text);
}
// Bypasses fail_on, so a test can seed entries even for a key armed to fail.
void FakeMenuStore::put(std::string key, std::string command) {
    std::lock_guard l(m_);
    entries_[std::move(key)] = std::move(command);
}
std::map<std::string, std::string> FakeMenuStore::entries() const { std::lock_guard l(m_); return entries_; }

}  // namespace qd::platform::fake
