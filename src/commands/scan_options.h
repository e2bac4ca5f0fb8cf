#pragma once
// The scan options the user chose last, kept per user in the settings file, and the commands
// that read and change them: scan_options, set_scan_options.

#include <expected>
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

}  // namespace qd::commands
