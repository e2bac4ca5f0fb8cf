#pragma once
// In-memory stand-ins of the shell services, so the command logic (retries, status rules,
// partial failures) is tested without a desktop. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/menu_entry.h"
#include "platform/shell.h"
#include "platform/trash.h"

namespace qd::platform::fake {

// A trash that removes items for good (or fails with a set text) and remembers what it got.
class FakeTrash final : public Trash {
public:
    bool has_recycle_bin(std::string_view path) override;
    std::expected<void, RecycleError> recycle_item(OpenItem& item, std::uint64_t allocated) override;

    void set_has_bin(bool v);
    // The next recycle_item calls fail with this text (after removing nothing); empty: succeed.
    void set_failure(std::string text);
    // recycle_item reports success but leaves the item (a cancelled dialog).
    void set_keep_items(bool v);
    // Where each recycled item was when it went (its folder's real location and its name).
    std::vector<std::string> recycled() const;

private:
    mutable std::mutex m_;
    bool has_bin_ = true, keep_ = false;
    std::string failure_;
    std::vector<std::string> recycled_;
};

// A clipboard that records formats, can be held busy for a number of open() attempts, and can
// fail one step.
class FakeClipboard final : public Clipboard {
public:
    std::expected<void, std::string> open() override;
    std::expected<void, std::string> empty() override;
    std::expected<void, std::string> set(const ClipFormat& format) override;
    std::expected<void, std::string> close() override;

    // The next `attempts` open() calls fail as if another program held the clipboard.
    void hold_busy(int attempts);
    // set() of the format with this name fails with `text`.
    void fail_set(std::string format, std::string text);
    int open_attempts() const;
    bool is_open() const;
    std::vector<ClipFormat> content() const;

private:
    mutable std::mutex m_;
    int busy_ = 0, attempts_ = 0;
    bool open_ = false;
    std::string fail_format_, fail_text_;
    std::vector<ClipFormat> content_;
};

class FakeFileManager final : public FileManager {
public:
    struct Call {
        std::string what;  // "reveal-file", "reveal-folder", "properties"
        std::string path;
    };
    std::expected<void, std::string> reveal(std::string_view path, ItemKind kind) override;
    std::expected<void, std::string> show_properties(std::string_view path) override;
    std::expected<void, std::string> reachable() override;
    void set_failure(std::string text);
    // Non-empty: no file manager can be reached, for this reason.
    void set_unreachable(std::string why);
    std::vector<Call> calls() const;

private:
    mutable std::mutex m_;
    std::string failure_;
    std::string unreachable_;
    std::vector<Call> calls_;
};

// A registry-like store: one command text per target key.
class FakeMenuStore final : public MenuEntryStore {
public:
    std::optional<std::string> read_command(const MenuTarget& target) override;
    std::expected<void, std::string> write_entry(const MenuTarget& target, std::string_view command) override;
    std::expected<void, std::string> remove_entry(const MenuTarget& target) override;

    // Writing or removing the target with this key fails with `text`.
    void fail_on(std::string key, std::string text);
    void put(std::string key, std::string command);
    std::map<std::string, std::string> entries() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::string> entries_;
    std::string fail_key_, fail_text_;
};

}  // namespace qd::platform::fake
