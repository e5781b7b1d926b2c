/*
 * Runs a small HTTP server that stands in for one allocation's task. A port is first bound without
 * listening, then listen() puts a real server on it and closes the placeholder socket. Handlers
 * answer /health from the script's status list and /mcp in the script's mode, recording MCP calls
 * and sessions as they go. The script, counters, sessions and task inputs are shared between
 * handler threads and callers under mu_, and stop_cv_ wakes the delayed start and silent MCP
 * requests. Inputs belong before Serve, and Stop ends the threads and closes whatever socket is
 * left.
 */
#include "tests/sim/instance_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/http/response_stream.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::sim {
namespace {

// A socket bound to host (IPv4 or IPv6) on a free port but not listening: connections to it
// are refused, and no one else can take the port meanwhile, not even a connect() looking for a
// local port. It allows reuse, so that the server can bind the port beside it and the port is
// never free between the two.
Result<std::pair<int, int>> reservePort(const std::string& host) {
    // The zeroed storage leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back the number chosen. v4 and v6 are two views of the same bytes, and the address
    // family set below tells which view is valid.
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return Errorf("invalid IP address \"{}\"", host);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Errorf("socket: {}", std::strerror(errno));
    }
    const int reuse = 1;
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd, addr, len) != 0) {
        // errno is copied before close, which may overwrite it and hide why setsockopt or bind
        // failed.
        int err = errno;
        ::close(fd);
        return Errorf("bind {}: {}", host, std::strerror(err));
    }
    ::getsockname(fd, addr, &len);
    int port = storage.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
    return std::pair{fd, port};
}

}  // namespace

Result<std::unique_ptr<InstanceServer>> InstanceServer::Reserve(const std::string& host) {
    auto reserved = reservePort(host);
    if (!reserved) {
        return reserved.error();
    }
    auto [fd, port] = *reserved;
    // The constructor is private, so std::make_unique cannot reach it. From here the object owns
    // fd, and either listen() or Stop() closes it.
    return std::unique_ptr<InstanceServer>(new InstanceServer(host, port, fd));
}

InstanceServer::InstanceServer(std::string host, int port, int placeholder_fd)
    : host_(std::move(host)), port_(port), placeholder_fd_(placeholder_fd) {}

Status InstanceServer::Serve(HealthScript script) {
    // Both values are read before script is moved into SetScript. With refuse nothing listens and
    // the placeholder keeps the port refusing connections until Stop; with a delay this returns Ok
    // at once, and a later listen error is not reported to the caller.
    Duration delay = script.refuse_for;
    bool refuse = script.refuse;
    SetScript(std::move(script));
    if (refuse) {
        return Ok();
    }
    if (delay > Duration::zero()) {
        delayed_listen_ = std::thread([this, delay] {
            {
                std::unique_lock lock(mu_);
                // The predicate looks at stopped_ alone, so a SetScript that notifies stop_cv_
                // during the delay does not cut it short. True means Stop came first, and the port
                // is then left unopened.
                if (stop_cv_.wait_for(lock, delay, [this] { return stopped_; })) {
                    return;
                }
            }
            (void)listen();
        });
        return Ok();
    }
    return listen();
}

InstanceServer::~InstanceServer() {
    Stop();
}

Status InstanceServer::listen() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return Ok();
        }
    }
    auto router = std::make_shared<http::Router>();
    router->SetMode(http::Mode::kRelease);
    // Any scripted status below 300 reports "ok" in the body, so 204 reads "ok" and 503 reads
    // "unavailable".
    router->GET("/health", [this](http::RequestContext& c) {
        int status = nextStatus();
        c.JSON(status, nlohmann::json{{"status", status < 300 ? "ok" : "unavailable"}});
    });
    router->GET("/_test/environment", [this](http::RequestContext& c) {
        nlohmann::json report{{"env", nlohmann::json::object()},
                              {"files", nlohmann::json::object()}};
        std::lock_guard lock(mu_);
        for (const auto& [name, value] : env_) {
            report["env"][name] = SHA256Hex(value);
        }
        for (const auto& [path, content] : files_) {
            report["files"][path] = SHA256Hex(content);
        }
        c.JSON(200, report);
    });
    for (const char* method : {"POST", "DELETE", "GET"}) {
        // On a worker: a silent server holds its request without stopping /health.
        router->Handle(method, "/mcp", {[this](http::RequestContext& c) { answerMCP(c); }},
                       http::Dispatch::kWorker);
    }
    http::ServerSettings settings;
    settings.host = host_;
    settings.port = port_;
    settings.io_threads = 1;
    settings.worker_threads = 2;
    server_ = std::make_unique<http::Server>(settings, router, logger::NewNop());
    // Listen comes before the placeholder is closed, so the port has an owner throughout. The
    // placeholder is closed on failure too, and serve_thread_ then stays unstarted, which tells
    // Stop there is no server to shut down.
    Status listened = server_->Listen();
    {
        std::lock_guard lock(mu_);
        ::close(placeholder_fd_);  // the listener holds the port now (or it is given back)
        placeholder_fd_ = -1;
    }
    if (!listened) {
        return listened;
    }
    serve_thread_ = std::thread([this] { (void)server_->Serve(); });
    return Ok();
}

void InstanceServer::SetTaskInputs(std::map<std::string, std::string> env,
                                   std::map<std::string, std::string> files) {
    std::lock_guard lock(mu_);
    env_ = std::move(env);
    files_ = std::move(files);
}

// Two hex digits are written per byte, so 10 becomes "0a" and a full digest has 64 characters. A
// failed digest gives an empty string.
std::string SHA256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    std::string out;
    for (unsigned int i = 0; i < size; i++) {
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

// With statuses {503, 503} and then = 200, the first two requests get 503 and later ones 200.
// answered_ indexes the list and restarts with a new script, while total_ keeps counting across
// scripts.
int InstanceServer::nextStatus() {
    std::lock_guard lock(mu_);
    total_++;
    size_t i = answered_++;
    return i < script_.statuses.size() ? script_.statuses[i] : script_.then;
}

void InstanceServer::SetScript(HealthScript script) {
    {
        std::lock_guard lock(mu_);
        script_ = std::move(script);
        answered_ = 0;
    }
    // Wakes MCP requests held in silent mode, so that they look at the new script and finish if it
    // is no longer silent.
    stop_cv_.notify_all();
}

namespace {

// Writes filler into a streamed answer as fast as the client takes it, then ends the answer.
struct Filler : std::enable_shared_from_this<Filler> {
    std::shared_ptr<http::ResponseStream> out;
    size_t remaining = 0;
    std::mutex mu;

    // Sends the remaining bytes in pieces of up to 64 KiB: 100000 bytes go as 65536 and then
    // 34464. A piece that is not taken leaves remaining unchanged, so the next drain offers it
    // again. The mutex keeps the first call and a drain callback from counting down at once.
    void Pump() {
        static const std::string kChunk(64 * 1024, 'a');
        std::lock_guard lock(mu);
        while (remaining > 0) {
            const size_t n = std::min(remaining, kChunk.size());
            auto offer = out->Write(std::string_view(kChunk).substr(0, n));
            if (offer != http::ResponseStream::Offer::kTaken) {
                return;  // full: the drain callback pumps again; gone: nothing more to do
            }
            remaining -= n;
        }
        out->Finish();
    }
};

// Answers with the raw script: its body at once, then its filler, then the end unless endless.
void answerRaw(http::RequestContext& c, const RawMCPAnswer& raw) {
    if (!raw.session.empty()) {
        c.SetHeader("Mcp-Session-Id", raw.session);
    }
    // A finite answer without filler goes out as an ordinary complete body. Without filler but
    // endless, the body is written to a stream that is not finished here, so the client keeps
    // waiting for the end.
    if (raw.filler_bytes == 0 && !raw.endless) {
        c.Data(200, raw.content_type, raw.body);
        return;
    }
    auto stream = std::make_shared<http::ResponseStream>(256 * 1024);
    (void)stream->Write(raw.body);
    if (raw.filler_bytes > 0) {
        auto filler = std::make_shared<Filler>();
        filler->out = stream;
        filler->remaining = raw.filler_bytes;
        // The callback is set before the first Pump; otherwise a stream that filled up and drained
        // in between would have nobody to continue it.
        stream->OnDrain([filler] { filler->Pump(); });
        filler->Pump();
    }
    c.SetHeader("Content-Type", raw.content_type);
    c.Status(200);
    c.Resp().stream = std::move(stream);
}

}  // namespace

void InstanceServer::answerMCP(http::RequestContext& c) {
    using nlohmann::json;
    // mu_ stays held while an answer is built, so the mode, the call record and the sessions
    // belong to one moment. It is released early for the 404 and raw answers and, inside the wait,
    // for silent ones.
    std::unique_lock lock(mu_);
    const MCPAnswer mode = script_.mcp;
    if (mode == MCPAnswer::kNone) {
        lock.unlock();
        c.String(404, "404 page not found");
        return;
    }
    if (mode == MCPAnswer::kRaw) {
        mcp_calls_.push_back(c.Method() == "POST" ? "raw" : c.Method());
        // A copy, because SetScript may replace script_ as soon as the lock is released.
        const RawMCPAnswer raw = script_.raw;
        lock.unlock();
        answerRaw(c, raw);
        return;
    }
    const std::string session = c.Header("Mcp-Session-Id");
    if (c.Method() == "DELETE") {
        mcp_calls_.push_back("DELETE");
        c.Status(mcp_sessions_.erase(session) > 0 ? 200 : 404);
        return;
    }
    if (c.Method() != "POST") {
        c.Status(405);
        return;
    }
    // Exceptions are off, so a malformed body gives a discarded value that is not an object. Its
    // method is then "", which is still recorded as a call.
    json msg = json::parse(c.Req().body, nullptr, false);
    const std::string method =
        msg.is_object() && msg.contains("method") && msg["method"].is_string()
            ? msg["method"].get<std::string>()
            : "";
    mcp_calls_.push_back(method);
    // The wait releases mu_, so /health, SetScript and Stop go on meanwhile. Once woken for good,
    // the request gets 503 and not a late MCP answer.
    if (mode == MCPAnswer::kSilent) {
        // Held until the instance stops or its script no longer keeps silent.
        stop_cv_.wait(lock, [this] { return stopped_ || script_.mcp != MCPAnswer::kSilent; });
        c.Status(503);
        return;
    }
    const json id = msg.is_object() ? msg.value("id", json(nullptr)) : json(nullptr);
    json answer = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "initialize") {
        if (mode == MCPAnswer::kInitializeError) {
            answer["error"] = {{"code", -32602}, {"message", "Unsupported protocol version"}};
        } else {
            // initialize is the one method that needs no session; it creates one, "sim-session-1"
            // first. Later calls must send that ID back or they get 404, also after a DELETE has
            // removed it.
            std::string sid = "sim-session-" + std::to_string(++next_session_);
            mcp_sessions_.insert(sid);
            c.SetHeader("Mcp-Session-Id", sid);
            answer["result"] = {
                {"protocolVersion", "2025-06-18"},
                {"capabilities", {{"logging", json::object()}, {"tools", {{"listChanged", true}}}}},
                {"serverInfo", {{"name", "sim-mcp"}, {"version", "1.2.3"}}}};
        }
    } else if (!mcp_sessions_.contains(session)) {
        c.String(404, "unknown session");
        return;
    } else if (method == "notifications/initialized") {
        c.Status(202);
        return;
    } else if (method == "tools/list") {
        answer["result"] = {{"tools",
                             {{{"name", "forecast"},
                               {"description", "Weather forecast"},
                               {"inputSchema", {{"type", "object"}}}},
                              {{"name", "alerts"},
                               {"description", "Weather alerts"},
                               {"inputSchema", {{"type", "object"}}}}}}};
    } else {
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    if (mode == MCPAnswer::kEventStream) {
        // A notification first, as servers may send, then the response; the stream ends after it.
        json progress = {{"jsonrpc", "2.0"},
                         {"method", "notifications/message"},
                         {"params", {{"level", "info"}, {"data", "working"}}}};
        c.Data(200, "text/event-stream",
               "event: message\ndata: " + progress.dump() +
                   "\n\nevent: message\ndata: " + answer.dump() + "\n\n");
        return;
    }
    c.Data(200, "application/json", answer.dump());
}

std::vector<std::string> InstanceServer::MCPCalls() const {
    std::lock_guard lock(mu_);
    return mcp_calls_;
}

int InstanceServer::HealthRequests() const {
    std::lock_guard lock(mu_);
    return total_;
}

void InstanceServer::Stop() {
    {
        std::lock_guard lock(mu_);
        // Later calls do nothing. The flag is set under mu_ and the lock is dropped before the
        // joins, since the delayed thread and the handlers need mu_ to finish.
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    stop_cv_.notify_all();
    // Joined first, because this thread may still be inside listen() creating server_ and
    // serve_thread_; after the join both are settled.
    if (delayed_listen_.joinable()) {
        delayed_listen_.join();
    }
    if (serve_thread_.joinable()) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
        (void)server_->Shutdown(ctx);
        cancel();
        serve_thread_.join();
    }
    std::lock_guard lock(mu_);
    // Still open when the server did not get as far as listening, for example with refuse or a
    // Stop during the delay. listen() sets it to -1 after closing, so the descriptor is not closed
    // twice.
    if (placeholder_fd_ >= 0) {
        ::close(placeholder_fd_);
        placeholder_fd_ = -1;
    }
}

}  // namespace trevask::sim
