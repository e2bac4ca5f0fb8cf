// One running copy per user session on Windows. A named mutex in the session's namespace decides
// who is first; the first copy serves a named pipe that admits only its own user, created as the
// first instance of that name so that nobody can have put one there before. Both ends check the
// other's user before a byte is read or written.

#include <windows.h>
// windows.h first: the rest build on its types.
#include <sddl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/win32/instance_pipe.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

namespace {

using Clock = std::chrono::steady_clock;

// The single byte the running copy writes back once it has read a whole launch message; the later
// copy counts the hand-over as done only when it reads exactly this byte.
constexpr char kAck = 'A';
// How long a connected later copy has to deliver its whole launch message, counted once from the
// user check, so a silent peer cannot hold the single pipe instance for longer than this.
constexpr auto kPeerTimeout = std::chrono::seconds(5);
// After the acknowledgement, how long the running copy lets the other end read it before the
// pipe is disconnected (which would throw away what was not read yet).
constexpr auto kAckLinger = std::chrono::seconds(1);
constexpr DWORD kPipeBuffer = 64 * 1024;

// Builds readable text for a Win32 error code: FormatMessageW allocates the buffer, which
// LocalFree releases, and trailing newlines, carriage returns, spaces and full stops are trimmed.
// The code is always appended, as in "<text> (os error 5)", and "system error" stands in when the
// system has no text.
std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) text = to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return (text.empty() ? std::string("system error") : text) + " (os error " + std::to_string(code) + ")";
}

// Reads the thread's last error, so it must run straight after the failing call, before anything
// else can overwrite that value.
std::string last_error_text() { return system_text(GetLastError()); }

// Move-only owner of one kernel handle. INVALID_HANDLE_VALUE is stored as null, so APIs that fail
// with either value both test false through operator bool. Only a non-null handle is closed.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            if (h_) CloseHandle(h_);
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() {
        if (h_) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// The user a process runs as, as a SID's bytes.
std::expected<std::string, std::string> process_user(HANDLE process) {
    // GetTokenInformation is called twice: first with no buffer, only to learn the size, and then
    // into a buffer of that size. The SID lies inside that buffer, so its bytes are copied out
    // before the buffer goes. Users are later compared as these byte strings.
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::unexpected(last_error_text());
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(last_error_text());
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::unexpected(last_error_text());
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::expected<std::string, std::string> user_of_process_id(ULONG pid) {
    // Limited query rights are all that opening the process token needs.
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::unexpected(last_error_text());
    return process_user(process.get());
}

// Converts raw SID bytes into the textual form used in object names, in the security descriptor
// and in warnings; the string from the API is freed with LocalFree.
std::expected<std::wstring, std::string> sid_string(const std::string& sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<char*>(sid.data()), &text)) return std::unexpected(last_error_text());
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// Full access for the given user and nobody else (no inherited entries).
class OwnerOnly {
public:
    static std::expected<OwnerOnly, std::string> make(const std::wstring& sid) {
        OwnerOnly s;
        // SDDL for a protected DACL: "P" blocks inherited entries, and a single allow entry grants
        // generic all access to this SID.
        const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return std::unexpected(last_error_text());
        s.sd_.reset(sd);
        s.attributes_.nLength = sizeof s.attributes_;
        s.attributes_.lpSecurityDescriptor = sd;
        s.attributes_.bInheritHandle = FALSE;
        return s;
    }
    // Reloads the descriptor pointer from sd_ each time, so the returned attributes point at the
    // descriptor this object owns.
    SECURITY_ATTRIBUTES* get() {
        attributes_.lpSecurityDescriptor = sd_.get();
        return &attributes_;
    }

private:
    struct Free {
        void operator()(void* p) const { LocalFree(p); }
    };
    std::unique_ptr<void, Free> sd_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Milliseconds left until the deadline, clamped to between 0 and 60000. With 90 s left it gives
// 60000; once the deadline has passed it gives 0, so a wait returns at once.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// One overlapped read or write with a deadline; `stop` (when given) ends the wait early.
enum class Io { Done, TimedOut, Stopped, Failed };

// `started` is the BOOL returned by ReadFile or WriteFile; any failure other than pending I/O
// fails at once. A stop signal or timeout, including a failed wait, cancels the I/O and blocks
// until it has finished, so the kernel no longer uses the OVERLAPPED or the buffer after this
// returns. On Failed, the last error comes from GetOverlappedResult.
Io wait_io(HANDLE file, OVERLAPPED& ov, BOOL started, DWORD& transferred, Clock::time_point deadline,
           HANDLE stop = nullptr) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return Io::Failed;
    HANDLE events[2] = {ov.hEvent, stop};
    const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, static_cast<DWORD>(ms_until(deadline)));
    if (r != WAIT_OBJECT_0) {
        CancelIoEx(file, &ov);
        GetOverlappedResult(file, &ov, &transferred, TRUE);
        return r == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut;
    }
    return GetOverlappedResult(file, &ov, &transferred, FALSE) ? Io::Done : Io::Failed;
}

Io read_some(HANDLE file, char* buffer, DWORD size, DWORD& got, Clock::time_point deadline, HANDLE stop = nullptr) {
    OVERLAPPED ov{};
    // A fresh manual-reset event for each call, closed when the call returns; got starts at 0, so
    // a failure reports no bytes.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.get();
    got = 0;
    const BOOL ok = ReadFile(file, buffer, size, nullptr, &ov);
    return wait_io(file, ov, ok, got, deadline, stop);
}

// Writes in pieces until all the data has gone, with every piece sharing the one deadline. A
// completion that moved zero bytes counts as failure, so the loop cannot spin.
bool write_all(HANDLE file, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        OVERLAPPED ov{};
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ov.hEvent = event.get();
        DWORD put = 0;
        const BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
        if (wait_io(file, ov, ok, put, deadline) != Io::Done || put == 0) return false;
        data.remove_prefix(put);
    }
    return true;
}

// The running copy's pipe, served one later copy at a time on a thread of its own.
class PipeListener final : public InstanceListener {
public:
    // stop_ is a manual-reset event, so once it is set, every later wait on it returns at once.
    PipeListener(Handle mutex, Handle pipe, std::string user)
        : mutex_(std::move(mutex)), pipe_(std::move(pipe)), user_(std::move(user)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // Setting stop_ ends whichever wait the thread is in, so the join returns. mutex_ stays open
    // until this point, which keeps the instance name claimed while the listener lives.
    [[gnu::noinline]] ~PipeListener() override {
        SetEvent(stop_.get());
        if (thread_.joinable()) thread_.join();
    }

    void serve(InstanceCallbacks callbacks) override {
        // Only the first call starts the thread; later calls are ignored, together with their
        // callbacks.
        if (thread_.joinable()) return;
        callbacks_ = std::move(callbacks);
        thread_ = std::thread([this] { loop(); });
    }

private:
    void warn(const std::string& text) {
        if (callbacks_.on_warning) callbacks_.on_warning(text);
    }

    // Waits for the next later copy; false when stopping or the pipe broke for good.
    bool accept() {
        OVERLAPPED ov{};
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ov.hEvent = event.get();
        // Immediate success, or ERROR_PIPE_CONNECTED when a client connected before this call,
        // both mean a peer is already there.
        if (ConnectNamedPipe(pipe_.get(), &ov)) return true;
        switch (GetLastError()) {
            case ERROR_PIPE_CONNECTED: return true;
            case ERROR_IO_PENDING: break;
            default:
                warn("single instance: " + last_error_text());
                return false;
        }
        HANDLE events[2] = {event.get(), stop_.get()};
        // Stopping, or a failed wait, cancels the pending connect and waits for it to finish
        // before giving up.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_.get(), &ov);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);
            return false;
        }
        DWORD ignored = 0;
        return GetOverlappedResult(pipe_.get(), &ov, &ignored, FALSE) || GetLastError() == ERROR_PIPE_CONNECTED;
    }

    // One connected peer, from its user check to its acknowledgement.
    void serve_peer() {
        ULONG pid = 0;
        // The peer's user is checked before any byte is read: client process id, then that
        // process's token user, then a byte comparison with this copy's user.
        if (!GetNamedPipeClientProcessId(pipe_.get(), &pid)) {
            warn("single instance: cannot identify a second launch: " + last_error_text());
            return;
        }
        auto user = user_of_process_id(pid);
        if (!user) {
            warn("single instance: cannot identify a second launch: " + user.error());
            return;
        }
        if (*user != user_) {
            const auto sid = sid_string(*user);
            warn("single instance: refused a second launch from user " + (sid ? to_wtf8(std::u16string_view(
                                                                                  reinterpret_cast<const char16_t*>(sid->data()),
                                                                                  sid->size()))
                                                                            : std::string("unknown")));
            return;
        }
        // The reader gathers bytes across reads until a whole message is in, and one deadline
        // covers the entire message.
        LaunchMessageReader reader;
        const auto deadline = Clock::now() + kPeerTimeout;
        char buffer[4096];
        for (;;) {
            DWORD got = 0;
            const Io io = read_some(pipe_.get(), buffer, sizeof buffer, got, deadline, stop_.get());
            if (io == Io::Stopped) return;
            if (io == Io::TimedOut) {
                warn("single instance: a second launch sent no complete message; ignored");
                return;
            }
            // ERROR_MORE_DATA still delivers valid bytes, so they are fed on; any other failure
            // means the peer closed the pipe before the message was complete.
            if (io == Io::Failed && GetLastError() != ERROR_MORE_DATA) {
                warn("single instance: ignored a malformed second launch: connection closed before the whole launch "
                     "message");
                return;
            }
            // feed returns an error, an empty result while more bytes are needed, or the finished
            // request.
            auto fed = reader.feed(std::string_view(buffer, got));
            if (!fed) {
                warn("single instance: ignored a malformed second launch: " + fed.error());
                return;
            }
            if (*fed) {
                // The acknowledgement goes out before on_request runs, so the waiting copy's
                // deadline does not include the callback's time.
                const bool acked = write_all(pipe_.get(), std::string_view(&kAck, 1), Clock::now() + kAckLinger);
                if (callbacks_.on_request) callbacks_.on_request(std::move(**fed));
                // Let the other end read the acknowledgement and hang up first.
                if (acked) {
                    // Waits up to kAckLinger for the peer to hang up, which ends this read, or for
                    // the stop signal.
                    char rest = 0;
                    DWORD ignored = 0;
                    (void)read_some(pipe_.get(), &rest, 1, ignored, Clock::now() + kAckLinger, stop_.get());
                }
                return;
            }
        }
    }

    // After each peer the pipe is disconnected so the same single instance can accept the next
    // one; the loop ends when accept returns false.
    void loop() {
        while (accept()) {
            serve_peer();
            DisconnectNamedPipe(pipe_.get());
        }
    }

    Handle mutex_, pipe_;
    std::string user_;
    Handle stop_;
    InstanceCallbacks callbacks_;
    std::thread thread_;
};

enum class Dial { Connected, Absent, Refused };

}  // namespace

// Both names carry the app id and the user's SID, and the pipe name also carries the session id.
// For an app id "qd" in session 1 they take the form \\.\pipe\qd.1.<sid> and Local\qd.<sid>. If
// the session id cannot be read, it stays 0.
std::expected<InstanceNames, std::string> instance_names(std::string_view app_id) {
    auto user = process_user(GetCurrentProcess());
    if (!user) return std::unexpected("cannot read this user's identity: " + user.error());
    auto sid = sid_string(*user);
    if (!sid) return std::unexpected("cannot read this user's identity: " + sid.error());
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::u16string id16 = from_wtf8(app_id);
    // Each UTF-16 unit is widened one to one, which holds because wchar_t is 16 bits on Windows.
    const std::wstring id(id16.begin(), id16.end());
    return InstanceNames{L"\\\\.\\pipe\\" + id + L"." + std::to_wstring(session) + L"." + *sid,
                         L"Local\\" + id + L"." + *sid};
}

std::expected<InstanceClaim, std::string> claim_instance_names(const InstanceNames& names, const LaunchRequest& request,
                                                               std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    auto me = process_user(GetCurrentProcess());
    if (!me) return std::unexpected("cannot read this user's identity: " + me.error());
    auto my_sid = sid_string(*me);
    if (!my_sid) return std::unexpected("cannot read this user's identity: " + my_sid.error());
    auto security = OwnerOnly::make(*my_sid);
    if (!security) return std::unexpected(security.error());

    for (;;) {
        // Ownership of the mutex is not requested; only whether the name already existed matters,
        // and GetLastError is read at once because it is valid only right after the call.
        Handle mutex(CreateMutexW(security->get(), FALSE, names.mutex.c_str()));
        const DWORD mutex_error = GetLastError();
        if (mutex && mutex_error != ERROR_ALREADY_EXISTS) {
            // First: the pipe must be new too, or someone else made it before this copy ran.
            Handle pipe(CreateNamedPipeW(names.pipe.c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                         kPipeBuffer, kPipeBuffer, 0, security->get()));
            if (!pipe)
                return InstanceClaim(RunAlone{"the single-instance pipe is taken (" + last_error_text() +
                                              "); running on its own"});
            return InstanceClaim(FirstInstance{std::make_unique<PipeListener>(std::move(mutex), std::move(pipe), *me)});
        }
        // ERROR_ACCESS_DENIED means the mutex exists but its descriptor shuts this user out, so
        // the code goes on to dial the pipe; any other failure ends the claim.
        if (!mutex && mutex_error != ERROR_ACCESS_DENIED) return std::unexpected(system_text(mutex_error));
        // This copy's handle on the existing mutex is dropped before dialing, so it does not keep
        // the name alive after the running copy exits, and a later round of the loop can then
        // become first.
        mutex = Handle();

        // Another copy holds the name: hand the command line over.
        Handle pipe(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!pipe) {
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED)
                return InstanceClaim(RunAlone{"the single-instance pipe belongs to another user; running on its own"});
            if (Clock::now() >= deadline)
                return std::unexpected("cannot reach the running copy: " + system_text(error));
            // Busy with another later copy, or not listening yet, or just going away.
            if (error == ERROR_PIPE_BUSY) WaitNamedPipeW(names.pipe.c_str(), static_cast<DWORD>(std::max(1, ms_until(deadline))));
            else Sleep(20);
            continue;
        }
        ULONG server = 0;
        // The server's user is checked before the command line is written, so nothing is sent to a
        // pipe another user holds.
        if (!GetNamedPipeServerProcessId(pipe.get(), &server))
            return std::unexpected("cannot identify the running copy: " + last_error_text());
        auto holder = user_of_process_id(server);
        if (!holder) return std::unexpected("cannot identify the running copy: " + holder.error());
        if (*holder != *me) return InstanceClaim(RunAlone{"the single-instance pipe is held by another user; running on its own"});

        // The running copy may then bring its window forward over this one's starter.
        AllowSetForegroundWindow(server);
        if (!write_all(pipe.get(), encode_launch_request(request), deadline))
            return std::unexpected(std::string("the running copy did not take the command line"));
        char ack = 0;
        DWORD got = 0;
        const Io io = read_some(pipe.get(), &ack, 1, got, deadline);
        if (io == Io::Done && got == 1 && ack == kAck) return InstanceClaim(HandedOver{});
        // The wait is shown in seconds when it is a whole number of them: 5000 ms gives "5
        // seconds", while 2500 ms gives "2500 ms".
        if (io == Io::TimedOut)
            return std::unexpected("the running copy did not answer within " +
                                   (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                                             : std::to_string(wait.count()) + " ms"));
        return std::unexpected(std::string("the running copy closed the connection without answering"));
    }
}

}  // namespace win32_impl

std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id, const LaunchRequest& request,
                                                         std::chrono::milliseconds wait) {
    // Name construction failures come back as text, before any kernel object is created.
    auto names = win32_impl::instance_names(app_id);
    if (!names) return std::unexpected(names.error());
    return win32_impl::claim_instance_names(*names, request, wait);
}

}  // namespace qd::platform
