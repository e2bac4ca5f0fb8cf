#include "commands/table.h"

#include <algorithm>
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/words.h"

namespace qd::commands {

namespace {

std::string_view type_phrase(ArgType t) {
    switch (t) {
        case ArgType::Bool: return "true or false";
        case ArgType::U32: return "a whole number from 0 to 4294967295";
        case ArgType::U64: return "a whole number from 0 to 18446744073709551615";
        case ArgType::String: return "a string";
        case ArgType::StringList: return "an array of strings";
    }
    return "a value";
}

std::optional<Args::Value> decode_value(const nlohmann::json& v, ArgType t) {
    switch (t) {
        case ArgType::Bool:
            if (v.is_boolean()) return Args::Value(v.get<bool>());
            break;
        case ArgType::U32:
        case ArgType::U64:
            if (v.is_number_unsigned()) {
                const auto n = v.get<std::uint64_t>();
                if (t == ArgType::U32 && n > std::numeric_limits<std::uint32_t>::max()) break;
                return Args::Value(n);
            }
            break;
        case ArgType::String:
            if (v.is_string()) return Args::Value(v.get<std::string>());
            break;
        case ArgType::StringList:
            if (v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); }))
                return Args::Value(v.get<std::vector<std::string>>());
            break;
    }
    return std::nullopt;
}

// The running platform's words as one object, key by key in table order.
std::string platform_words_json() {
    nlohmann::ordered_json words = nlohmann::ordered_json::object();
    const platform::Words& table = platform::words();
    for (const platform::WordKey& key : platform::word_keys()) words[std::string(key.name)] = table.*key.text;
    return words.dump();
}

}  // namespace

const Args::Value& Args::at(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end())
        throw std::logic_error(fmt::format("argument \"{}\" was not declared", name));
    return it->second;
}

std::expected<Args, std::string> decode_args(std::string_view command, std::string_view args_json,
                                             const std::vector<ArgSpec>& expected_args) {
    nlohmann::json obj = nlohmann::json::object();
    if (!args_json.empty()) {
        obj = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        if (!obj.is_object())
            return std::unexpected(
                fmt::format("The arguments of the command {} must be a JSON object.", command));
    }
    Args args;
    for (const ArgSpec& a : expected_args) {
        const auto it = obj.find(a.name);
        if (it == obj.end() && a.presence == Presence::Optional) continue;
        if (it == obj.end())
            return std::unexpected(
                fmt::format("The command {} needs the argument \"{}\".", command, a.name));
        auto value = decode_value(*it, a.type);
        if (!value)
            return std::unexpected(fmt::format("The argument \"{}\" of the command {} must be {}.",
                                               a.name, command, type_phrase(a.type)));
        args.put(a.name, std::move(*value));
    }
    return args;
}

// Stands in until the real host is bound: events cannot be delivered yet.
class CommandTable::UnboundHost final : public host::Host {
public:
    host::Status emit(std::string_view, std::string) override {
        return std::unexpected(std::string("no page is attached yet"));
    }
    void post_to_window(std::function<void()>) override {}
    host::TimerId start_timer(std::chrono::milliseconds, host::TimerTick) override { return 0; }
    void stop_timer(host::TimerId) override {}
};

CommandTable::CommandTable(AppState& state, std::size_t task_threads)
    : state_(state), unbound_(std::make_unique<UnboundHost>()), runtime_(task_threads) {
    // Every table answers it: the page needs its words before it shows anything that names a
    // facility of the desktop, whatever else the table serves.
    add("platform_words", Mode::Task, {},
        [](const Args&, CommandContext&) -> host::Reply { return platform_words_json(); });
}

CommandTable::~CommandTable() { shutdown(); }

void CommandTable::bind_host(host::Host& host) { host_.store(&host); }

host::Host& CommandTable::current_host() {
    host::Host* h = host_.load();
    return h ? *h : *unbound_;
}

void CommandTable::add(std::string name, Mode mode, std::vector<ArgSpec> args, Handler handler) {
    entries_.insert_or_assign(std::move(name), Entry{mode, std::move(args), std::move(handler)});
}

bool CommandTable::contains(std::string_view name) const { return entries_.contains(name); }

void CommandTable::run(const std::string& name, const Entry& entry, const Args& args,
                       const host::ReplyFn& reply) {
    host::Reply answer;
    try {
        CommandContext ctx{state_, current_host(), runtime_};
        answer = entry.handler(args, ctx);
    } catch (const std::exception& e) {
        answer = std::unexpected(fmt::format("The command {} failed: {}", name, e.what()));
    } catch (...) {
        answer = std::unexpected(fmt::format("The command {} failed unexpectedly.", name));
    }
    try {
        reply(std::move(answer));
    } catch (...) {
        // The host could not take the answer; there is nobody left to tell.
    }
}

bool CommandTable::dispatch(std::string_view command, std::string_view args_json,
                            host::ReplyFn reply) {
    const auto it = entries_.find(command);
    if (it == entries_.end()) return false;
    const std::string& name = it->first;
    const Entry& entry = it->second;

    std::expected<Args, std::string> args;
    try {
        args = decode_args(name, args_json, entry.args);
    } catch (const std::exception& e) {
        args = std::unexpected(fmt::format("The command {} failed: {}", name, e.what()));
    }
    if (!args) {
        try {
            reply(std::unexpected(std::move(args.error())));
        } catch (...) {
        }
        return true;
    }

    if (entry.mode == Mode::Direct) {
        run(name, entry, *args, reply);
        return true;
    }
    if (shut_down_.load()) {
        try {
            reply(std::unexpected(std::string("The program is closing.")));
        } catch (...) {
        }
        return true;
    }
    runtime_.post([this, &name, &entry, args = std::move(*args), reply = std::move(reply)] {
        run(name, entry, args, reply);
    });
    return true;
}

void CommandTable::shutdown() {
    shut_down_.store(true);
    runtime_.join();
}

}  // namespace qd::commands
