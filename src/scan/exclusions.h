#pragma once
// What a scan leaves out: exclude patterns in the style of ignore files, and whether the walk
// stays on the scanned folder's file system. Patterns are matched on an item's path below the
// scanned folder, '/' between names whatever the platform:
//   name or glob     an item of that name at any depth (`*.tmp`, `node_modules`)
//   trailing /       folders only (`node_modules/`)
//   leading or inner / anchored to the scanned folder (`/proc`, `build/out`)
//   **               any number of folders (`**/.cache`, `logs/**`)
//   * ? [a-z] [!a]   within one name; \ takes the next character as it is
//   leading !        takes an item back in that an earlier pattern left out; the last pattern
//                    that matches decides
// The scanned folder itself is never matched: a folder chosen for a scan is scanned.
// All patterns are compiled once into one automaton, which reads a path once, however many
// patterns there are. Safe to match from any number of threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::scan {

enum class NameCase : std::uint8_t { Sensitive, Insensitive };

class ExclusionRules {
public:
    // The compiled patterns, or the sentence that refuses the first bad one, with the position
    // (from 1) of the character at fault. Empty patterns and lines starting with # are ignored.
    static std::expected<ExclusionRules, std::string> compile(std::span<const std::string> patterns, NameCase names);

    ExclusionRules();
    ExclusionRules(ExclusionRules&&) noexcept;
    ExclusionRules& operator=(ExclusionRules&&) noexcept;
    ~ExclusionRules();

    bool empty() const { return count_ == 0; }
    // Patterns in force (ignored lines left out).
    std::size_t count() const { return count_; }
    // `path`: the item's path below the scanned folder ("a/b/c"), never empty.
    bool excluded(std::string_view path, bool is_dir) const;
    // Whether some pattern needs the item's path (a leading or inner '/'); when none does, an
    // item is matched on its name alone, and its path need not be built.
    bool needs_path() const;
    // Only when !needs_path(): the same answer as excluded() from the item's name.
    bool excluded_name(std::string_view name, bool is_dir) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
    std::size_t count_ = 0;
};

// A scan's options, stored with its tree so that rescans apply them too.
struct ScanOptions {
    std::vector<std::string> exclude;
    bool one_file_system = false;
    friend bool operator==(const ScanOptions&, const ScanOptions&) = default;
};

// The options as the command line gives them: "--exclude=PATTERN" each, "--one-file-system".
std::vector<std::string> command_line_words(const ScanOptions& options);

// The options compiled for the walk.
struct WalkRules {
    ScanOptions options;
    ExclusionRules rules;
    // The platform's rule for names in patterns.
    static std::expected<std::shared_ptr<const WalkRules>, std::string> make(ScanOptions options, NameCase names);
    bool active() const { return !rules.empty() || options.one_file_system; }
};

}  // namespace qd::scan
