#pragma once
// Linux-only parts of reaching a scanned item, open to the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/mountinfo.h"

namespace qd::platform::linux_impl {

// Resolves scanned items one folder at a time with openat(O_NOFOLLOW), as on kernels without
// openat2, while `on` holds. For tests of that path.
void force_component_walk(bool on);

// Folders opened so far by removals in this process (remove_tree, remove_item): a measure of the
// work a removal does, which must grow with the number of folders, not with their depth squared.
std::uint64_t removal_folder_opens();

// The first entry of `mounts` mounted at `path` or below it.
std::optional<std::string> first_mount_within(std::string_view path, const std::vector<MountEntry>& mounts);

}  // namespace qd::platform::linux_impl
