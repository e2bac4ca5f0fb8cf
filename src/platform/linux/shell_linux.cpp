// The file manager through org.freedesktop.FileManager1 on the session bus; showing an item
// falls back to xdg-open on its folder when no file manager answers.

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/path.h"
#include "platform/clipboard.h"
#include "platform/errors.h"
#include "platform/linux/file_manager.h"
#include "platform/shell.h"

extern char** environ;

namespace qd::platform {

using namespace linux_impl;

namespace {

constexpr int kDbusTimeoutMs = 3000;

std::string folder_of(std::string_view path) {
    const std::string_view parent = path::parent(path);
    return parent.empty() ? std::string(".") : std::string(parent);
}

// Calls one FileManager1 method with a single item.
std::expected<void, std::string> call_file_manager(const char* method, std::string_view path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string m = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return std::unexpected(std::move(m));
    }
    const std::string uri = file_uri(path);
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", method, g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return {};
    }
    std::string m = error ? error->message : "the file manager did not answer";
    if (error) g_error_free(error);
    return std::unexpected(std::move(m));
}

// How long a started opener is watched: one that fails does so at once (no handler, no
// display); one still running by then is taken to have opened something.
constexpr auto kOpenerWatch = std::chrono::milliseconds(1500);

bool has_display() {
    const char* x = g_getenv("DISPLAY");
    const char* w = g_getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// Starts a program from an argument vector (never a shell) and watches it for a moment: an
// exit with a failure status in that time is the answer. A thread of its own collects its exit
// either way, so no zombie is left.
std::expected<void, std::string> start_and_watch(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return std::unexpected(argv[0] + ": " + error_text(SysError{rc}));
    struct Watch {
        std::mutex m;
        std::condition_variable cv;
        std::optional<int> status;
    };
    auto watch = std::make_shared<Watch>();
    std::thread([pid, watch] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(watch->m);
        watch->status = status;
        watch->cv.notify_all();
    }).detach();
    std::unique_lock lock(watch->m);
    if (!watch->cv.wait_for(lock, kOpenerWatch, [&] { return watch->status.has_value(); })) return {};
    const int status = *watch->status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(argv[0] + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
    return std::unexpected(argv[0] + " ended abnormally");
}

// Whether the session bus has a FileManager1 service, running or startable.
std::expected<void, std::string> file_manager_on_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string m = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return std::unexpected(std::move(m));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &error);
    bool found = false;
    if (reply) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, "org.freedesktop.FileManager1") == 0;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    } else if (error) {
        g_error_free(error);
        error = nullptr;
    }
    if (!found) {
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.FileManager1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            kDbusTimeoutMs, nullptr, &error);
        if (owner) {
            gboolean has = FALSE;
            g_variant_get(owner, "(b)", &has);
            found = has;
            g_variant_unref(owner);
        } else if (error) {
            g_error_free(error);
        }
    }
    g_object_unref(bus);
    if (!found) return std::unexpected(std::string("no file manager on the session bus"));
    return {};
}

class DbusFileManager final : public FileManager {
public:
    // A display lets xdg-open show a folder even when no FileManager1 service is there.
    std::expected<void, std::string> reachable() override {
        if (has_display()) return {};
        return file_manager_on_bus();
    }

    std::expected<void, std::string> reveal(std::string_view path, ItemKind kind) override {
        auto asked = call_file_manager(kind == ItemKind::Folder ? "ShowFolders" : "ShowItems", path);
        if (asked) return {};
        if (!has_display()) return std::unexpected("there is no desktop session to show it in (" + asked.error() + ")");
        if (auto opened = start_and_watch(fallback_open_argv(path, kind)); !opened)
            return std::unexpected("no file manager answered (" + asked.error() + ") and " + opened.error());
        return {};
    }

    std::expected<void, std::string> show_properties(std::string_view path) override {
        auto asked = call_file_manager("ShowItemProperties", path);
        if (!asked && !has_display())
            return std::unexpected("there is no desktop session to show it in (" + asked.error() + ")");
        return asked;
    }
};

}  // namespace

std::vector<std::string> linux_impl::fallback_open_argv(std::string_view path, ItemKind kind) {
    return {"xdg-open", kind == ItemKind::Folder ? std::string(path) : folder_of(path)};
}

FileManager& desktop_file_manager() {
    static DbusFileManager fm;
    return fm;
}

}  // namespace qd::platform
