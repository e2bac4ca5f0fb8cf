#include "commands/progress_events.h"

#include <fmt/format.h>

#include <mutex>

#include "commands/json_writer.h"
#include "commands/runtime.h"
#include "log/log.h"

namespace qd::commands {

bool emit_progress(host::Host& host, scan::Progress& progress) {
    ProgressPayload payload;
    payload.files = progress.files.load();
    payload.dirs = progress.dirs.load();
    payload.bytes = progress.bytes.load();
    payload.current = progress.current_text();
    payload.allocated = progress.partial.allocated();
    payload.volume_used = progress.partial.volume_used;
    const host::Status sent = host.emit("scan-progress", progress_payload_json(payload));
    if (!sent) log_line(fmt::format("WARN: progress emit failed: {}", sent.error()));
    return sent.has_value();
}

// What the timer's ticks and the scan's own thread share. The lock keeps reports whole and in
// order: a tick that began before finish() is sent before the last report, never after it.
struct ProgressEvents::Shared {
    std::mutex lock;
    std::shared_ptr<scan::Progress> progress;
    bool ended = false;
    std::optional<std::string> failure;

    // One report unless the reports have ended; false once they have.
    bool report(host::Host& host) {
        if (ended) return false;
        try {
            if (!emit_progress(host, *progress)) ended = true;
        } catch (...) {
            ended = true;
            failure = describe_failure(std::current_exception());
        }
        return !ended;
    }
};

ProgressEvents::ProgressEvents(host::Host& host, std::shared_ptr<scan::Progress> progress)
    : host_(host), shared_(std::make_shared<Shared>()) {
    shared_->progress = std::move(progress);
    if (shared_->progress->stop.load()) {
        shared_->ended = true;
        return;
    }
    timer_ = host_.start_timer(kProgressInterval, [&host, shared = shared_] {
        std::lock_guard lock(shared->lock);
        return shared->report(host);
    });
}

ProgressEvents::~ProgressEvents() {
    {
        std::lock_guard lock(shared_->lock);
        shared_->ended = true;
    }
    host_.stop_timer(timer_);
}

std::optional<std::string> ProgressEvents::finish() {
    host_.stop_timer(timer_);
    std::lock_guard lock(shared_->lock);
    shared_->report(host_);
    shared_->ended = true;
    return shared_->failure;
}

}  // namespace qd::commands
