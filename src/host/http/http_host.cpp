#include "host/http/http_host.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/socket_options.h"
#include "platform/utf8.h"

// One thread serves every socket (asio's event loop): an idle, slow or stalled client holds a
// connection slot and a few kilobytes, never a thread, so it cannot keep the page's calls from
// being answered. Every limit below bounds what one connection can make the process hold.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace qd::host {

namespace {

// Whether the token may come as ?token= (EventSource cannot send headers) or only as a header.
enum class TokenInQuery { Allowed, Refused };

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 64 * 1024;
// Browsers send a few kilobytes of header; cookies other local servers set for 127.0.0.1 can add
// more, so the cap leaves room for them.
constexpr std::uint32_t kMaxHeaderBytes = 32 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
// The read buffer holds one header or one chunk-size line at a time (bodies pass through it).
constexpr std::size_t kReadBufferBytes = kMaxHeaderBytes + 4 * 1024;
constexpr std::size_t kMaxConnections = 256;
// The page keeps one stream open; a few more allow for a second tab and for reconnects.
constexpr std::size_t kMaxStreams = 8;
// A stream whose reader stopped reading is dropped rather than queueing events without end.
constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
constexpr auto kWriteTimeout = 30s;
// After an early answer (403, 413, 431) the rest of the request is read and dropped for a
// while, so that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How long `stop` lets waiting calls and streams write their last bytes.
constexpr auto kStopGrace = 2s;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

using platform::json_string;

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// How many times the query names `key`, and its first value.
std::pair<int, std::string> query_param(std::string_view query, std::string_view key) {
    int count = 0;
    std::string first;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) != key) continue;
        if (count++ == 0)
            first = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return {count, first};
}

// Whether the request's transfer codings, over all its Transfer-Encoding fields, are none or
// exactly one "chunked" (names are case-insensitive; empty list elements count for nothing).
bool only_chunked(const http::request<http::string_body>& req) {
    int chunked = 0, other = 0;
    for (const auto& field : req) {
        if (field.name() != http::field::transfer_encoding) continue;
        std::string_view list = field.value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (lower(coding) == "chunked")
                ++chunked;
            else
                ++other;
        }
    }
    return other == 0 && chunked <= 1;
}

// The browser host's window thread: one executor of its own, running tasks in posting order.
class Executor {
public:
    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_);
            if (stopping_) return;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// "event: <name>" and one "data:" line per payload line; EventSource joins them with "\n".
std::string sse_message(std::string_view event, std::string_view payload) {
    std::string out = "event: ";
    out += event;
    out += '\n';
    std::size_t start = 0;
    for (;;) {
        auto nl = payload.find('\n', start);
        out += "data: ";
        out += payload.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    out += '\n';
    return out;
}

// A request parser that stops at `kMaxHeaderFields` fields: the header's byte cap alone would
// still let tiny fields cost far more memory than their bytes.
class RequestParser final : public http::basic_parser<true> {
public:
    using Request = http::request<http::string_body>;
    Request message;

private:
    void on_request_impl(http::verb method, std::string_view method_text, std::string_view target,
                         int version, beast::error_code&) override {
        message.target(target);
        if (method != http::verb::unknown)
            message.method(method);
        else
            message.method_string(method_text);
        message.version(version);
    }
    void on_response_impl(int, std::string_view, int, beast::error_code& ec) override {
        ec = http::error::bad_version;
    }
    void on_field_impl(http::field name, std::string_view name_text, std::string_view value,
                       beast::error_code& ec) override {
        if (++fields_ > kMaxHeaderFields) {
            ec = http::error::header_limit;
            return;
        }
        message.insert(name, name_text, value);
    }
    void on_header_impl(beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        ec = {};
        if (length) message.body().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBody)));
    }
    std::size_t on_body_impl(std::string_view body, beast::error_code& ec) override {
        ec = {};
        message.body().append(body);
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, std::string_view, beast::error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, beast::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    std::size_t fields_ = 0;
};

// Where answers from other threads are posted; cleared before the event loop goes away, so a
// command that answers after the host is gone posts nothing.
struct Mailbox {
    std::mutex m;
    net::io_context* loop = nullptr;

    template <class F>
    void post(F&& f) {
        std::lock_guard lock(m);
        if (loop) net::post(*loop, std::forward<F>(f));
    }
};

class Connection;

}  // namespace

std::expected<std::string, std::string> random_token() {
    unsigned char bytes[16];
    if (auto drawn = platform::fill_random(bytes); !drawn)
        return std::unexpected("no random source: " + platform::error_text(drawn.error()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

struct HttpHost::Impl {
    HttpOptions options;
    int port = 0;
    std::string token;
    std::string csp;
    std::string allowed_hosts[2];
    std::string allowed_origins[2];
    std::size_t max_connections = kMaxConnections;

    Executor window;
    Dispatcher* dispatcher = nullptr;
    std::atomic<bool> stop_requested{false};
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

    // Everything below belongs to the event loop's thread. The loop is declared first so that
    // the connections, which own sockets on it, go before it does.
    net::io_context loop{1};
    tcp::acceptor acceptor{loop};
    net::steady_timer accept_retry{loop};
    net::steady_timer stop_timer{loop};
    bool shutting_down = false;
    std::list<std::shared_ptr<Connection>> connections;
    // Written on the loop's thread; read from others (event_streams).
    std::atomic<std::size_t> streams{0};
    std::uint64_t next_sequence = 0;
    // Pages decompressed once and served from here: answers point into it instead of copying.
    std::map<std::string, Asset, std::less<>> asset_cache;

    ~Impl() {
        std::lock_guard lock(mailbox->m);
        mailbox->loop = nullptr;
    }

    bool host_allowed(const RequestParser::Request& req) const {
        if (req.count(http::field::host) != 1) return false;
        const std::string host = lower(req[http::field::host]);
        return host == allowed_hosts[0] || host == allowed_hosts[1];
    }
    bool origin_allowed(const RequestParser::Request& req) const {
        auto it = req.find(http::field::origin);
        if (it == req.end()) return true;
        const std::string origin = lower(it->value());
        return origin == allowed_origins[0] || origin == allowed_origins[1];
    }
    bool token_ok(const RequestParser::Request& req, std::string_view query, TokenInQuery in_query) const {
        if (auto it = req.find(http::field::authorization); it != req.end()) {
            const std::string_view auth = it->value();
            constexpr std::string_view kBearer = "Bearer ";
            return auth.starts_with(kBearer) && same_secret(auth.substr(kBearer.size()), token);
        }
        if (in_query == TokenInQuery::Refused) return false;
        auto [count, value] = query_param(query, "token");
        return count == 1 && same_secret(value, token);
    }
    const Asset* cached_asset(std::string_view path) {
        auto key = normalize_asset_path(path);
        if (!key) return nullptr;
        if (auto it = asset_cache.find(*key); it != asset_cache.end()) return &it->second;
        auto asset = options.assets.find(*key);
        if (!asset) return nullptr;
        return &asset_cache.emplace(*key, std::move(*asset)).first->second;
    }

    // Timers on the loop. The list is shared with stop_timer's callers; each timer's clock and
    // its re-arming belong to the loop's thread.
    struct LoopTimer {
        TimerTick tick;
        std::chrono::milliseconds interval;
        std::atomic<bool> ended{false};
        std::optional<net::steady_timer> clock;
    };
    std::mutex timers_lock;
    std::map<TimerId, std::shared_ptr<LoopTimer>> timers;
    TimerId last_timer = 0;
    void arm(TimerId id, const std::shared_ptr<LoopTimer>& timer);
    void end_timer(TimerId id);

    void start_accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    bool evict_oldest_idle();
    void forget(const std::shared_ptr<Connection>& connection);
    void begin_shutdown();
    void publish(const std::string& message);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Reading: waiting for or receiving a request (evictable). Answering: a response on its way.
    // Waiting: a command call not answered yet. Streaming: an open event stream. Lingering:
    // answered early and draining the rest before closing (evictable).
    enum class State { Reading, Answering, Waiting, Streaming, Lingering, Closed };

    Connection(HttpHost::Impl& host, tcp::socket socket)
        : host_(host), stream_(std::move(socket)), buffer_(kReadBufferBytes), keep_alive_timer_(host.loop) {}

    State state() const { return state_; }
    std::uint64_t idle_since() const { return idle_since_; }
    std::list<std::shared_ptr<Connection>>::iterator self_in_list;

    void start() { read_request(); }

    // Drops the connection at once.
    void close() {
        if (state_ == State::Closed) return;
        if (state_ == State::Streaming) --host_.streams;
        state_ = State::Closed;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        keep_alive_timer_.cancel();
        host_.forget(shared_from_this());
    }

    // The host is stopping: waiting calls answer 503, streams end, everything else closes.
    void shut_down() {
        switch (state_) {
        case State::Waiting:
            answer_shutdown();
            break;
        case State::Streaming:
            end_stream_ = true;
            stream_push("");
            break;
        case State::Answering:
            break;  // closes after its write
        default:
            close();
        }
    }

    // A command's answer, on the loop's thread.
    void finish_call(std::optional<Reply> reply, bool unknown) {
        if (state_ != State::Waiting) return;
        if (unknown) {
            send_text(http::status::not_found, "Unknown command: " + command_ + "\n", kTextPlain);
        } else if (!reply) {
            answer_shutdown();
        } else if (*reply) {
            send_text(http::status::ok, std::move(**reply), kJson);
        } else {
            send_text(http::status::bad_request, json_string(reply->error()), kJson);
        }
    }

    // One event message for an open stream.
    void stream_event(const std::string& message) {
        if (state_ == State::Streaming && !end_stream_) stream_push(message);
    }

private:
    void read_request() {
        state_ = State::Reading;
        idle_since_ = host_.next_sequence++;
        path_.clear();
        head_ = ipc_ = no_store_ = rest_unread_ = false;
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        // The body's size is judged only after the header passed the checks: a request from a
        // foreign page or without the token gets its 403 whatever it claims to carry.
        // (No "none" here: Beast compares a length against an unset limit as over it.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(host_.options.request_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (state_ != State::Reading) return;
        if (ec) return on_read_error(ec);
        auto& req = parser_->message;
        const std::string_view target = req.target();
        const auto qmark = target.find('?');
        path_ = percent_decode(target.substr(0, qmark), false);
        const std::string_view query =
            qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
        keep_alive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        ipc_ = path_.starts_with("/ipc/");
        no_store_ = false;

        if (!host_.host_allowed(req))
            return send_text(http::status::forbidden, "Forbidden host.\n", kTextPlain);
        // Which Origin a second field would mean is anyone's guess; a browser sends one at most.
        if (req.count(http::field::origin) > 1)
            return send_text(http::status::forbidden, "Forbidden.\n", kTextPlain);
        // The parser frames a body by a last "chunked" alone and would take any other coding's
        // bytes as they stand (or as the next request): such a request is refused unread.
        if (!only_chunked(req)) {
            keep_alive_ = false;
            rest_unread_ = true;
            return send_text(http::status::not_implemented, "Only the chunked transfer coding is supported.\n",
                             kTextPlain);
        }
        const bool events = path_ == "/events";
        if (ipc_ || events) {
            no_store_ = true;
            if (!host_.origin_allowed(req) || !host_.token_ok(req, query, events ? TokenInQuery::Allowed : TokenInQuery::Refused))
                return send_text(http::status::forbidden, "Forbidden.\n", kTextPlain);
        }
        if (parser_->is_done()) return route();

        if (auto length = parser_->content_length(); length && *length > kMaxBody) return too_large();
        parser_->body_limit(kMaxBody);
        auto expect = req.find(http::field::expect);
        if (expect != req.end() && lower(expect->value()) == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->state_ != State::Reading) return;
                             if (ec) return self->on_read_error(ec);
                             self->route();
                         });
    }

    void on_read_error(beast::error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            keep_alive_ = false;
            return send_text(http::status::request_header_fields_too_large,
                             "The request header is too large.\n", kTextPlain);
        }
        if (ec == http::error::body_limit) return too_large();
        // A closed, reset, timed-out or evicted connection has nobody to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::eof || state_ != State::Reading || !parser_->got_some())
            return close();
        keep_alive_ = false;
        send_text(http::status::bad_request, "Bad request.\n", kTextPlain);
    }

    void too_large() {
        keep_alive_ = false;
        send_text(http::status::payload_too_large, "The request body is larger than 64 KiB.\n", kTextPlain);
    }

    void route() {
        auto& req = parser_->message;
        const auto method = req.method();
        if (ipc_ && method == http::verb::post && path_.size() > 5 && path_.find('/', 5) == std::string::npos)
            return start_call();
        if (path_ == "/events" && method == http::verb::get) return start_stream();
        if (method == http::verb::get || method == http::verb::head) {
            if (const Asset* asset = ipc_ ? nullptr : host_.cached_asset(path_)) return send_asset(*asset);
        }
        send_text(http::status::not_found, "Not found.\n", kTextPlain);
    }

    void start_call() {
        command_ = path_.substr(5);
        std::string body = std::move(parser_->message.body());
        auto args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded() || !args.is_object())
            return send_text(http::status::bad_request, json_string("The arguments must be a JSON object."), kJson);
        state_ = State::Waiting;
        if (host_.shutting_down) return answer_shutdown();
        std::weak_ptr<Connection> weak = shared_from_this();
        auto answer = [mailbox = host_.mailbox, weak](std::optional<Reply> reply, bool unknown) {
            mailbox->post([weak, reply = std::move(reply), unknown]() mutable {
                if (auto self = weak.lock()) self->finish_call(std::move(reply), unknown);
            });
        };
        Dispatcher* dispatcher = host_.dispatcher;
        host_.window.post([dispatcher, answer, command = command_, body = std::move(body)] {
            bool known = dispatcher->dispatch(command, body, [answer](Reply r) { answer(std::move(r), false); });
            if (!known) answer(std::nullopt, true);
        });
    }

    void answer_shutdown() {
        keep_alive_ = false;
        send_text(http::status::service_unavailable, "Quendrile is shutting down.\n", kTextPlain);
    }

    template <class Body>
    void set_common(http::response<Body>& res, http::status status) {
        res.version(11);
        res.result(status);
        res.set("Content-Security-Policy", host_.csp);
        if (no_store_) res.set(http::field::cache_control, "no-store");
    }

    void send_text(http::status status, std::string body, std::string_view type) {
        auto res = std::make_shared<http::response<http::string_body>>();
        set_common(*res, status);
        res->set(http::field::content_type, type);
        res->body() = std::move(body);
        send(std::move(res));
    }

    void send_asset(const Asset& asset) {
        auto res = std::make_shared<http::response<http::span_body<const char>>>();
        set_common(*res, http::status::ok);
        res->set(http::field::content_type, asset.content_type);
        res->set(http::field::cache_control, "no-cache");
        res->body() = {asset.body.data(), asset.body.size()};
        send(std::move(res));
    }

    template <class Body>
    void send(std::shared_ptr<http::response<Body>> res) {
        // A request whose body was not read leaves the connection unusable for another one.
        const bool body_unread = rest_unread_ || (parser_ && !parser_->is_done());
        const bool keep = keep_alive_ && !body_unread && !host_.shutting_down;
        res->keep_alive(keep);
        res->prepare_payload();
        if (head_) {
            auto head = std::make_shared<http::response<http::empty_body>>(res->base());
            return write(std::move(head), keep, body_unread);
        }
        write(std::move(res), keep, body_unread);
    }

    template <class Message>
    void write(std::shared_ptr<Message> res, bool keep, bool linger) {
        state_ = State::Answering;
        stream_.expires_after(kWriteTimeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keep, linger](beast::error_code ec, std::size_t) {
                              if (self->state_ != State::Answering) return;
                              if (ec) return self->close();
                              if (keep && !self->host_.shutting_down) return self->read_request();
                              if (linger && !self->host_.shutting_down) return self->linger();
                              self->close();
                          });
    }

    // Half-closes and drops whatever the client still sends, up to a bound, then closes.
    void linger() {
        state_ = State::Lingering;
        idle_since_ = host_.next_sequence++;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        drain(0);
    }
    void drain(std::size_t drained) {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                                    if (self->state_ != State::Lingering) return;
                                    if (ec || drained + n > kLingerBytes) return self->close();
                                    self->drain(drained + n);
                                });
    }

    void start_stream() {
        if (host_.streams >= kMaxStreams)
            return send_text(http::status::service_unavailable, "Too many event streams.\n", kTextPlain);
        ++host_.streams;
        state_ = State::Streaming;
        parser_.reset();
        std::string head =
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-store\r\n"
            "X-Accel-Buffering: no\r\n"
            "Content-Security-Policy: " + host_.csp + "\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        // Sent at once so the browser sees the stream open.
        pending_ = std::move(head);
        stream_.expires_never();
        watch_stream();
        stream_push(": connected\n\n");
    }

    // A stream's client only ever closes: reading notices that at once and frees the slot.
    void watch_stream() {
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->state_ != State::Streaming) return;
            if (ec) return self->close();
            self->watch_stream();
        });
    }

    // Queues one chunk ("" ends the stream) and writes when no write is under way.
    void stream_push(std::string_view text) {
        char size[24];
        const int len = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        if (pending_.size() + in_flight_.size() + text.size() > kMaxStreamBacklog) return close();
        pending_.append(size, static_cast<std::size_t>(len));
        pending_.append(text);
        pending_ += "\r\n";
        if (!writing_) flush_stream();
    }

    void flush_stream() {
        if (pending_.empty()) {
            if (end_stream_) return close();
            arm_keep_alive();
            return;
        }
        in_flight_ = std::move(pending_);
        pending_.clear();
        writing_ = true;
        keep_alive_timer_.cancel();
        stream_.expires_after(kWriteTimeout);
        net::async_write(stream_, net::buffer(in_flight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            self->in_flight_.clear();
            if (self->state_ != State::Streaming) return;
            if (ec) return self->close();
            self->flush_stream();
        });
    }

    void arm_keep_alive() {
        keep_alive_timer_.expires_after(host_.options.keep_alive);
        keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->state_ != State::Streaming || self->writing_ || self->end_stream_) return;
            self->stream_push(": keep-alive\n\n");
        });
    }

    HttpHost::Impl& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    State state_ = State::Reading;
    std::uint64_t idle_since_ = 0;
    std::string path_, command_;
    bool keep_alive_ = false, head_ = false, ipc_ = false, no_store_ = false;
    // Refused before its body: whatever follows the header is left unread.
    bool rest_unread_ = false;
    std::array<char, 512> scratch_{};
    // Event stream: bytes not yet written, bytes being written.
    std::string pending_, in_flight_;
    bool writing_ = false, end_stream_ = false;
    net::steady_timer keep_alive_timer_;
};

}  // namespace

void HttpHost::Impl::start_accept() {
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void HttpHost::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
    if (shutting_down || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors: free one held by an idle client and try again shortly, rather
        // than spinning on a listening socket that stays readable.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) evict_oldest_idle();
        accept_retry.expires_after(50ms);
        accept_retry.async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec && !shutting_down) start_accept();
        });
        return;
    }
    // At the cap, the client that has been idle longest makes room: a flood of silent sockets
    // can only push out its own kind, never a call that is being answered.
    if (connections.size() < max_connections || evict_oldest_idle()) {
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections.push_front(connection);
        connection->self_in_list = connections.begin();
        connection->start();
    } else {
        beast::error_code ignored;
        socket.close(ignored);
    }
    start_accept();
}

bool HttpHost::Impl::evict_oldest_idle() {
    Connection* oldest = nullptr;
    for (auto& c : connections) {
        const auto s = c->state();
        if ((s == Connection::State::Reading || s == Connection::State::Lingering) &&
            (!oldest || c->idle_since() < oldest->idle_since()))
            oldest = c.get();
    }
    if (!oldest) return false;
    oldest->close();
    return true;
}

void HttpHost::Impl::forget(const std::shared_ptr<Connection>& connection) {
    connections.erase(connection->self_in_list);
    if (shutting_down && connections.empty()) stop_timer.cancel();
}

void HttpHost::Impl::begin_shutdown() {
    if (shutting_down) return;
    shutting_down = true;
    // A waiting timer would keep the loop running.
    {
        std::lock_guard lock(timers_lock);
        for (auto& [id, timer] : timers) {
            timer->ended = true;
            if (timer->clock) timer->clock->cancel();
        }
        timers.clear();
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    // Copied: closing a connection removes it from the list.
    std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
    for (auto& c : open) c->shut_down();
    if (connections.empty()) return;
    // Clients that do not read their last bytes do not hold the stop up.
    stop_timer.expires_after(kStopGrace);
    stop_timer.async_wait([this](beast::error_code ec) {
        if (!ec) loop.stop();
    });
}

void HttpHost::Impl::publish(const std::string& message) {
    std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
    for (auto& c : open) c->stream_event(message);
}

HttpHost::HttpHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpHost::~HttpHost() {
    stop();
    impl_->window.stop();
}

std::expected<std::unique_ptr<HttpHost>, std::string> HttpHost::create(HttpOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto token = random_token();
    if (!token) return std::unexpected(token.error());
    impl->token = std::move(*token);
    impl->mailbox->loop = &impl->loop;

    // Clients must not take the descriptors the scan needs.
    if (const auto limit = platform::open_file_limit())
        impl->max_connections = std::clamp<std::size_t>(*limit / 4, 16, kMaxConnections);

    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        if (auto set = platform::set_listener_options(static_cast<std::uintptr_t>(impl->acceptor.native_handle())); !set)
            ec = beast::error_code(set.error().code, boost::system::system_category());
    }
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (impl->options.port == 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) +
                               " (is the port in use?)");
    }
    impl->port = impl->acceptor.local_endpoint().port();

    const std::string p = std::to_string(impl->port);
    impl->allowed_hosts[0] = "127.0.0.1:" + p;
    impl->allowed_hosts[1] = "localhost:" + p;
    impl->allowed_origins[0] = "http://127.0.0.1:" + p;
    impl->allowed_origins[1] = "http://localhost:" + p;
    std::string connect;
    for (const auto& origin : impl->allowed_origins) connect += " " + origin + "/ipc/ " + origin + "/events";
    impl->csp = std::string(kPageCspBase) + "; connect-src" + connect;
    return std::unique_ptr<HttpHost>(new HttpHost(std::move(impl)));
}

int HttpHost::port() const { return impl_->port; }
const std::string& HttpHost::token() const { return impl_->token; }
std::string HttpHost::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

Status HttpHost::run(Dispatcher& dispatcher, const Hooks& hooks) {
    impl_->dispatcher = &dispatcher;
    impl_->window.start();
    if (hooks.on_setup) impl_->window.post(hooks.on_setup);
    Status status;
    if (!impl_->stop_requested) {
        impl_->start_accept();
        try {
            impl_->loop.run();
        } catch (const std::exception& e) {
            status = std::unexpected(std::string("the server stopped unexpectedly: ") + e.what());
        }
    }
    stop();
    impl_->window.stop();
    return status;
}

void HttpHost::stop() {
    // Once only, whoever calls: the loop's thread does the closing, so a second stop (from
    // another thread, from `run`'s end, from the destructor) has nothing left to race with.
    if (impl_->stop_requested.exchange(true)) return;
    net::post(impl_->loop, [impl = impl_.get()] { impl->begin_shutdown(); });
}

Status HttpHost::emit(std::string_view event, std::string json_payload) {
    if (impl_->stop_requested) return std::unexpected(std::string("the server has stopped"));
    net::post(impl_->loop, [impl = impl_.get(), message = sse_message(event, json_payload)] {
        impl->publish(message);
    });
    return {};
}

void HttpHost::post_to_window(std::function<void()> task) { impl_->window.post(std::move(task)); }

void HttpHost::Impl::arm(TimerId id, const std::shared_ptr<LoopTimer>& timer) {
    timer->clock->expires_after(timer->interval);
    timer->clock->async_wait([this, id, timer](beast::error_code ec) {
        if (ec || timer->ended) return;
        if (!timer->tick()) return end_timer(id);
        if (!timer->ended) arm(id, timer);
    });
}

void HttpHost::Impl::end_timer(TimerId id) {
    std::shared_ptr<LoopTimer> timer;
    {
        std::lock_guard lock(timers_lock);
        const auto it = timers.find(id);
        if (it == timers.end()) return;
        timer = std::move(it->second);
        timers.erase(it);
    }
    timer->ended = true;
    net::post(loop, [timer] {
        if (timer->clock) timer->clock->cancel();
    });
}

TimerId HttpHost::start_timer(std::chrono::milliseconds interval, TimerTick tick) {
    if (impl_->stop_requested) return 0;
    auto timer = std::make_shared<Impl::LoopTimer>();
    timer->tick = std::move(tick);
    timer->interval = interval;
    TimerId id = 0;
    {
        std::lock_guard lock(impl_->timers_lock);
        id = ++impl_->last_timer;
        impl_->timers.emplace(id, timer);
    }
    net::post(impl_->loop, [impl = impl_.get(), id, timer] {
        if (timer->ended || impl->shutting_down) return;
        timer->clock.emplace(impl->loop);
        impl->arm(id, timer);
    });
    return id;
}

void HttpHost::stop_timer(TimerId id) { impl_->end_timer(id); }

std::size_t HttpHost::event_streams() const { return impl_->streams.load(); }

}  // namespace qd::host
