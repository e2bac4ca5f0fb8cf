// The single-instance pipe on Windows between real processes: a later copy (this test program
// started again) hands its command line to the first and ends with 0; malformed, silent and
// half-sent peers are refused while the first keeps serving. Under Wine the pipe's first-instance
// flag and the user check cannot be crossed by another user, so those refusals are not shown
// here; the protocol and the refusals of bad peers are.

#include <windows.h>
// windows.h first: the rest build on its types.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/instance_lock.h"
#include "support/collected_requests.h"
#include "platform/win32/instance_pipe.h"

namespace {

using namespace std::chrono_literals;
using namespace qd::platform;
using win32_impl::claim_instance_names;
using win32_impl::InstanceNames;

constexpr wchar_t kChildNames[] = L"QD_TEST_INSTANCE_NAMES";

InstanceNames unique_names(std::wstring_view what) {
    const std::wstring id = L"com.morvalent.quendrile.test." + std::wstring(what) + L"." + std::to_wstring(GetCurrentProcessId());
    return {L"\\\\.\\pipe\\" + id, L"Local\\" + id};
}

using qd::test::Collected;

// This test program started again as a later copy: it runs only the hand-over below, on the
// names given in its environment, and ends with the claim's outcome as its exit code.
class LaterCopy {
public:
    explicit LaterCopy(const InstanceNames& names) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceLockLaterCopy.*";
        const std::wstring value = names.pipe + L"|" + names.mutex;
        SetEnvironmentVariableW(kChildNames, value.c_str());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        ok_ = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
        SetEnvironmentVariableW(kChildNames, nullptr);
    }
    ~LaterCopy() {
        if (!ok_) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
    bool started() const { return ok_; }
    // The exit code, or -1 while it still runs after `limit`.
    int wait(std::chrono::milliseconds limit) {
        if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<int>(code);
    }
    DWORD pid() const { return pi_.dwProcessId; }

private:
    PROCESS_INFORMATION pi_{};
    bool ok_ = false;
};

// What the later copy hands over: its own command line in the program's form.
const LaunchRequest kLaterRequest{{"C:\\Tools\\Quendrile.exe", "D:\\Data", "Ünïcode \xF0\x9F\x93\x81"}, "C:\\Users\\me"};

TEST(InstanceLockLaterCopy, HandsOver) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(kChildNames, value, 1024);
    if (n == 0) GTEST_SKIP() << "runs only as the later copy of another test";
    const std::wstring all(value, n);
    const auto bar = all.find(L'|');
    auto claim = claim_instance_names({all.substr(0, bar), all.substr(bar + 1)}, kLaterRequest, 10s);
    std::exit(!claim ? 2 : std::holds_alternative<HandedOver>(*claim) ? 0 : 3);
}

TEST(InstanceLock, LaterCopyHandsItsCommandLineToTheFirstAndEndsWithZero) {
    const auto names = unique_names(L"handover");
    auto first = claim_instance_names(names, {}, 1s);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
    Collected heard(std::move(std::get<FirstInstance>(*first).listener));

    for (int round = 0; round < 2; ++round) {
        LaterCopy later(names);
        ASSERT_TRUE(later.started());
        auto received = heard.next();
        ASSERT_TRUE(received) << received.error();
        EXPECT_EQ(*received, kLaterRequest);
        EXPECT_EQ(later.wait(15s), 0) << "round " << round;
    }
}

TEST(InstanceLock, NamesAreFreeAgainWhenTheFirstEnds) {
    const auto names = unique_names(L"release");
    {
        auto first = claim_instance_names(names, {}, 1s);
        ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
        auto second = claim_instance_names(names, {}, 200ms);
        ASSERT_FALSE(second && std::holds_alternative<FirstInstance>(*second)) << "two first copies at once";
    }
    auto again = claim_instance_names(names, {}, 1s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*again));
}

TEST(InstanceLock, SilentFirstInstanceMakesTheLaterOneFailAfterItsWait) {
    const auto names = unique_names(L"silent");
    auto first = claim_instance_names(names, {}, 1s);
    ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    const auto t0 = std::chrono::steady_clock::now();
    auto second = claim_instance_names(names, {{"C:\\q.exe"}, "C:\\"}, 400ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("did not answer within 400 ms"), std::string::npos) << second.error();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
}

HANDLE open_raw(const InstanceNames& names) {
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(names.pipe.c_str(), 1000);
        else Sleep(20);
    }
    return INVALID_HANDLE_VALUE;
}

TEST(InstanceLock, BadPeersAreRefusedAndTheFirstKeepsServing) {
    const auto names = unique_names(L"refusals");
    auto first = claim_instance_names(names, {}, 1s);
    ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    Collected heard(std::move(std::get<FirstInstance>(*first).listener));

    struct Case {
        const char* what;
        std::string bytes;
        const char* warning;
    } cases[] = {
        {"not ours", "GET / HTTP/1.1\r\n\r\n", "malformed"},
        {"too long", std::string("QDL1\xff\xff\xff\x7f", 8), "malformed"},
        {"cut short", encode_launch_request({{"C:\\q.exe", "D:\\x"}, "C:\\"}).substr(0, 12), "malformed"},
        {"silent", "", "no complete message"},
    };
    for (const auto& c : cases) {
        HANDLE pipe = open_raw(names);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << c.what;
        DWORD put = 0;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(WriteFile(pipe, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &put, nullptr));
        }
        // A peer that hangs up half-way is judged at once; one that stays silent after its wait.
        if (std::string_view(c.what) == "cut short") {
            CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
        auto got = heard.next(10s);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find(c.warning), std::string::npos) << c.what << ": " << got.error();
        if (pipe != INVALID_HANDLE_VALUE) {
            // No acknowledgement for a refused message: the first copy hung up instead.
            char ack = 0;
            DWORD read = 0;
            EXPECT_FALSE(ReadFile(pipe, &ack, 1, &read, nullptr) && read == 1) << c.what;
            CloseHandle(pipe);
        }
    }
    LaterCopy later(names);
    ASSERT_TRUE(later.started());
    auto received = heard.next();
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(*received, kLaterRequest);
    EXPECT_EQ(later.wait(15s), 0);
}

TEST(InstanceLock, NamesCarryTheAppIdTheSessionAndTheUser) {
    auto names = win32_impl::instance_names("com.morvalent.quendrile");
    ASSERT_TRUE(names) << names.error();
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::wstring head = L"\\\\.\\pipe\\com.morvalent.quendrile." + std::to_wstring(session) + L".S-1-";
    EXPECT_EQ(names->pipe.rfind(head, 0), 0u);
    EXPECT_EQ(names->mutex.rfind(L"Local\\com.morvalent.quendrile.S-1-", 0), 0u);
    // The same user's SID closes both names.
    EXPECT_EQ(names->pipe.substr(names->pipe.find(L".S-1-")), names->mutex.substr(names->mutex.find(L".S-1-")));
}

}  // namespace
