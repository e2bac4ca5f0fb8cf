#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/process.h"
#include "platform/errors.h"
#include "platform/utf8.h"

extern char** environ;

namespace qd::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void attach_console() {}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void binary_std_streams() {}  // bytes pass unchanged here already

void fail_quietly_on_missing_media() {}  // the system never asks for a medium here

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The signals, as a descriptor wait() polls, and what wake() makes readable.
int g_signal_fd = -1;
int g_wake_fd = -1;
}  // namespace

// Every thread started afterwards inherits the mask, so the signals reach only wait().
StopRequests::StopRequests() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    g_wake_fd = eventfd(0, EFD_CLOEXEC);
}

StopRequests::~StopRequests() {
    if (g_signal_fd >= 0) ::close(g_signal_fd);
    if (g_wake_fd >= 0) ::close(g_wake_fd);
    g_signal_fd = g_wake_fd = -1;
}

bool StopRequests::wait(int ms) {
    if (g_signal_fd < 0 || g_wake_fd < 0) {
        // Without the descriptors: the signals alone, a tick at a time.
        const sigset_t set = stop_signals();
        const timespec tick{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
        return sigtimedwait(&set, nullptr, &tick) > 0;
    }
    pollfd fds[2] = {{g_signal_fd, POLLIN, 0}, {g_wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0) return false;
    if (fds[1].revents & POLLIN) return false;  // left readable: later waits end at once too
    signalfd_siginfo info;
    return (fds[0].revents & POLLIN) && ::read(g_signal_fd, &info, sizeof info) == sizeof info;
}

void StopRequests::wake() {
    if (g_wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(g_wake_fd, &one, sizeof one);
}

std::string current_folder() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

std::optional<std::size_t> open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

SysError replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return last_error();
}

std::expected<void, std::string> start_elevated_copy(const std::vector<std::string>&) {
    return std::unexpected(std::string("Quendrile restarts as administrator only on Windows."));
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
    // xdg-open, by its argument vector (never a shell), the way the desktop opens addresses.
    std::string u(url);
    char prog[] = "xdg-open";
    char* argv[] = {prog, u.data(), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(error_text(SysError{rc}));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("xdg-open failed"));
    return {};
}

std::string name_for_display(std::string_view name) { return to_utf8_lossy(name); }

}  // namespace qd::platform
