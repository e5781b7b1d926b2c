#include "common/http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/http/curl_options.hpp"

namespace trevask::http {
namespace {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// "GET" -> "Get", as request errors name their method.
std::string methodWord(std::string_view method) {
    std::string out;
    for (size_t i = 0; i < method.size(); i++) {
        auto c = static_cast<unsigned char>(method[i]);
        out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    return out;
}

Error requestError(const ClientRequest& req, TransportError::Kind kind, std::string detail,
                   std::vector<Error> causes = {}) {
    std::string text = fmt::format("{} \"{}\": {}", methodWord(req.method), req.url, detail);
    return Error::WithPayload(TransportError{kind}, std::move(text), std::move(causes));
}

}  // namespace

namespace detail {

// What the threads using one client share: DNS answers and TLS sessions, through a curl share
// handle whose parts are locked, and the count of connections opened. Lives until the client
// and every thread's handles of it are gone.
class ClientShared {
 public:
    ClientShared(uint64_t id, long max_idle_connections)
        : id_(id), max_idle_connections_(max_idle_connections) {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientShared::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientShared::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ClientShared() { curl_share_cleanup(share_); }
    ClientShared(const ClientShared&) = delete;
    ClientShared& operator=(const ClientShared&) = delete;

    uint64_t ID() const { return id_; }
    long MaxIdleConnections() const { return max_idle_connections_; }
    CURLSH* Share() const { return share_; }
    void CountConnections(long opened) {
        connections_.fetch_add(static_cast<uint64_t>(std::max(opened, 0L)),
                               std::memory_order_relaxed);
    }
    uint64_t ConnectionsOpened() const { return connections_.load(std::memory_order_relaxed); }

 private:
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ClientShared*>(user)->locks_[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<ClientShared*>(user)->locks_[data].unlock();
    }

    const uint64_t id_;
    const long max_idle_connections_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::atomic<uint64_t> connections_{0};
};

}  // namespace detail

namespace {

using detail::ClientShared;

// Lets a context's cancellation wake a thread that waits in curl_multi_poll; detached when the
// multi handle goes, so that a late wake-up never reaches a freed handle.
class Waker {
 public:
    explicit Waker(CURLM* multi) : multi_(multi) {}
    void Wake() {
        std::lock_guard lock(mu_);
        if (multi_ != nullptr) {
            curl_multi_wakeup(multi_);
        }
    }
    void Detach() {
        std::lock_guard lock(mu_);
        multi_ = nullptr;
    }

 private:
    std::mutex mu_;
    CURLM* multi_;  // Guarded by mu_.
};

// One thread's handles for one client: the multi handle holds the connections this thread
// opened and keeps them for its next requests; the easy handle is reused request after
// request. Only their thread touches them, so no curl handle is ever used by two threads (the
// share handle excepted, which locks itself).
struct ThreadHandles {
    explicit ThreadHandles(std::shared_ptr<ClientShared> client)
        : shared(std::move(client)), multi(curl_multi_init()), easy(curl_easy_init()) {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, shared->MaxIdleConnections());
        waker = std::make_shared<Waker>(multi);
    }
    ~ThreadHandles() {
        waker->Detach();
        easy.reset();
        curl_multi_cleanup(multi);
    }
    ThreadHandles(const ThreadHandles&) = delete;
    ThreadHandles& operator=(const ThreadHandles&) = delete;

    std::shared_ptr<ClientShared> shared;  // outlives the handles that use its share
    CURLM* multi;
    EasyHandle easy;
    std::shared_ptr<Waker> waker;
};

// Clients that have gone; each thread drops its handles of them at its next request.
class RetiredClients {
 public:
    static RetiredClients& Instance() {
        static auto* retired = new RetiredClients();  // never destroyed: threads outlive statics
        return *retired;
    }
    void Retire(uint64_t id) {
        std::lock_guard lock(mu_);
        ids_.insert(id);
        generation_.fetch_add(1, std::memory_order_release);
    }
    uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
    bool Contains(uint64_t id) {
        std::lock_guard lock(mu_);
        return ids_.contains(id);
    }

 private:
    std::mutex mu_;
    std::unordered_set<uint64_t> ids_;  // Guarded by mu_.
    std::atomic<uint64_t> generation_{0};
};

// The handles of the calling thread, by client.
struct ThreadCache {
    std::unordered_map<uint64_t, std::unique_ptr<ThreadHandles>> handles;
    uint64_t seen_generation = 0;
};

ThreadCache& threadCache() {
    thread_local ThreadCache cache;
    return cache;
}

// This thread's handles for the client, made at its first request from this thread. Handles of
// clients that have gone are dropped first, closing their connections.
ThreadHandles& handlesFor(const std::shared_ptr<ClientShared>& client) {
    ThreadCache& cache = threadCache();
    RetiredClients& retired = RetiredClients::Instance();
    if (uint64_t generation = retired.Generation(); generation != cache.seen_generation) {
        cache.seen_generation = generation;
        std::erase_if(cache.handles,
                      [&](const auto& entry) { return retired.Contains(entry.first); });
    }
    auto& slot = cache.handles[client->ID()];
    if (slot == nullptr) {
        slot = std::make_unique<ThreadHandles>(client);
    }
    return *slot;
}

// One request from configuration to its end, on the calling thread.
struct Transfer {
    const ClientRequest& request;
    CURL* easy;
    HeaderList headers;
    ClientResponse response;
    size_t limit = 0;
    bool too_large = false;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    CURLcode code = CURLE_OK;
    bool canceled = false;

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (t->response.body.size() + n > t->limit) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, n);
        return n;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // A new response (after a 100 Continue) starts over.
            t->response.headers = Headers();
            return n;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            t->response.headers.Add(line.substr(0, colon), value);
        }
        return n;
    }
};

// Sets every option of one request on a fresh (or reset) easy handle.
void configure(Transfer& t, const ClientOptions& options, Duration limit, CURLSH* share) {
    CURL* easy = t.easy;
    const ClientRequest& req = t.request;
    SetOutboundRules(easy, req.url, options.verify_tls, options.ca_file);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (options.http2) {
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         req.url.starts_with("https://") ? CURL_HTTP_VERSION_2TLS
                                                         : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    }
    if (limit > Duration::zero()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }

    if (req.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers.All()) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    if (!req.headers.Has("Expect")) {
        // Send bodies at once instead of waiting for a "100 Continue" first.
        headers = curl_slist_append(headers, "Expect:");
    }
    t.headers.reset(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

// The outcome of a transfer that has ended: its response, or why there is none.
Result<ClientResponse> classify(Transfer& t, const Context& ctx, const ClientOptions& options,
                                bool limited_by_context) {
    const ClientRequest& req = t.request;
    if (t.canceled || (t.code != CURLE_OK && ctx.Done())) {
        Error cause = ctx.Done() ? ctx.Err() : ErrCanceled;
        return requestError(req,
                            Is(cause, ErrDeadlineExceeded) ? TransportError::Kind::kTimeout
                                                           : TransportError::Kind::kCanceled,
                            cause.Text(), {cause});
    }
    if (t.code == CURLE_OPERATION_TIMEDOUT) {
        if (limited_by_context) {
            return requestError(req, TransportError::Kind::kTimeout, ErrDeadlineExceeded.Text(),
                                {ErrDeadlineExceeded});
        }
        return requestError(
            req, TransportError::Kind::kTimeout,
            fmt::format("{} (Client.Timeout of {} exceeded)", ErrDeadlineExceeded.Text(),
                        FormatDuration(options.timeout)),
            {ErrDeadlineExceeded});
    }
    if (t.too_large) {
        return requestError(req, TransportError::Kind::kTooLarge,
                            fmt::format("response body larger than {} bytes", t.limit));
    }
    if (t.code != CURLE_OK) {
        std::string detail = t.errbuf[0] != '\0' ? t.errbuf.data() : curl_easy_strerror(t.code);
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0) {
            std::string os = std::strerror(static_cast<int>(os_errno));
            for (char& c : os) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            detail += ": " + os;
        }
        auto kind = t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_COULDNT_RESOLVE_HOST
                        ? TransportError::Kind::kConnect
                        : TransportError::Kind::kOther;
        return requestError(req, kind, detail);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

// Runs the transfer on the thread's multi handle until it ends, or until the context ends,
// which wakes the wait at once. Leaves the outcome in the transfer.
void perform(Transfer& transfer, ThreadHandles& handles, const Context& ctx) {
    curl_multi_add_handle(handles.multi, transfer.easy);
    {
        CallbackHandle wake_on_cancel = ctx.OnDone([waker = handles.waker] { waker->Wake(); });
        int running = 1;
        while (running > 0) {
            curl_multi_perform(handles.multi, &running);
            if (running == 0) {
                break;
            }
            if (ctx.Done()) {
                transfer.canceled = true;
                break;
            }
            // Sleeps until the socket is ready, a curl timer is due or the context ends.
            curl_multi_poll(handles.multi, nullptr, 0, 1000, nullptr);
        }
    }
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi, &pending)) {
        if (msg->msg == CURLMSG_DONE) {
            transfer.code = msg->data.result;
        }
    }
    long opened = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &opened);
    handles.shared->CountConnections(opened);
    curl_multi_remove_handle(handles.multi, transfer.easy);
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
    InitCurlOnce();
    static std::atomic<uint64_t> next_id{0};
    shared_ = std::make_shared<ClientShared>(++next_id, options_.max_idle_connections);
}

Client::~Client() {
    // This thread's connections close now; other threads close theirs at their next request.
    RetiredClients::Instance().Retire(shared_->ID());
    threadCache().handles.erase(shared_->ID());
}

uint64_t Client::ConnectionsOpened() const {
    return shared_->ConnectionsOpened();
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
    if (ctx.Done()) {
        return requestError(req, TransportError::Kind::kCanceled, ctx.Err().Text(), {ctx.Err()});
    }

    // The effective limit: the client's timeout or the context's deadline, the earlier one.
    Duration limit = options_.timeout;
    bool limited_by_context = false;
    if (auto deadline = ctx.Deadline()) {
        Duration left = std::chrono::duration_cast<Duration>(*deadline - SteadyClock::now());
        if (limit <= Duration::zero() || left < limit) {
            limit = std::max(left, Duration(std::chrono::milliseconds(1)));
            limited_by_context = true;
        }
    }

    ThreadHandles& handles = handlesFor(shared_);
    if (handles.multi == nullptr || handles.easy == nullptr) {
        return requestError(req, TransportError::Kind::kOther, "cannot create a transfer");
    }
    curl_easy_reset(handles.easy.get());
    Transfer transfer{.request = req, .easy = handles.easy.get()};
    transfer.limit = options_.max_response_bytes;
    configure(transfer, options_, limit, shared_->Share());
    perform(transfer, handles, ctx);
    return classify(transfer, ctx, options_, limited_by_context);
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
