/*
 * Gives each drive kind its lowercase name; Other, and any value outside the enumerators, falls
 * through to "other".
 */
#include "platform/volumes.h"

namespace qd::platform {

std::string_view drive_kind_name(DriveKind kind) {
    switch (kind) {
        case DriveKind::Fixed: return "fixed";
        case DriveKind::Removable: return "removable";
        case DriveKind::Network: return "network";
        case DriveKind::Optical: return "optical";
        case DriveKind::Ram: return "ram";
        case DriveKind::Other: break;
    }
    return "other";
}

}  // namespace qd::platform
