#include "common/http/client.hpp"

#include <cctype>
#include <charconv>
#include <mutex>

#include "common/http/connection.hpp"
#include "common/http/http2.hpp"

namespace trevask::http {
namespace {

using Kind = TransportError::Kind;

// "GET" -> "Get", as request errors name their method.
std::string methodWord(std::string_view method) {
    std::string out;
    for (size_t i = 0; i < method.size(); i++) {
        auto c = static_cast<unsigned char>(method[i]);
        out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    return out;
}

Error requestError(const ClientRequest& req, Kind kind, std::string detail,
                   std::vector<Error> causes = {}) {
    std::string text = fmt::format("{} \"{}\": {}", methodWord(req.method), req.url, detail);
    return Error::WithPayload(TransportError{kind}, std::move(text), std::move(causes));
}

Kind kindOf(const Error& err) {
    const auto* transport = err.Payload<TransportError>();
    return transport != nullptr ? transport->kind : Kind::kOther;
}

// The wakeup of the calling thread, signalled when the context of its request ends. Shared
// with the context's callback, which may still run after the request has finished: a late
// signal only makes the next wait look at its own context once.
const std::shared_ptr<transport::Wakeup>& threadWakeup() {
    thread_local auto wakeup = std::make_shared<transport::Wakeup>();
    return wakeup;
}

// The body's room, when its length is announced and within the limit; a body that grows past
// what it announced still grows.
void reserveBody(ClientResponse& response, size_t limit) {
    const std::string length = response.headers.Get("Content-Length");
    size_t announced = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (ec == std::errc() && end == length.data() + length.size() && announced > 0 &&
        announced <= limit) {
        response.body.reserve(announced + kBodySlack);
    }
}

}  // namespace

namespace detail {

// What the threads using one client share: the idle connections by host, the TLS settings
// (with each host's last session for resumption) and, for HTTP/2, the one channel. Lives as
// long as the client.
class ClientShared {
 public:
    explicit ClientShared(const ClientOptions& options)
        : tls_(options.verify_tls, options.ca_file,
               options.http2 ? std::vector<std::string>{"h2"} : std::vector<std::string>{}),
          pool_(static_cast<size_t>(std::max(options.max_idle_connections, 0L))) {}

    // One HTTP/1.1 exchange, on a kept connection to the host when there is one. A kept
    // connection that the server closed in the meantime fails before any answer arrives: the
    // request then goes once more on a new connection.
    Result<ClientResponse> Exchange(const transport::Target& target, const ClientRequest& req,
                                    const transport::Wait& wait, size_t limit) {
        auto tls = tls_.For(target);
        if (!tls) {
            return tls.error();
        }
        const std::string wire = transport::SerializeRequest(target, req);
        for (bool first = true;; first = false) {
            std::unique_ptr<transport::Connection> conn =
                first ? pool_.Take(target.Key()) : nullptr;
            const bool reused = conn != nullptr;
            if (conn == nullptr) {
                auto opened = open(target, tls->get(), wait);
                if (!opened) {
                    return opened.error();
                }
                conn = std::move(*opened);
            }
            Attempt attempt{.limit = limit};
            Result<bool> reusable = exchangeOn(*conn, wire, req, wait, attempt);
            if (reusable) {
                if (*reusable) {
                    pool_.Give(std::move(conn));
                }
                return std::move(attempt.response);
            }
            if (attempt.too_large) {
                return Error::WithPayload(TransportError{Kind::kTooLarge},
                                          fmt::format("response body larger than {} bytes", limit));
            }
            if (!(reused && !attempt.answered && kindOf(reusable.error()) == Kind::kOther)) {
                return reusable.error();
            }
        }
    }

    // One HTTP/2 exchange on the client's channel; requests take turns.
    Result<ClientResponse> Exchange2(const transport::Target& target, const ClientRequest& req,
                                     const transport::Wait& wait, size_t limit) {
        auto tls = tls_.For(target);
        if (!tls) {
            return tls.error();
        }
        std::lock_guard lock(h2_mu_);
        if (h2_ == nullptr) {
            h2_ = std::make_unique<transport::Http2Channel>(std::move(*tls));
        }
        uint64_t before = h2_->ConnectionsOpened();
        auto response = h2_->Exchange(target, req, wait, limit);
        opened_.fetch_add(h2_->ConnectionsOpened() - before, std::memory_order_relaxed);
        return response;
    }

    uint64_t ConnectionsOpened() const { return opened_.load(std::memory_order_relaxed); }

 private:
    // What one try of an HTTP/1.1 exchange got back.
    struct Attempt {
        size_t limit = 0;  // of the body
        ClientResponse response;
        bool answered = false;
        bool too_large = false;
    };

    Result<std::unique_ptr<transport::Connection>> open(const transport::Target& target,
                                                        transport::TLSContext* tls,
                                                        const transport::Wait& wait) {
        auto opened = transport::Connection::Open(target, tls, wait);
        if (opened) {
            opened_.fetch_add(1, std::memory_order_relaxed);
        }
        return opened;
    }

    // Sends the request over conn and reads the answer into attempt; whether conn may be kept.
    static Result<bool> exchangeOn(transport::Connection& conn, const std::string& wire,
                                   const ClientRequest& req, const transport::Wait& wait,
                                   Attempt& attempt) {
        // A HEAD's Content-Length is that of the body a GET would have: none comes.
        const bool head_only = req.method == "HEAD";
        transport::ResponseHandler handler{
            .on_head =
                [&](const transport::ResponseHead& head) {
                    attempt.answered = true;
                    attempt.response.status = head.status;
                    attempt.response.headers = head.headers;
                    if (!head_only) {
                        reserveBody(attempt.response, attempt.limit);
                    }
                    return true;
                },
            .on_body =
                [&](std::string_view piece) {
                    if (attempt.response.body.size() + piece.size() > attempt.limit) {
                        attempt.too_large = true;
                        return false;
                    }
                    attempt.response.body.append(piece);
                    return true;
                },
        };
        if (auto sent = conn.WriteAll(wire, wait); !sent) {
            return sent.error();
        }
        return transport::ReadResponse(conn, head_only, wait, handler);
    }

    transport::LazyTLSContext tls_;
    transport::Pool pool_;  // after tls_: its connections go first
    std::atomic<uint64_t> opened_{0};
    std::mutex h2_mu_;
    std::unique_ptr<transport::Http2Channel> h2_;  // Guarded by h2_mu_.
};

}  // namespace detail

namespace {

// The error of a request that got no answer, as the caller sees it: the context's end when it
// ended the request, the client's timeout named when that did.
Error failure(const ClientRequest& req, const Error& err, const Context& ctx,
              const ClientOptions& options, bool limited_by_context) {
    Kind kind = kindOf(err);
    if (kind == Kind::kCanceled || (ctx.Done() && kind != Kind::kTooLarge)) {
        Error cause = ctx.Done() ? ctx.Err() : ErrCanceled;
        return requestError(req, Is(cause, ErrDeadlineExceeded) ? Kind::kTimeout : Kind::kCanceled,
                            cause.Text(), {cause});
    }
    if (kind == Kind::kTimeout) {
        if (limited_by_context) {
            return requestError(req, Kind::kTimeout, ErrDeadlineExceeded.Text(),
                                {ErrDeadlineExceeded});
        }
        return requestError(
            req, Kind::kTimeout,
            fmt::format("{} (Client.Timeout of {} exceeded)", ErrDeadlineExceeded.Text(),
                        FormatDuration(options.timeout)),
            {ErrDeadlineExceeded});
    }
    return requestError(req, kind, err.Text());
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<detail::ClientShared>(options_)) {}

Client::~Client() = default;

uint64_t Client::connectionsOpened() const {
    return shared_->ConnectionsOpened();
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
    if (ctx.Done()) {
        return requestError(req, Kind::kCanceled, ctx.Err().Text(), {ctx.Err()});
    }
    auto target = transport::ParseTarget(req.url);
    if (!target) {
        return requestError(req, Kind::kOther, target.error().Text());
    }

    // The effective limit: the client's timeout or the context's deadline, the earlier one.
    transport::Wait wait;
    bool limited_by_context = false;
    if (options_.timeout > Duration::zero()) {
        wait.deadline = SteadyClock::now() + options_.timeout;
    }
    if (auto deadline = ctx.Deadline();
        deadline && (!wait.deadline || *deadline < *wait.deadline)) {
        wait.deadline = *deadline;
        limited_by_context = true;
    }
    const std::shared_ptr<transport::Wakeup>& wakeup = threadWakeup();
    wait.wakeup = wakeup.get();
    wait.canceled = [&ctx] { return ctx.Done(); };
    CallbackHandle wake_on_done = ctx.OnDone([wakeup] { wakeup->Signal(); });

    auto response = options_.http2
                        ? shared_->Exchange2(*target, req, wait, options_.max_response_bytes)
                        : shared_->Exchange(*target, req, wait, options_.max_response_bytes);
    if (!response) {
        return failure(req, response.error(), ctx, options_, limited_by_context);
    }
    return response;
}

Result<ClientResponse> Client::Get(const Context& ctx, const std::string& url,
                                   Headers headers) const {
    return Do(ctx, {.method = "GET", .url = url, .headers = std::move(headers), .body = {}});
}

Result<ClientResponse> Client::Post(const Context& ctx, const std::string& url, std::string body,
                                    Headers headers) const {
    return Do(
        ctx,
        {.method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)});
}

Result<ClientResponse> Client::Put(const Context& ctx, const std::string& url, std::string body,
                                   Headers headers) const {
    return Do(
        ctx, {.method = "PUT", .url = url, .headers = std::move(headers), .body = std::move(body)});
}

Result<ClientResponse> Client::Delete(const Context& ctx, const std::string& url,
                                      Headers headers) const {
    return Do(ctx, {.method = "DELETE", .url = url, .headers = std::move(headers), .body = {}});
}

}  // namespace trevask::http
