/*
 * Runs a named job in a fresh exec of this same program and collects what it prints. The parent
 * passes the job name, and the arguments joined by a separator byte, through two environment
 * variables. In the child, the ChildJob registered under that name finds them during static
 * initialisation, runs its function and exits with its result. run_child_job reads the child's
 * merged stdout and stderr through a pipe until end of file or a deadline, reaps the child and
 * parses key=value lines into fields. drop_root lets a job give up root.
 */
#include "support/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qd::test {

namespace {
constexpr char kJobVar[] = "QD_TEST_CHILD_JOB";
constexpr char kArgsVar[] = "QD_TEST_CHILD_ARGS";
// An argument that itself contains this byte reaches the child split in two.
constexpr char kArgSep = '\x1f';
}  // namespace

ChildJob::ChildJob(const char* name, ChildJobFn fn) {
    const char* job = std::getenv(kJobVar);
    // Every process not started for this job returns here, so the normal test run and other jobs'
    // children carry on untouched.
    if (!job || std::strcmp(job, name) != 0) return;
    std::vector<std::string> args;
    // An unset or empty variable means no arguments, so a single empty argument cannot be passed;
    // "a\x1fb" gives ["a", "b"] and "a\x1f" gives ["a", ""].
    if (const char* packed = std::getenv(kArgsVar); packed && *packed) {
        std::string_view rest(packed);
        for (;;) {
            const auto cut = rest.find(kArgSep);
            args.emplace_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    const int rc = fn(args);
    // _exit skips static destructors and atexit handlers, so buffered output is flushed by hand or
    // it never reaches the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

ChildResult run_child_job(const std::string& name, const std::vector<std::string>& args,
                          int timeout_s) {
    ChildResult result;
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::string packed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) packed.push_back(kArgSep);
        packed += args[i];
    }
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        // Inherited job variables are dropped so the child sees exactly one of each, the ones
        // appended below; the prefix test has no '=', so longer names sharing the prefix are
        // dropped too.
        if (std::strncmp(*e, kJobVar, sizeof kJobVar - 1) == 0 ||
            std::strncmp(*e, kArgsVar, sizeof kArgsVar - 1) == 0)
            continue;
        env_store.emplace_back(*e);
    }
    env_store.push_back(std::string(kJobVar) + "=" + name);
    env_store.push_back(std::string(kArgsVar) + "=" + packed);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    int fds[2];
    // With close-on-exec, the child's original copy of the write end closes at execve, leaving
    // only the dup'd stdout and stderr; once the child exits and the parent closes its own copy,
    // read sees end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.output = "pipe failed";
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.output = "fork failed";
        return result;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(self, argv, envp.data());
        // Reached only if execve failed; 127 becomes the reported exit code.
        _exit(127);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        // Remaining time is recomputed on every pass, so the total wait stays within timeout_s
        // however many reads occur.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means every write end is closed, normally because the child exited.
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The kill must come before waitpid, or waiting on a hung child would block forever.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exit_code stays -1 for a timeout or a signal; only a normal exit sets it.
    if (timed_out) {
        result.output += "\n(child timed out after " + std::to_string(timeout_s) + " s)";
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.output += "\n(child killed by signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    std::string_view rest(result.output);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // The key is everything before the first '=' and must be non-empty; a repeated key keeps
        // its last value, e.g. "size=1=2" gives size -> "1=2".
        if (const auto eq = line.find('='); eq != std::string_view::npos && eq > 0)
            result.fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return result;
}

std::string drop_root() {
    if (geteuid() != 0) return {};
    constexpr gid_t kNobody = 65534;
    // Supplementary groups and the group id are changed first, because after setuid the process no
    // longer has the right to change them.
    if (setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
    if (setgid(kNobody) != 0) return std::string("setgid: ") + std::strerror(errno);
    if (setuid(kNobody) != 0) return std::string("setuid: ") + std::strerror(errno);
    if (geteuid() == 0) return "still root after setuid";
    return {};
}

}  // namespace qd::test
