#pragma once
// The page's view of a running scan: "scan-progress" events with the walk's counters, read on
// the host's own loop timer every kProgressInterval (no thread of its own, nothing sleeps), and
// once more with the last counters when the scan has ended.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/host.h"
#include "scan/walker.h"

namespace qd::commands {

// The time between two reports.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// Reads `progress` into one "scan-progress" event and emits it; false (after "WARN: progress
// emit failed: {}") when the host could not deliver it. Throws what the host throws.
bool emit_progress(host::Host& host, scan::Progress& progress);

// Reports one scan. Nothing is sent when `stop` was already set at the start. After an emit
// failed, or once finish() has sent the last report, nothing more is sent.
class ProgressEvents {
public:
    ProgressEvents(host::Host& host, std::shared_ptr<scan::Progress> progress);
    // Ends the reports without a last one.
    ~ProgressEvents();
    ProgressEvents(const ProgressEvents&) = delete;
    ProgressEvents& operator=(const ProgressEvents&) = delete;

    // Ends the timer and sends the last counters (unless the reports ended earlier). The
    // description of the failure when a report threw (then the reports had ended at once).
    std::optional<std::string> finish();

    struct Shared;

private:
    host::Host& host_;
    std::shared_ptr<Shared> shared_;
    host::TimerId timer_ = 0;
};

}  // namespace qd::commands
