/*
 * Runs the periodic progress check for one walk on a thread of its own. The thread and finish()
 * share the progress record's stop flag and failure_, which finish() reads only after the join.
 */
#include "commands/progress_reporter.h"

#include "commands/runtime.h"

namespace qd::commands {

void progress_loop(scan::Progress& progress, const ProgressTick& tick) {
    if (progress.stop.load()) return;
    // With a do-while loop, the first report comes only after a full pause, and the stop check
    // after each tick allows one more report after a stop at most.
    do {
        std::this_thread::sleep_for(kProgressInterval);
        if (!tick(progress)) return;
    } while (!progress.stop.load());
}

ProgressReporter::ProgressReporter(std::shared_ptr<scan::Progress> progress, ProgressTick tick)
    : progress_(std::move(progress)) {
    try {
        thread_ = std::thread([this, p = progress_, tick = std::move(tick)] {
            try {
                progress_loop(*p, tick);
            } catch (...) {
                failure_ = describe_failure(std::current_exception());
            }
        });
    } catch (...) {
        // No thread: the walk runs without progress reports.
        failure_ = describe_failure(std::current_exception());
    }
}

std::optional<std::string> ProgressReporter::finish() {
    progress_->stop.store(true);
    if (thread_.joinable()) thread_.join();
    return failure_;
}

}  // namespace qd::commands
