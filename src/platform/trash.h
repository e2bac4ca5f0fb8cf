#pragma once
// The desktop's recycle bin (the Recycle Bin; on Linux the freedesktop trash).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qd::platform {

// Why an item did not go to the bin.
struct RecycleError {
    // The entry under the item's name is no longer the item that was reached (nothing of it
    // moved); the caller refuses as for any changed item.
    bool changed = false;
    std::string message;  // otherwise the system's text for the failure
};

class Trash {
public:
    virtual ~Trash() = default;
    // Whether an item at `path` can go to a recycle bin: it sits on a fixed volume where the
    // bin works. Blocking (reads the mount table); any thread.
    virtual bool has_recycle_bin(std::string_view path) = 0;
    // Moves the reached item to the bin: the entry `item.name` of the folder `item.parent` as it
    // was reached, never whatever a path to it leads to by now (a folder above it swapped for a
    // link must not redirect the move). `allocated` is the item's space on disk as the tree counts
    // it, for bins that keep a size record of the folders they hold. Blocking; any thread (a
    // backend that needs a thread of its own starts it).
    virtual std::expected<void, RecycleError> recycle_item(OpenItem& item, std::uint64_t allocated) = 0;
};

// The user's own trash. Lives as long as the process; thread-safe.
Trash& desktop_trash();

}  // namespace qd::platform
