#pragma once
// When the freedesktop trash (through GIO) can take an item: the part of the decision that needs
// no system, so it is tested on its own.

namespace qd::platform::linux_impl {

struct TrashPlace {
    bool fixed_volume = false;           // the item's volume is of kind "fixed"
    bool on_home_trash_device = false;   // it shares a device with the user's trash folder
    bool system_internal_mount = false;  // GIO counts its mount as the system's own
};

// GIO moves items of a fixed volume to a trash folder when they share a device with the user's
// trash folder (the home trash) or when their mount is not one of the system's own.
bool trash_allowed(const TrashPlace& place);

}  // namespace qd::platform::linux_impl
