#pragma once
// A volume image or block device opened for reading only, read by offset. Used by the scan's
// file-table reader, which never writes to the volume and never mounts it.
//
// Blocking: read_at waits for the storage; it may be called from several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "platform/errors.h"

namespace qd::platform {

class VolumeFile {
public:
    virtual ~VolumeFile() = default;
    // Reads up to out.size() bytes at `offset`; fewer only at the end of the volume.
    virtual std::expected<std::size_t, SysError> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
    // The volume's length in bytes (0 when the system does not say).
    virtual std::uint64_t size() const = 0;
};

// Opens a regular file or a block device for reading; anything else (a folder, a pipe, a
// character device) is refused without waiting on it.
std::expected<std::unique_ptr<VolumeFile>, SysError> open_volume_file(std::string_view path);

// The raw volume under a folder that is a mounted volume's root, where a scan may read that
// volume's file table instead of listing its folders: on Windows a drive root (C:\ gives
// \\.\C:), which only an elevated process may open; nothing elsewhere (on Linux the device or
// image is named itself). Pure: opens nothing.
std::optional<std::string> volume_device_of(std::string_view folder);

// The root of the mounted volume that holds `folder` where its raw volume can be named by
// volume_device_of (Windows: "C:\\" for any folder on drive C); nothing elsewhere.
// Blocking: asks the system.
std::optional<std::string> volume_root_of(std::string_view folder);

// Whether `folder` lies on a local NTFS drive whose raw volume this process may not open for
// want of rights: an elevated copy of the program would read that drive's file table instead
// of walking it (Windows). Always false on Linux, where a volume is scanned by its device's or
// image's own path.
// Blocking: asks the volume.
bool file_table_needs_elevation(std::string_view folder);

}  // namespace qd::platform
