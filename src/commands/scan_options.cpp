/*
 * Keeps the scan options and named boolean settings as members of one JSON settings file. Each
 * read parses the whole file and falls back to an empty object on any trouble. Each write takes a
 * process-wide mutex, rereads the file, replaces only its own member and writes the whole object
 * back, so the other members stay. Scan options go through compile_scan_options on save, where a
 * bad pattern is refused, and on load, where the patterns are dropped.
 */
#include "commands/scan_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "commands/scan_commands.h"
#include "log/log.h"
#include "platform/settings_file.h"
#include "platform/words.h"

namespace qd::commands {

namespace {

using Json = nlohmann::ordered_json;

// One change of the settings file at a time: each reads the file, changes its member, writes it.
std::mutex& settings_writes() {
    // A function-local static is built once, on first use, so every writer in the process shares
    // the same mutex.
    static std::mutex m;
    return m;
}

// The settings as read; an empty object when there are none or they are not an object.
Json read_settings() {
    const std::string folder = platform::settings_folder();
    if (folder.empty()) return Json::object();
    auto text = platform::read_settings_file(folder, kSettingsFileName);
    if (!text) {
        // A missing file is the normal state before the first save, so only other errors are
        // logged.
        if (!platform::is_missing_file(text.error()))
            log_line(fmt::format("WARN: settings could not be read: {}", platform::error_text(text.error())));
        return Json::object();
    }
    // With exceptions turned off, text that is not JSON parses to a discarded value. That value is
    // not an object, so it takes the warning below.
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) {
        log_line("WARN: settings could not be read: the file is not a JSON object");
        return Json::object();
    }
    return j;
}

}  // namespace

scan::ScanOptions load_scan_options() {
    const Json all = read_settings();
    scan::ScanOptions o;
    const auto it = all.find("scanOptions");
    if (it == all.end() || !it->is_object()) return o;
    // Entries that are not strings are skipped: ["*.tmp", 3] yields an exclude list of {"*.tmp"}.
    if (const auto e = it->find("exclude"); e != it->end() && e->is_array())
        for (const Json& p : *e)
            if (p.is_string()) o.exclude.push_back(p.get<std::string>());
    if (const auto f = it->find("oneFileSystem"); f != it->end() && f->is_boolean()) o.one_file_system = f->get<bool>();
    // Patterns the program would refuse now are not offered again.
    if (!compile_scan_options(o)) o.exclude.clear();
    return o;
}

std::expected<void, std::string> save_scan_options(const scan::ScanOptions& options) {
    if (auto checked = compile_scan_options(options); !checked) return std::unexpected(checked.error());
    const std::string folder = platform::settings_folder();
    if (folder.empty()) return std::unexpected(std::string("The scan options could not be saved: there is no settings folder."));
    // The lock is held across the read, the change and the write, so two saves at once cannot each
    // write back a file that lacks the other's member.
    std::lock_guard lock(settings_writes());
    Json all = read_settings();
    all["scanOptions"] = Json{{"exclude", options.exclude}, {"oneFileSystem", options.one_file_system}};
    // The file is written with a two-space indent and a final newline; ordered_json keeps the
    // members in the order they were read.
    auto written = platform::replace_settings_file(folder, kSettingsFileName, all.dump(2) + "\n");
    if (!written)
        return std::unexpected(
            fmt::format("The scan options could not be saved: {}", platform::error_text(written.error())));
    return {};
}

std::string scan_options_json(const scan::ScanOptions& options) {
    Json j{{"exclude", options.exclude},
           {"oneFileSystem", options.one_file_system},
           {"skippedByRule", std::string(platform::words().skipped_by_rule)}};
    return j.dump();
}

std::optional<bool> load_bool_setting(std::string_view key) {
    const Json all = read_settings();
    const auto it = all.find(key);
    // A key that is missing or not a boolean gives no value, so the caller picks its own default.
    if (it == all.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::expected<void, std::string> save_bool_setting(std::string_view key, bool value) {
    const std::string folder = platform::settings_folder();
    if (folder.empty()) return std::unexpected(std::string("The setting could not be saved: there is no settings folder."));
    std::lock_guard lock(settings_writes());
    Json all = read_settings();
    all[std::string(key)] = value;
    auto written = platform::replace_settings_file(folder, kSettingsFileName, all.dump(2) + "\n");
    if (!written)
        return std::unexpected(fmt::format("The setting could not be saved: {}", platform::error_text(written.error())));
    return {};
}

void register_scan_option_commands(CommandTable& table) {
    table.add("scan_options", Mode::Task, {},
              [](const Args&, CommandContext&) -> host::Reply { return scan_options_json(load_scan_options()); });
    table.add("set_scan_options", Mode::Task,
              {{"exclude", ArgType::StringList}, {"oneFileSystem", ArgType::Bool}},
              [](const Args& a, CommandContext&) -> host::Reply {
                  // Both arguments are required here. Once the options are written, the answer
                  // echoes them as given.
                  scan::ScanOptions o{a.texts("exclude"), a.boolean("oneFileSystem")};
                  if (auto saved = save_scan_options(o); !saved) return std::unexpected(saved.error());
                  return scan_options_json(o);
              });
}

}  // namespace qd::commands
