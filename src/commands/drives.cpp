// list_drives: the mounted volumes as drive records, then the unmounted NTFS volumes.

#include "commands/item_commands.h"
#include "platform/volumes.h"

namespace qd::commands {

std::vector<DriveRecord> list_drives() {
    std::vector<DriveRecord> out;
    for (platform::Volume& v : platform::list_volumes()) {
        DriveRecord d;
        d.root = std::move(v.root);
        d.kind = platform::drive_kind_name(v.kind);
        if (v.total && v.free) {
            d.total = v.total;
            d.free = v.free;
            d.label = std::move(v.label);
        }
        if (v.kind == platform::DriveKind::Network) d.label.clear();
        out.push_back(std::move(d));
    }
    // Then the NTFS volumes no one mounted (a Windows drive seen from Linux), read directly.
    for (platform::UnmountedVolume& v : platform::list_unmounted_ntfs()) {
        DriveRecord d;
        d.root = std::move(v.device);
        d.label = std::move(v.label);
        d.kind = platform::drive_kind_name(v.kind);
        d.unmounted_ntfs_bytes = v.bytes;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace qd::commands
