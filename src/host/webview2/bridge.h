#pragma once
// The message protocol between the page's api module and the desktop web view on Windows, apart
// from the web view itself so that it is tested on every platform.
//
// Page → host (postMessage of an object): {"id": N, "command": "name", "args": {...}}
// Host → page (web messages as JSON):     {"id": N, "result": <answer>} or {"id": N, "error": "text"}
//                                          {"event": "name", "payload": <JSON>}
// The page is served from a fixed virtual origin that never reaches the network; messages from
// any other source are ignored.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace qd::host::webview2 {

// Where the page lives. The .invalid name can never resolve, so a request the resource hook did
// not answer fails instead of leaving the machine.
inline constexpr std::string_view kPageOrigin = "https://quendrile.invalid";
inline constexpr std::string_view kStartPage = "https://quendrile.invalid/index.html";

struct BridgeRequest {
    std::uint64_t id = 0;
    std::string command;
    std::string args_json;  // always an object
};

// What was wrong with a message from the page; `id` when the message carried a usable one, so
// the call can still be answered.
struct BridgeFault {
    std::optional<std::uint64_t> id;
    std::string text;
};

std::expected<BridgeRequest, BridgeFault> parse_request(std::string_view message_json);

// The answer to call `id`. An answer that is not JSON text becomes an error for that call, so
// the message itself is always valid JSON.
std::string reply_message(std::uint64_t id, std::string_view command, const Reply& reply);
// An event for the page's listeners; an error when the payload is not JSON text.
std::expected<std::string, std::string> event_message(std::string_view name, std::string_view payload_json);

// True for a URI on the page's own origin (the scheme and host exactly, then a path).
bool is_page_uri(std::string_view uri);
// The asset path of a URI on the page's origin ("/index.html", "/assets/…"), query and fragment
// left for the asset lookup to drop; nothing for any other URI.
std::optional<std::string> page_asset_path(std::string_view uri);

// The header block of an asset response: its type and the page's content policy, one
// "Name: value" per CRLF-separated line.
std::string response_headers(std::string_view content_type, std::string_view csp);

// Takes one web message from `source_uri`: parses it, hands the call to `dispatcher` and sends
// the answer through `post` (from whichever thread the answer comes; `post` marshals). A
// malformed call that carries an id is answered with an error; one without an id cannot be and
// is only reported. Gives a line for the log when something was refused.
std::optional<std::string> route_message(Dispatcher& dispatcher, std::string_view source_uri,
                                         std::string_view message_json,
                                         const std::function<void(std::string)>& post);

}  // namespace qd::host::webview2
