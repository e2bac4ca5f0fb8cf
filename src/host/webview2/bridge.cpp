/*
 * Turns the page's web messages into dispatcher calls and builds the JSON texts sent back to it,
 * with no shared state. route_message checks the sender's origin with is_page_uri, parses the call
 * with parse_request, dispatches it, and posts reply_message output through the caller's post
 * callback. Answers and event payloads are checked with json::accept and then spliced in as raw
 * text, not re-serialized.
 */
#include "host/webview2/bridge.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace qd::host::webview2 {

namespace {

using nlohmann::json;

// Dumps as a JSON string literal; invalid UTF-8 is replaced rather than thrown on, so every reply
// can still be built.
std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::expected<BridgeRequest, BridgeFault> parse_request(std::string_view message_json) {
    // With exceptions off, bad text yields a discarded value instead of throwing.
    json message = json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::unexpected(BridgeFault{std::nullopt, "The call is not a JSON object."});
    auto id = message.find("id");
    // Ids are the page's own counter; a fraction, a sign or a number beyond 2^53 is not one.
    if (id == message.end() || !id->is_number_unsigned() ||
        id->get<std::uint64_t>() > (std::uint64_t{1} << std::numeric_limits<double>::digits))
        return std::unexpected(BridgeFault{std::nullopt, "The call carries no id."});
    BridgeRequest request;
    request.id = id->get<std::uint64_t>();
    auto command = message.find("command");
    if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
        return std::unexpected(BridgeFault{request.id, "The call names no command."});
    request.command = command->get<std::string>();
    auto args = message.find("args");
    // A missing or null args becomes "{}", so the dispatcher always receives an object.
    if (args == message.end() || args->is_null()) {
        request.args_json = "{}";
    } else if (args->is_object()) {
        request.args_json = args->dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        return std::unexpected(BridgeFault{request.id, "The arguments of " + request.command + " are not an object."});
    }
    return request;
}

std::string reply_message(std::uint64_t id, std::string_view command, const Reply& reply) {
    const std::string head = "{\"id\":" + std::to_string(id);
    if (!reply) return head + ",\"error\":" + json_quoted(reply.error()) + "}";
    // The answer is spliced in raw below, so text such as abc must become an error here or the
    // whole message would be invalid JSON.
    if (!json::accept(*reply))
        return head + ",\"error\":" + json_quoted("The answer to " + std::string(command) + " could not be read.") + "}";
    return head + ",\"result\":" + *reply + "}";
}

std::expected<std::string, std::string> event_message(std::string_view name, std::string_view payload_json) {
    if (!json::accept(payload_json))
        return std::unexpected("the payload of " + std::string(name) + " is not JSON");
    return "{\"event\":" + json_quoted(name) + ",\"payload\":" + std::string(payload_json) + "}";
}

bool is_page_uri(std::string_view uri) {
    // The origin must end where the path begins: "https://quendrile.invalid.example/" and
    // "https://quendrile.invalid:8443/" are other origins.
    return uri.size() > kPageOrigin.size() && uri.starts_with(kPageOrigin) && uri[kPageOrigin.size()] == '/';
}

std::optional<std::string> page_asset_path(std::string_view uri) {
    if (!is_page_uri(uri)) return std::nullopt;
    // Keeps the leading slash: ".../index.html" gives "/index.html".
    return std::string(uri.substr(kPageOrigin.size()));
}

std::string response_headers(std::string_view content_type, std::string_view csp) {
    std::string headers = "Content-Type: ";
    headers += content_type;
    headers += "\r\nContent-Security-Policy: ";
    headers += csp;
    headers += "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    return headers;
}

std::optional<std::string> route_message(Dispatcher& dispatcher, std::string_view source_uri,
                                         std::string_view message_json,
                                         const std::function<void(std::string)>& post) {
    if (!is_page_uri(source_uri)) return "ignored a web message from " + std::string(source_uri);
    auto request = parse_request(message_json);
    if (!request) {
        if (!request.error().id) return "ignored a web message: " + request.error().text;
        // The command may not have been parsed yet, so none is passed; an error reply never uses
        // it.
        post(reply_message(*request.error().id, {}, std::unexpected(request.error().text)));
        return std::nullopt;
    }
    const std::uint64_t id = request->id;
    // The answer may come later and from another thread, so the callback captures copies of id,
    // command and post.
    std::string command = request->command;
    const bool known = dispatcher.dispatch(request->command, request->args_json,
                                           [id, command, post](Reply reply) { post(reply_message(id, command, reply)); });
    // dispatch returning false means no handler took the call; it is answered here at once.
    if (!known) post(reply_message(id, command, std::unexpected("Unknown command: " + command)));
    return std::nullopt;
}

}  // namespace qd::host::webview2
