#pragma once
// A volume image or block device opened for reading only, read by offset. Used by the scan's
// file-table reader, which never writes to the volume and never mounts it.
//
// Blocking: read_at waits for the storage; it may be called from several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

}  // namespace qd::platform
