#pragma once
// The Linux single-instance channel: an abstract Unix socket named after the application id and
// the user id. Abstract names live in the kernel, vanish with their holder and need no folder;
// they carry no file permissions, so SO_PEERCRED stands in for them at both ends.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace qd::platform::linux_impl {

// The socket name of `app_id` for user `uid`.
std::string instance_socket_name(std::string_view app_id, unsigned uid);

// claim_instance for an explicit socket name (tests use names of their own).
std::expected<InstanceClaim, std::string> claim_instance_name(const std::string& name, const LaunchRequest& request,
                                                              std::chrono::milliseconds wait);

}  // namespace qd::platform::linux_impl
