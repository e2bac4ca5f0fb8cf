#pragma once
// Internal to the Windows single-instance backend, for its tests: the claim on names of the
// caller's choosing.

#include <string>

#include "platform/instance_lock.h"

namespace qd::platform::win32_impl {

// The pipe and mutex names of `app_id` for the current user in the current session:
// \\.\pipe\<app_id>.<session>.<user SID> and Local\<app_id>.<user SID>. Empty when the user's
// identity cannot be read.
struct InstanceNames {
    std::wstring pipe;
    std::wstring mutex;
};
std::expected<InstanceNames, std::string> instance_names(std::string_view app_id);

std::expected<InstanceClaim, std::string> claim_instance_names(const InstanceNames& names, const LaunchRequest& request,
                                                               std::chrono::milliseconds wait);

}  // namespace qd::platform::win32_impl
