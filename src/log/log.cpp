#include "log/log.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/log_file.h"
#include "platform/utf8.h"

namespace qd {

namespace {

std::mutex g_log_lock;

void to_stderr(const std::string& text) noexcept {
    // Nobody may see this (a windowed program has no console); a failure here is dropped.
    [[maybe_unused]] const auto n = std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Lines that did not reach the file whole since the last one that did, and the last reason the
// system gave. Guarded by g_log_lock.
std::uint64_t g_lost = 0;
platform::SysError g_lost_reason;

std::string lost_notice() {
    std::string text = g_lost == 1 ? std::string("WARN: 1 log line was lost")
                                   : "WARN: " + std::to_string(g_lost) + " log lines were lost";
    if (g_lost_reason.code != 0) text += ": " + platform::error_text(g_lost_reason);
    return text;
}

void log_line_locked(std::string_view raw) {
    const std::string message = platform::escape_for_line(raw);
    const std::string stamp = platform::local_time_text();
    // Lines that were lost (to a full disk, say) are told of first, in the next line that gets in.
    std::vector<std::string> lines;
    if (g_lost > 0) lines.push_back(stamp + ' ' + lost_notice() + '\n');
    lines.push_back(stamp + ' ' + message + '\n');

    using Failure = platform::LogAppend::Failure;
    const platform::LogAppend done = platform::append_log(lines, kLogRotateBytes);
    if (g_lost > 0 && done.written > 0) {
        g_lost = 0;
        g_lost_reason = {};
    }
    if (done.written < lines.size()) {
        ++g_lost;
        if (done.error.code != 0) g_lost_reason = done.error;
    }
    if (done.rotate_error)
        to_stderr("[quendrile] log rotation failed: " + platform::error_text(*done.rotate_error) + "\n");
    switch (done.failure) {
        case Failure::None:
            break;
        case Failure::Folder:
            to_stderr("[quendrile] " + message + "\n");
            break;
        case Failure::Open:
            to_stderr("[quendrile] log open failed: " + platform::error_text(done.error) + " \u2014 " + message +
                      "\n");
            break;
        case Failure::Write:
            to_stderr("[quendrile] log write failed: " + platform::error_text(done.error) + "\n");
            break;
    }
}

}  // namespace

std::string_view level_prefix(LogLevel level) {
    switch (level) {
        case LogLevel::Warn: return "WARN: ";
        case LogLevel::Error: return "ERROR: ";
        case LogLevel::Fatal: return "FATAL: ";
        case LogLevel::Info: break;
    }
    return "";
}

void log_line(std::string_view message) noexcept {
    try {
        std::lock_guard lock(g_log_lock);
        log_line_locked(message);
    } catch (...) {
        // Out of memory while composing: nothing sensible is left to do.
    }
}

void log_line(LogLevel level, std::string_view message) noexcept {
    try {
        std::string text(level_prefix(level));
        text += message;
        log_line(text);
    } catch (...) {
    }
}

}  // namespace qd
