#include "host/http/http_host.h"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace qd::host {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
// Each open event stream holds a worker for its lifetime, and each command call holds one until
// its answer, so the pool is sized well above what one page uses at once.
constexpr std::size_t kWorkers = 32;

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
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

// Fans every event out to every open stream.
class EventHub {
public:
    struct Stream {
        std::deque<std::string> pending;
    };

    std::list<Stream>::iterator subscribe() {
        std::lock_guard lock(m_);
        return streams_.emplace(streams_.end());
    }
    void unsubscribe(std::list<Stream>::iterator it) {
        std::lock_guard lock(m_);
        streams_.erase(it);
    }
    void publish(std::string message) {
        {
            std::lock_guard lock(m_);
            for (auto& s : streams_) s.pending.push_back(message);
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // The stream's next messages, "" after a quiet `wait`, or nothing once the hub closed.
    std::optional<std::string> next(std::list<Stream>::iterator it, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, wait, [&] { return closed_ || !it->pending.empty(); });
        if (closed_) return std::nullopt;
        std::string out;
        for (auto& msg : it->pending) out += msg;
        it->pending.clear();
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::list<Stream> streams_;
    bool closed_ = false;
};

// One command call waiting for its answer on a server worker.
struct PendingCall {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool unknown = false;
    bool done = false;

    void finish(std::optional<Reply> r, bool unknown_command) {
        {
            std::lock_guard lock(m);
            if (done) return;
            reply = std::move(r);
            unknown = unknown_command;
            done = true;
        }
        cv.notify_all();
    }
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

}  // namespace

std::expected<std::string, std::string> random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("no random source: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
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
    httplib::Server server;
    int port = 0;
    std::string token;
    std::string csp;
    std::string allowed_hosts[2];
    std::string allowed_origins[2];

    Executor window;
    EventHub events;
    std::atomic<bool> stopping{false};
    std::atomic<bool> run_started{false};
    std::atomic<bool> listen_done{false};
    Dispatcher* dispatcher = nullptr;

    std::mutex stop_m;
    std::mutex calls_m;
    std::list<std::shared_ptr<PendingCall>> calls;

    bool host_allowed(const httplib::Request& req) const {
        if (req.get_header_value_count("Host") != 1) return false;
        const std::string host = lower(req.get_header_value("Host"));
        return host == allowed_hosts[0] || host == allowed_hosts[1];
    }
    bool origin_allowed(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;
        const std::string origin = lower(req.get_header_value("Origin"));
        return origin == allowed_origins[0] || origin == allowed_origins[1];
    }
    bool token_ok(const httplib::Request& req, bool query_allowed) const {
        if (req.has_header("Authorization")) {
            const std::string auth = req.get_header_value("Authorization");
            constexpr std::string_view kBearer = "Bearer ";
            return auth.starts_with(kBearer) &&
                   same_secret(std::string_view(auth).substr(kBearer.size()), token);
        }
        return query_allowed && req.get_param_value_count("token") == 1 &&
               same_secret(req.get_param_value("token"), token);
    }

    void setup_routes();
    void handle_ipc(const httplib::Request& req, httplib::Response& res);
    void handle_events(httplib::Response& res);
    void handle_asset(const httplib::Request& req, httplib::Response& res);
};

void HttpHost::Impl::setup_routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // The library's default also sets SO_REUSEPORT, which would let a second copy listen on the
    // same port and take half of this one's connections; a taken port must fail instead.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(kMaxBody);

    // Runs before anything else, the body included, so a request from a foreign page or
    // without the token costs nothing and learns nothing.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Security-Policy", csp);
        if (!host_allowed(req)) {
            res.status = 403;
            res.set_content("Forbidden host.\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool ipc = req.path.starts_with("/ipc/");
        const bool events = req.path == "/events";
        if (ipc || events) {
            res.set_header("Cache-Control", "no-store");
            if (!origin_allowed(req) || !token_ok(req, /*query_allowed=*/events)) {
                res.status = 403;
                res.set_content("Forbidden.\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 404) res.set_content("Not found.\n", "text/plain; charset=utf-8");
        if (res.status == 413)
            res.set_content("The request body is larger than 64 KiB.\n", "text/plain; charset=utf-8");
    });

    server.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        handle_ipc(req, res);
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        handle_events(res);
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        handle_asset(req, res);
    });
}

void HttpHost::Impl::handle_ipc(const httplib::Request& req, httplib::Response& res) {
    const std::string command = req.matches[1];
    auto args = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object()) {
        res.status = 400;
        res.set_content(json_string("The arguments must be a JSON object."), "application/json");
        return;
    }
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(calls_m);
        calls.push_back(call);
    }
    if (stopping) call->finish(std::nullopt, false);
    std::string body = req.body;
    window.post([this, call, command, body = std::move(body)] {
        bool known = dispatcher->dispatch(command, body, [call](Reply r) {
            call->finish(std::move(r), false);
        });
        if (!known) call->finish(std::nullopt, true);
    });
    {
        std::unique_lock lock(call->m);
        call->cv.wait(lock, [&] { return call->done; });
    }
    {
        std::lock_guard lock(calls_m);
        calls.remove(call);
    }
    if (call->unknown) {
        res.status = 404;
        res.set_content("Unknown command: " + command + "\n", "text/plain; charset=utf-8");
    } else if (!call->reply) {
        res.status = 503;
        res.set_content("Quendrile is shutting down.\n", "text/plain; charset=utf-8");
    } else if (*call->reply) {
        res.status = 200;
        res.set_content(**call->reply, "application/json");
    } else {
        res.status = 400;
        res.set_content(json_string(call->reply->error()), "application/json");
    }
}

void HttpHost::Impl::handle_events(httplib::Response& res) {
    auto stream = events.subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
            if (first) {
                // Sent at once so the browser sees the stream open.
                first = false;
                static constexpr std::string_view kHello = ": connected\n\n";
                return sink.write(kHello.data(), kHello.size());
            }
            auto batch = events.next(stream, options.keep_alive);
            if (!batch) {
                sink.done();
                return true;
            }
            if (batch->empty()) *batch = ": keep-alive\n\n";
            return sink.write(batch->data(), batch->size());
        },
        [this, stream](bool) { events.unsubscribe(stream); });
}

void HttpHost::Impl::handle_asset(const httplib::Request& req, httplib::Response& res) {
    auto asset = options.assets.find(req.path);
    if (!asset) {
        res.status = 404;
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(asset->body), std::string(asset->content_type));
}

HttpHost::HttpHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpHost::~HttpHost() { stop(); }

std::expected<std::unique_ptr<HttpHost>, std::string> HttpHost::create(HttpOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto token = random_token();
    if (!token) return std::unexpected(token.error());
    impl->token = std::move(*token);

    impl->setup_routes();
    if (impl->options.port == 0) {
        impl->port = impl->server.bind_to_any_port("127.0.0.1");
        if (impl->port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
    } else {
        impl->port = impl->options.port;
        if (!impl->server.bind_to_port("127.0.0.1", impl->port))
            return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->port) +
                                   " (is the port in use?)");
    }
    const std::string p = std::to_string(impl->port);
    impl->allowed_hosts[0] = "127.0.0.1:" + p;
    impl->allowed_hosts[1] = "localhost:" + p;
    impl->allowed_origins[0] = "http://127.0.0.1:" + p;
    impl->allowed_origins[1] = "http://localhost:" + p;
    std::string connect;
    for (const auto& origin : impl->allowed_origins) connect += " " + origin + "/ipc/ " + origin + "/events";
    impl->csp = std::string(PAGE_CSP_BASE) + "; connect-src" + connect;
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
    impl_->run_started = true;
    bool ok = true;
    if (!impl_->stopping) ok = impl_->server.listen_after_bind();
    impl_->listen_done = true;
    stop();
    if (!ok && !impl_->stopping) return std::unexpected(std::string("the server stopped unexpectedly"));
    return {};
}

void HttpHost::stop() {
    std::lock_guard stop_lock(impl_->stop_m);
    impl_->stopping = true;
    impl_->events.close();
    {
        std::lock_guard lock(impl_->calls_m);
        for (auto& call : impl_->calls) call->finish(std::nullopt, false);
    }
    if (impl_->run_started) {
        // `run` may be between its start and the listening loop; stop only works once it listens.
        for (int i = 0; i < 2000 && !impl_->listen_done && !impl_->server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        impl_->server.stop();
    }
    impl_->window.stop();
}

Status HttpHost::emit(std::string_view event, std::string json_payload) {
    if (impl_->stopping) return std::unexpected(std::string("the server has stopped"));
    impl_->events.publish(sse_message(event, json_payload));
    return {};
}

void HttpHost::post_to_window(std::function<void()> task) { impl_->window.post(std::move(task)); }

Window* HttpHost::find_window(std::string_view) { return nullptr; }

}  // namespace qd::host
