#pragma once
// The scan options the user chose last, kept per user in the settings file, and the commands
// that read and change them: scan_options, set_scan_options.

#include <expected>
#include <optional>
#include <string>

#include "commands/table.h"
#include "scan/exclusions.h"

namespace qd::commands {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The kept options; none when there is no settings file or it cannot be read as one.
// Blocking (a small file read).
scan::ScanOptions load_scan_options();
// Checks the patterns, then replaces the settings file (its other members kept). The sentence
// that refuses a pattern, or says why the file could not be written.
std::expected<void, std::string> save_scan_options(const scan::ScanOptions& options);

// {"exclude":[...],"oneFileSystem":bool,"skippedByRule":text}
std::string scan_options_json(const scan::ScanOptions& options);

void register_scan_option_commands(CommandTable& table);

// A yes/no member of the settings file: its value, none when it is not there (or not a yes/no);
// and setting it, the file's other members kept. The sentence says why it could not be written.
std::optional<bool> load_bool_setting(std::string_view key);
std::expected<void, std::string> save_bool_setting(std::string_view key, bool value);

}  // namespace qd::commands
