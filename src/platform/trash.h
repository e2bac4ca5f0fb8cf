#pragma once
// The desktop's recycle bin (the Recycle Bin; on Linux the freedesktop trash).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qd::platform {

class Trash {
public:
    virtual ~Trash() = default;
    // Whether an item at `path` can go to a recycle bin: it sits on a fixed volume where the
    // bin works. Blocking (reads the mount table); any thread.
    virtual bool has_recycle_bin(std::string_view path) = 0;
    // Moves the item to the bin. Blocking; the caller runs it on a thread that does nothing
    // else, so whatever the backend needs of its thread does not leak into a worker.
    // The error is the system's text for the failure.
    virtual std::expected<void, std::string> recycle_item(std::string_view path) = 0;
};

// The user's own trash (GIO). Lives as long as the process; thread-safe.
Trash& desktop_trash();

}  // namespace qd::platform
