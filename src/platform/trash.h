#pragma once
// The desktop's recycle bin. On Linux it is the freedesktop trash reached through GIO.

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

// The part of the decision that needs no system: whether GIO moves items of a fixed volume
// to a trash folder. It can when the item shares a device with the user's trash folder (the
// home trash) or when its mount is not one GIO counts as the system's own.
bool trash_allowed(bool fixed_volume, bool on_home_trash_device, bool system_internal_mount);

}  // namespace qd::platform
