#pragma once
// The live progress of one walk: a thread of its own that looks at the shared counters every
// kProgressInterval and hands them on (to the page as "scan-progress", or to a terminal line).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "scan/walker.h"

namespace qd::commands {

// The pause before each report.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// One report; false ends the reports early (the receiver is gone).
using ProgressTick = std::function<bool(scan::Progress&)>;

// Calls `tick` every kProgressInterval until `stop` is set: not at all when it was set before the
// first pause, at most once more after it is set. Blocks the calling thread until then.
void progress_loop(scan::Progress& progress, const ProgressTick& tick);

// Runs progress_loop on a thread of its own. Whatever happens, finish() (or the destructor)
// sets `stop` and joins, so no thread outlives its scan.
class ProgressReporter {
public:
    ProgressReporter(std::shared_ptr<scan::Progress> progress, ProgressTick tick);
    ~ProgressReporter() { finish(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // Stops and joins; the description of the failure when the reporter ended abnormally (an
    // exception in a report, or no thread to run on).
    std::optional<std::string> finish();

private:
    std::shared_ptr<scan::Progress> progress_;
    std::optional<std::string> failure_;
    std::thread thread_;
};

}  // namespace qd::commands
