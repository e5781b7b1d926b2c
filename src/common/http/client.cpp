#include "common/http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

namespace trevask::http {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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

struct Transfer {
    ClientResponse response;
    size_t limit = 0;
    bool too_large = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->response.body.size() + n > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100 Continue) starts over.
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

// A multi handle that the context's cancellation can wake from another thread; the flag keeps
// a late wake-up away from a handle that is gone.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;  // Guarded by mu.

    void Wake() {
        std::lock_guard lock(mu);
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
    }
    void Detach() {
        std::lock_guard lock(mu);
        multi = nullptr;
    }
};

}  // namespace

// Connection cache, DNS cache and TLS sessions shared by every request of one client.
struct Client::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
    globalInit();
    shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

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

    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return requestError(req, TransportError::Kind::kOther, "cannot create a transfer");
    }
    Transfer transfer;
    transfer.limit = options_.max_response_bytes;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (limit > Duration::zero()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (!options_.verify_tls) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options_.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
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
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    auto waker = std::make_shared<Waker>();
    CURLM* multi = curl_multi_init();
    waker->multi = multi;
    curl_multi_add_handle(multi, easy);
    CallbackHandle wake_on_cancel = ctx.OnDone([waker] { waker->Wake(); });

    bool canceled = false;
    int running = 1;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        if (running == 0) {
            break;
        }
        if (ctx.Done()) {
            canceled = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    wake_on_cancel.Reset();
    waker->Detach();

    CURLcode code = CURLE_OK;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
        }
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (canceled || (code != CURLE_OK && ctx.Done())) {
        Error cause = ctx.Err();
        return requestError(req,
                            Is(cause, ErrDeadlineExceeded) ? TransportError::Kind::kTimeout
                                                           : TransportError::Kind::kCanceled,
                            cause.Text(), {cause});
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        if (limited_by_context) {
            return requestError(req, TransportError::Kind::kTimeout, ErrDeadlineExceeded.Text(),
                                {ErrDeadlineExceeded});
        }
        return requestError(
            req, TransportError::Kind::kTimeout,
            fmt::format("{} (Client.Timeout of {} exceeded)", ErrDeadlineExceeded.Text(),
                        FormatDuration(options_.timeout)),
            {ErrDeadlineExceeded});
    }
    if (transfer.too_large) {
        return requestError(req, TransportError::Kind::kTooLarge,
                            fmt::format("response body larger than {} bytes", transfer.limit));
    }
    if (code != CURLE_OK) {
        std::string detail = errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(code);
        if (os_errno != 0) {
            std::string os = std::strerror(static_cast<int>(os_errno));
            for (char& c : os) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            detail += ": " + os;
        }
        auto kind = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST
                        ? TransportError::Kind::kConnect
                        : TransportError::Kind::kOther;
        return requestError(req, kind, detail);
    }
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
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
