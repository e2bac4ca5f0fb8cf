// The freedesktop trash through GIO.

#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>

#include "platform/path.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/trash_rules.h"
#include "platform/trash.h"

namespace qd::platform {

using namespace linux_impl;

namespace {

// The device of the user's trash folder, or of the nearest folder above it that exists (GIO
// creates the trash on first use).
std::optional<dev_t> home_trash_device() {
    std::string p = std::string(g_get_user_data_dir()) + "/Trash";
    while (!p.empty()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0) return st.st_dev;
        p = std::string(path::parent(p));
    }
    return std::nullopt;
}

class GioTrash final : public Trash {
public:
    bool has_recycle_bin(std::string_view path) override {
        const std::vector<MountEntry> mounts = read_mount_table();
        const std::optional<MountEntry> m = mount_holding(path, mounts);
        if (!m) return false;
        const bool fixed = mount_kind(*m) == DriveKind::Fixed;
        if (!fixed) return false;

        bool same_device = false;
        struct stat st;
        const std::string p(path);
        if (lstat(p.c_str(), &st) == 0)
            if (const auto dev = home_trash_device()) same_device = st.st_dev == *dev;

        bool internal = true;
        if (GUnixMountEntry* e = g_unix_mount_at(m->mount_point.c_str(), nullptr)) {
            internal = g_unix_mount_is_system_internal(e);
            g_unix_mount_free(e);
        }
        return trash_allowed({.fixed_volume = fixed, .on_home_trash_device = same_device, .system_internal_mount = internal});
    }

    std::expected<void, std::string> recycle_item(std::string_view path) override {
        const std::string p(path);
        GFile* file = g_file_new_for_path(p.c_str());
        GError* error = nullptr;
        const gboolean ok = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (ok) return {};
        std::string message = error ? error->message : "The item could not be moved to the trash.";
        if (error) g_error_free(error);
        return std::unexpected(std::move(message));
    }
};

}  // namespace

bool linux_impl::trash_allowed(const TrashPlace& place) {
    return place.fixed_volume && (place.on_home_trash_device || !place.system_internal_mount);
}

Trash& desktop_trash() {
    static GioTrash trash;
    return trash;
}

}  // namespace qd::platform
