#include "common/http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trevask::http {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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

// One request from configuration to its end. Owned by the caller of Do, which waits until the
// engine's thread has let go of it; the engine's thread alone touches the easy handle between
// the hand-over and `done`.
struct Transfer {
    const ClientRequest& request;
    EasyHandle easy;
    HeaderList headers;
    ClientResponse response;
    size_t limit = 0;
    bool too_large = false;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // Written by the engine's thread before `done`.
    CURLcode code = CURLE_OK;
    bool canceled = false;
    std::atomic<bool> done{false};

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

// The client's thread and its curl multi handle. Callers hand transfers over through a small
// locked queue and wake the thread; the thread adds them to the multi handle, drives every
// transfer's I/O, and marks each one done. Cancellations arrive the same way, by transfer ID,
// so a late cancellation never touches a transfer that has ended.
class ClientEngine {
 public:
    explicit ClientEngine(const ClientOptions& options) {
        globalInit();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientEngine::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientEngine::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~ClientEngine() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) {
            thread_.join();
        }
        idle_.clear();
        curl_multi_cleanup(multi_);
        curl_share_cleanup(share_);
    }

    ClientEngine(const ClientEngine&) = delete;
    ClientEngine& operator=(const ClientEngine&) = delete;

    // An easy handle with no options set, reused when one is idle.
    EasyHandle Take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                EasyHandle easy = std::move(idle_.back());
                idle_.pop_back();
                curl_easy_reset(easy.get());
                return easy;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void GiveBack(EasyHandle easy) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kIdleHandles) {
            idle_.push_back(std::move(easy));
        }
    }

    CURLSH* Share() const { return share_; }

    // Hands the transfer to the engine's thread; false when the engine is stopping.
    bool Submit(Transfer& transfer, uint64_t& id) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                return false;
            }
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { run(); });
            }
            id = ++next_id_;
            to_add_.emplace_back(id, &transfer);
        }
        curl_multi_wakeup(multi_);
        return true;
    }

    void Cancel(uint64_t id) {
        {
            std::lock_guard lock(mu_);
            to_cancel_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

    uint64_t ConnectionsOpened() const { return connections_.load(std::memory_order_relaxed); }

 private:
    static constexpr size_t kIdleHandles = 64;

    void run() {
        std::vector<std::pair<uint64_t, Transfer*>> adds;
        std::vector<uint64_t> cancels;
        for (;;) {
            bool stopping;
            {
                std::lock_guard lock(mu_);
                adds.swap(to_add_);
                cancels.swap(to_cancel_);
                stopping = stopping_;
            }
            for (auto& [id, transfer] : adds) {
                curl_easy_setopt(transfer->easy.get(), CURLOPT_PRIVATE, transfer);
                active_.emplace(id, transfer);
                by_handle_.emplace(transfer->easy.get(), id);
                curl_multi_add_handle(multi_, transfer->easy.get());
            }
            adds.clear();
            for (uint64_t id : cancels) {
                if (auto it = active_.find(id); it != active_.end()) {
                    finish(it->second, CURLE_ABORTED_BY_CALLBACK, /*canceled=*/true);
                }
            }
            cancels.clear();
            if (stopping) {
                while (!active_.empty()) {
                    finish(active_.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
                }
                return;
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int pending = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                Transfer* transfer = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
                if (transfer != nullptr) {
                    finish(transfer, msg->data.result, /*canceled=*/false);
                }
            }
            // Sleeps until a socket is ready, a curl timer is due or a caller wakes it.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // Takes the transfer out of the multi handle and lets its caller go on.
    void finish(Transfer* transfer, CURLcode code, bool canceled) {
        CURL* easy = transfer->easy.get();
        long opened = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
        connections_.fetch_add(static_cast<uint64_t>(opened), std::memory_order_relaxed);
        curl_multi_remove_handle(multi_, easy);
        if (auto it = by_handle_.find(easy); it != by_handle_.end()) {
            active_.erase(it->second);
            by_handle_.erase(it);
        }
        transfer->code = code;
        transfer->canceled = canceled;
        transfer->done.store(true, std::memory_order_release);
        transfer->done.notify_one();
    }

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ClientEngine*>(user)->share_locks_[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<ClientEngine*>(user)->share_locks_[data].unlock();
    }

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;  // DNS answers and TLS sessions of the easy handles
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;

    std::mutex mu_;
    std::vector<std::pair<uint64_t, Transfer*>> to_add_;  // Guarded by mu_.
    std::vector<uint64_t> to_cancel_;                     // Guarded by mu_.
    std::vector<EasyHandle> idle_;                        // Guarded by mu_.
    uint64_t next_id_ = 0;                                // Guarded by mu_.
    bool stopping_ = false;                               // Guarded by mu_.
    std::thread thread_;                                  // Started under mu_.

    // The engine thread's own bookkeeping.
    std::unordered_map<uint64_t, Transfer*> active_;
    std::unordered_map<CURL*, uint64_t> by_handle_;
    std::atomic<uint64_t> connections_{0};
};

}  // namespace detail

namespace {

using detail::Transfer;

// Sets every option of one request on a fresh (or reset) easy handle.
void configure(Transfer& t, const ClientOptions& options, Duration limit, CURLSH* share) {
    CURL* easy = t.easy.get();
    const ClientRequest& req = t.request;
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf.data());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (limit > Duration::zero()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (!options.verify_tls) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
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
        curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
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
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<detail::ClientEngine>(options_)) {}

Client::~Client() = default;

uint64_t Client::ConnectionsOpened() const {
    return engine_->ConnectionsOpened();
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

    Transfer transfer{.request = req, .easy = engine_->Take()};
    if (transfer.easy == nullptr) {
        return requestError(req, TransportError::Kind::kOther, "cannot create a transfer");
    }
    transfer.limit = options_.max_response_bytes;
    configure(transfer, options_, limit, engine_->Share());

    uint64_t id = 0;
    if (!engine_->Submit(transfer, id)) {
        return requestError(req, TransportError::Kind::kCanceled, "client is closing");
    }
    {
        // Registered after the hand-over, so that a cancellation always finds the transfer
        // queued or running; it is harmless once the transfer has ended.
        CallbackHandle on_cancel = ctx.OnDone([engine = engine_, id] { engine->Cancel(id); });
        transfer.done.wait(false, std::memory_order_acquire);
    }

    auto result = classify(transfer, ctx, options_, limited_by_context);
    engine_->GiveBack(std::move(transfer.easy));
    return result;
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
