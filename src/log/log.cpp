#include "log/log.h"

#include <cstdio>
#include <mutex>
#include <string>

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

void log_line_locked(std::string_view raw) {
    const std::string message = platform::escape_for_line(raw);
    std::string line = platform::local_time_text();
    line += ' ';
    line += message;
    line += '\n';

    using Failure = platform::LogAppend::Failure;
    const platform::LogAppend done = platform::append_log(line, kLogRotateBytes);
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
