// Temporary: the single instance has its Win32 backend written separately. Until it arrives this
// answers ERROR_CALL_NOT_IMPLEMENTED, so the program links and everything else can be tested.
// This file goes when it lands.

#include <windows.h>

#include "platform/errors.h"
#include "platform/instance_lock.h"

namespace qd::platform {

namespace {

const SysError kPending{ERROR_CALL_NOT_IMPLEMENTED};
std::string pending_text() { return error_text(kPending); }

}  // namespace

std::expected<InstanceClaim, std::string> claim_instance(std::string_view, const LaunchRequest&,
                                                         std::chrono::milliseconds) {
    return InstanceClaim{RunAlone{pending_text()}};
}

}  // namespace qd::platform
