#pragma once
// Runs part of a test in a fresh copy of the test program, so it can change its user or its
// resource limits without touching the test process, and starts with no inherited threads.
//
// A job is registered at namespace scope with QD_CHILD_JOB. In the copy started for it, the job
// runs while static objects are built (before main) and its return value is the exit code.
// A job reports through stdout as "key=value" lines; stderr is captured too.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qd::test {

using ChildJobFn = int (*)(const std::vector<std::string>& args);

struct ChildJob {
    ChildJob(const char* name, ChildJobFn fn);
};

#define QD_CHILD_JOB(name, fn) static const ::qd::test::ChildJob qd_child_job_##fn{name, fn}

struct ChildResult {
    int exit_code = -1;  // -1 when the child was killed by a signal or timed out
    std::string output;  // stdout and stderr, interleaved
    std::map<std::string, std::string> fields;  // the "key=value" lines of the output
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    std::string get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

// Starts this program again as job `name` with `args` and waits up to `timeout_s` seconds.
ChildResult run_child_job(const std::string& name, const std::vector<std::string>& args,
                          int timeout_s = 120);

// In a job: leaves root for the user nobody (65534). Returns an empty text on success or when
// not root to begin with (then permissions already apply), else why it could not.
std::string drop_root();

}  // namespace qd::test
