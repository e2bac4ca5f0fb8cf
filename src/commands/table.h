#pragma once
// The command table: command name → handler, how it runs, and the arguments it takes. The host
// reaches it through host::Dispatcher. Arguments are decoded and checked against the command's
// list before the handler runs, so handlers read them without further checks.
//
// Register every command before the first dispatch; registration is not thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/runtime.h"
#include "commands/state.h"
#include "host/host.h"

namespace qd::commands {

// Direct: answered on the calling (window) thread before dispatch returns; keep it instant.
// Task: runs on the command runtime; answers when it finishes.
enum class Mode { Direct, Task };

enum class ArgType { Bool, U32, U64, String, StringList };

// Whether a command can be called without the argument.
enum class Presence { Required, Optional };

struct ArgSpec {
    std::string name;
    ArgType type;
    Presence presence = Presence::Required;
};

// A command's decoded arguments; every required name of its ArgSpec list is present with its
// type, an optional one when the call gave it.
class Args {
public:
    using Value = std::variant<bool, std::uint64_t, std::string, std::vector<std::string>>;

    bool has(std::string_view name) const { return values_.contains(name); }

    bool boolean(std::string_view name) const { return std::get<bool>(at(name)); }
    std::uint64_t u64(std::string_view name) const { return std::get<std::uint64_t>(at(name)); }
    std::uint32_t u32(std::string_view name) const {
        return static_cast<std::uint32_t>(std::get<std::uint64_t>(at(name)));
    }
    const std::string& text(std::string_view name) const { return std::get<std::string>(at(name)); }
    const std::vector<std::string>& texts(std::string_view name) const {
        return std::get<std::vector<std::string>>(at(name));
    }

    void put(std::string name, Value value) { values_.emplace(std::move(name), std::move(value)); }

private:
    const Value& at(std::string_view name) const;
    std::map<std::string, Value, std::less<>> values_;
};

// What a handler may use: the shared state, the host (to emit events) and the runtime.
struct CommandContext {
    AppState& state;
    host::Host& host;
    CommandRuntime& runtime;
};

using Handler = std::function<host::Reply(const Args&, CommandContext&)>;

class CommandTable final : public host::Dispatcher {
public:
    // `state` must outlive the table. `task_threads` 0: the runtime's default.
    explicit CommandTable(AppState& state, std::size_t task_threads = 0);
    // Waits for running command tasks (see shutdown).
    ~CommandTable() override;

    // The host is built after the table; until it is bound, events go nowhere (emitting
    // reports an error). The host must stay alive until shutdown() has returned.
    void bind_host(host::Host& host);

    void add(std::string name, Mode mode, std::vector<ArgSpec> args, Handler handler);
    bool contains(std::string_view name) const;

    // Directly answered commands call `reply` on this thread before returning; the others are
    // queued as tasks. A missing or wrongly typed argument is answered with an error sentence
    // naming the command and the argument, and the handler does not run.
    bool dispatch(std::string_view command, std::string_view args_json, host::ReplyFn reply) override;

    // Waits for every queued and running command task; nothing is dispatched afterwards.
    void shutdown();

    AppState& state() { return state_; }

private:
    struct Entry {
        Mode mode;
        std::vector<ArgSpec> args;
        Handler handler;
    };
    class UnboundHost;

    host::Host& current_host();
    void run(const std::string& name, const Entry& entry, const Args& args, const host::ReplyFn& reply);

    AppState& state_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::unique_ptr<UnboundHost> unbound_;
    std::atomic<host::Host*> host_{nullptr};
    std::atomic<bool> shut_down_{false};
    CommandRuntime runtime_;
};

// Decodes an argument object against `expected_args`, or the sentence that rejects it.
std::expected<Args, std::string> decode_args(std::string_view command, std::string_view args_json,
                                             const std::vector<ArgSpec>& expected_args);

}  // namespace qd::commands
