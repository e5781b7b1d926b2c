// The only translation unit of the server that includes Beast and Asio: they are slow to
// compile, and nothing outside needs them.
#include "common/http/server.hpp"

#include "common/core/tasks.hpp"
#include "common/http/response_stream.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace trevask::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// Connections bound to the io_context of their I/O thread by type: no type-erased executor is
// copied, compared or destroyed on each operation, as it is with beast::tcp_stream.
using Executor = net::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor>;

// The most bytes of chunk extensions one chunk may carry; nothing here reads them.
constexpr size_t kMaxChunkExtensionBytes = 4096;
// One read takes at most this much; a connection's buffer holds the header limit and one read.
constexpr size_t kReadBytes = 64 * 1024;
// How many first bytes of a request are checked at once for a method and its space.
constexpr size_t kMaxMethodScan = 64;
// How long an I/O thread whose handler threw waits before it serves again.
constexpr auto kIoRestartBackoff = std::chrono::milliseconds(100);

// Whether [p, end) holds the blank line that ends a header block.
bool endsHeaderBlock(const char* p, const char* end) {
    while (end - p >= 4) {
        p = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p - 3)));
        if (p == nullptr) {
            return false;
        }
        if (memcmp(p, "\r\n\r\n", 4) == 0) {
            return true;
        }
        p++;
    }
    return false;
}

// Whether bytes received so far can begin a request line: a method is a token of RFC 9110
// followed by a space. Bytes that cannot (a TLS handshake, a binary protocol) are refused as soon
// as they arrive, rather than when the header block would have ended.
bool canBeginRequestLine(const char* p, size_t n) {
    static constexpr auto kTokenOctets = [] {
        std::array<bool, 256> allowed{};
        for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) {
            allowed[c] = true;
        }
        for (int c = '0'; c <= '9'; c++) {
            allowed[c] = true;
        }
        for (int c = 'A'; c <= 'Z'; c++) {
            allowed[c] = true;
            allowed[c - 'A' + 'a'] = true;
        }
        return allowed;
    }();
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == ' ') {
            return i > 0;
        }
        if (!kTokenOctets[c]) {
            return false;
        }
    }
    return true;
}

// The transfer codings of a request, all Transfer-Encoding lines joined: 0 when chunked comes
// last and alone, 501 when other codings come before it (none is implemented), 400 otherwise.
int checkTransferCodings(std::string_view list) {
    std::vector<std::string_view> codings;
    for (std::string_view rest = list; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view coding = TrimSpace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!coding.empty()) {
            codings.push_back(coding);
        }
    }
    if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) {
        return 400;
    }
    for (size_t i = 0; i + 1 < codings.size(); i++) {
        if (EqualsIgnoreCase(codings[i], "chunked")) {
            return 400;
        }
    }
    return codings.size() > 1 ? 501 : 0;
}

// Fills a Request straight from the wire, so that header fields of any size up to the header
// limit are kept (Beast's own field container stores a field's length in 16 bits), and refuses
// what RFC 9112 says a server must refuse, where Beast itself is lenient.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
    RequestParser(Request& request, size_t header_limit)
        : request_(request), header_limit_(header_limit) {}

    // The status to answer a refused request with; 0 when Beast's own error decides.
    int Refusal() const { return refusal_; }

 private:
    void refuse(beast::error_code& ec, int status) {
        refusal_ = status;
        ec = bhttp::error::bad_value;
    }

    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code& ec) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = version;
        block_bytes_ = method.size() + target.size() + 12;
        // Only origin-form, and "*" for OPTIONS: the absolute form would let a request name a
        // host of its own.
        bool origin_form = target.starts_with('/');
        bool asterisk = target == "*" && method == "OPTIONS";
        if (!origin_form && !asterisk) {
            refuse(ec, 400);
        }
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = bhttp::error::bad_method;
    }
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        block_bytes_ += name.size() + value.size() + 4;
        if (in_trailer_) {
            // Trailers count towards the header limit and are dropped: merged into the headers,
            // they could add what the headers never said.
            if (block_bytes_ > header_limit_) {
                ec = bhttp::error::header_limit;
            }
            return;
        }
        if (field == bhttp::field::host) {
            hosts_++;
        } else if (field == bhttp::field::transfer_encoding) {
            transfer_encoding_ = true;
            if (!transfer_codings_.empty()) {
                transfer_codings_ += ',';
            }
            transfer_codings_.append(value.data(), value.size());
        }
        request_.headers.Add(std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code& ec) override {
        in_trailer_ = true;
        if (hosts_ > 1 || (hosts_ == 0 && request_.version >= 11)) {
            refuse(ec, 400);
            return;
        }
        if (transfer_encoding_) {
            int status = request_.version < 11 ? 400 : checkTransferCodings(transfer_codings_);
            if (status != 0) {
                refuse(ec, status);
            }
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           beast::error_code&) override {
        if (length) {
            request_.body.reserve(static_cast<size_t>(*length));
        }
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                              beast::error_code& ec) override {
        if (extensions.size() > kMaxChunkExtensionBytes) {
            refuse(ec, 400);
        }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Request& request_;
    const size_t header_limit_;
    size_t block_bytes_ = 0;  // request line, header and trailer fields so far
    bool in_trailer_ = false;
    int hosts_ = 0;
    bool transfer_encoding_ = false;
    std::string transfer_codings_;  // every Transfer-Encoding line, joined
    int refusal_ = 0;
};

// A fixed set of threads taking tasks from a bounded queue. A task handed to an idle worker
// wakes that one worker through its own signal: no thread contends for a shared condition
// variable, and the most recently idle worker, whose stack and caches are warm, goes first.
class WorkerPool {
 public:
    WorkerPool(int threads, size_t queue_limit) : limit_(queue_limit) {
        workers_.reserve(static_cast<size_t>(std::max(1, threads)));
        for (int i = 0; i < std::max(1, threads); i++) {
            workers_.push_back(std::make_unique<Worker>());
        }
        for (auto& w : workers_) {
            w->thread = std::thread([this, raw = w.get()] {
                NameThisThread("http-worker");
                run(*raw);
            });
        }
    }
    ~WorkerPool() { Stop(); }

    // False when the queue is full or the pool has stopped.
    bool Submit(std::function<void()> task) {
        Worker* idle = nullptr;
        {
            std::lock_guard lock(mu_);
            if (stopped_ || queue_.size() >= limit_) {
                return false;
            }
            queue_.push_back(std::move(task));
            if (!idle_.empty()) {
                idle = idle_.back();
                idle_.pop_back();
            }
        }
        if (idle != nullptr) {
            idle->Wake();
        }
        return true;
    }

    // Runs what is queued, then joins the threads.
    void Stop() {
        std::vector<Worker*> idle;
        {
            std::lock_guard lock(mu_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            idle.swap(idle_);
        }
        for (Worker* w : idle) {
            w->Wake();
        }
        for (auto& w : workers_) {
            w->thread.join();
        }
    }

 private:
    // A condition variable with one waiter, which sleeps in the kernel at once (a semaphore
    // of libstdc++ spins and yields first, which costs a core on a small machine).
    struct Worker {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;  // Guarded by mu.
        std::thread thread;

        void Wake() {
            {
                std::lock_guard lock(mu);
                woken = true;
            }
            cv.notify_one();
        }
        void Sleep() {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return woken; });
            woken = false;
        }
    };

    void run(Worker& self) {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mu_);
                if (!queue_.empty()) {
                    task = std::move(queue_.front());
                    queue_.pop_front();
                } else if (stopped_) {
                    return;
                } else {
                    idle_.push_back(&self);
                }
            }
            if (task) {
                // A task that throws is reported and the worker takes the next one.
                RunGuarded("http-worker", task);
            } else {
                self.Sleep();
            }
        }
    }

    const size_t limit_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;  // Guarded by mu_.
    std::vector<Worker*> idle_;                // Guarded by mu_; the most recent last.
    bool stopped_ = false;                     // Guarded by mu_.
    std::vector<std::unique_ptr<Worker>> workers_;
};

// Cancels the context of a request that runs on a worker when its client goes away: a client
// that closes its connection while its request waits on Nomad releases that call. The sockets
// of such requests are watched by one thread for the peer's close (EPOLLRDHUP) on an epoll set
// of their own, beside the I/O threads' set; a request leaves the set before its answer is
// written, so the socket is open for as long as it is in it. Thread-safe.
class ClientWatch {
 public:
    ClientWatch() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        if (epoll_ >= 0 && wake_ >= 0) {
            epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
            thread_ = std::thread([this] { RunGuarded("http-client-watch", [this] { run(); }); });
        }
    }
    ~ClientWatch() {
        if (thread_.joinable()) {
            stopping_.store(true);
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof(one));
            thread_.join();
        }
        for (int fd : {epoll_, wake_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // Watches fd until Remove; cancel runs once when its peer closes. 0 when it cannot watch.
    uint64_t Add(int fd, CancelFunc cancel) {
        std::lock_guard lock(mu_);
        const uint64_t token = ++next_token_;
        epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = token}};
        if (!thread_.joinable() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return 0;
        }
        watched_.emplace(token, Watched{fd, std::move(cancel)});
        return token;
    }

    void Remove(uint64_t token) {
        if (token == 0) {
            return;
        }
        std::lock_guard lock(mu_);
        auto it = watched_.find(token);
        if (it == watched_.end()) {
            return;
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        watched_.erase(it);
    }

 private:
    struct Watched {
        int fd;
        CancelFunc cancel;
    };

    void run() {
        epoll_event events[64];
        while (!stopping_.load()) {
            int n = ::epoll_wait(epoll_, events, 64, -1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return;
            }
            std::lock_guard lock(mu_);
            for (int i = 0; i < n; i++) {
                // A token removed in the meantime is gone from the map: its socket may be
                // another connection's by now.
                if (auto it = watched_.find(events[i].data.u64); it != watched_.end()) {
                    it->second.cancel();
                }
            }
        }
    }

    const int epoll_;
    const int wake_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::map<uint64_t, Watched> watched_;  // Guarded by mu_.
    uint64_t next_token_ = 0;              // Guarded by mu_.
    std::thread thread_;
};

const std::string& httpDate() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cached_second = now;
    }
    return cached;
}

bool statusHasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Splits the request target (a path, or "*") into a decoded path and the raw query; false for a
// malformed one.
bool splitTarget(Request& req) {
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    req.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    auto decoded = PercentDecode(path);
    if (!decoded) {
        return false;
    }
    req.path = decoded->empty() ? "/" : std::move(*decoded);
    return true;
}

// Which octets may stand in a header name (RFC 9110 tchar) and in a value (anything but
// controls other than HTAB; obs-text is allowed).
struct HeaderOctets {
    std::array<bool, 256> name{};
    std::array<bool, 256> value{};
    constexpr HeaderOctets() {
        for (int c = 0; c < 256; c++) {
            value[c] = c == '\t' || (c >= 0x20 && c != 0x7f);
            name[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                          std::string_view::npos;
        }
    }
};
constexpr HeaderOctets kHeaderOctets;

// Appends text when every octet is allowed by the table; false, appending part of it, when not.
bool appendChecked(std::string& out, std::string_view text, const std::array<bool, 256>& allowed) {
    for (char c : text) {
        if (!allowed[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    out.append(text);
    return true;
}

// Writes the response into out, reusing its capacity, and checks each header on the way. A name
// or value that cannot be sent as it is (a line break would start a header of its own) stops
// the writing: the result is false and *bad_header names the field.
bool serializeInto(std::string& out, const Response& resp, bool head, bool close,
                   const std::string** bad_header) {
    out.clear();
    out.reserve(256 + resp.body.size());
    std::string_view reason = StatusText(resp.status);
    out.append("HTTP/1.1 ").append(std::to_string(resp.status)).append(" ");
    out.append(reason.empty() ? "status code " + std::to_string(resp.status) : reason);
    out.append("\r\n");
    for (const auto& [name, value] : resp.headers.All()) {
        if (name.empty() || !appendChecked(out, name, kHeaderOctets.name) ||
            !appendChecked(out.append(": "), value, kHeaderOctets.value)) {
            *bad_header = &name;
            return false;
        }
        out.append("\r\n");
    }
    if (statusHasBody(resp.status) && !resp.headers.Has("Content-Length") && !resp.stream) {
        out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (close) {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n");
    if (!head && statusHasBody(resp.status) && !resp.stream) {
        out.append(resp.body);
    }
    return true;
}

}  // namespace

class Server::Impl {
 public:
    class Session;

    // One I/O thread: its io_context and the connections that live on it.
    // Members are destroyed in reverse order: the io_context goes before the session set, so
    // sessions still queued in it can leave the set as they are destroyed.
    struct IoThread {
        std::unordered_set<Session*> sessions;  // Touched only on this thread.
        net::io_context io{1};
        std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
        std::thread thread;
    };

    // One request and what is built for it; shared with a worker while the chain runs there.
    struct Exchange {
        Request request;
        Response response;
        std::optional<RequestContext> context;
        // A request on a worker: its own context's end, and its place in the client watch.
        CancelFunc cancel;
        uint64_t watch = 0;

        // The chain has run: the client no longer matters, and the context leaves its parent.
        void Finished(ClientWatch& watch_set) {
            watch_set.Remove(watch);
            cancel();
        }
    };

    class Session : public std::enable_shared_from_this<Session> {
     public:
        Session(Socket socket, IoThread& io, Impl& server)
            : stream_(std::move(socket)),
              io_(io),
              server_(server),
              buffer_(server.settings_.max_header_bytes + kReadBytes) {
            io_.sessions.insert(this);
            // The peer does not change for the life of the connection; ask the kernel once.
            beast::error_code ec;
            auto peer = stream_.socket().remote_endpoint(ec);
            if (!ec) {
                std::string ip = peer.address().to_string();
                peer_ = peer.address().is_v6() ? "[" + ip + "]:" + std::to_string(peer.port())
                                               : ip + ":" + std::to_string(peer.port());
            }
        }
        ~Session() {
            if (body_) {
                body_->Attach(nullptr);
                body_->Cancel();
            }
            io_.sessions.erase(this);
            server_.connectionClosed();
        }

        void Start() { readNext(); }

        // Idle connections close, and so do streamed answers, which could go on for hours.
        void CloseIfIdle() {
            std::lock_guard lock(*handoff_);
            if (state_ == State::kIdle || state_ == State::kStreaming) {
                close();
            }
        }
        void Close() {
            std::lock_guard lock(*handoff_);
            close();
        }

        // Ends an exchange on the worker that ran its chain. A plain answer that the socket
        // takes whole at once is written from here, and the connection waits for its next
        // request without waking its I/O thread: that wake-up was a third of the thread hops of
        // a request. Anything else (a streamed body, a closing connection, a peer that reads
        // slowly, a shutdown) goes on on the I/O thread.
        static void FinishOnWorker(std::shared_ptr<Session> self) {
            // The lock outlives the session, which may end on its I/O thread as soon as the
            // next read is armed.
            std::shared_ptr<std::mutex> handoff = self->handoff_;
            std::lock_guard lock(*handoff);
            Session& s = *self;
            net::io_context& io = s.io_.io;
            if (s.state_ != State::kProcessing || s.close_after_ || s.server_.shutting_down_ ||
                s.exchange_->response.stream) {
                net::post(io, [self = std::move(self)] { self->respond(); });
                return;
            }
            s.prepareAnswer();
            const Sent sent = s.sendAtOnce();
            if (sent == Sent::kWholeAndIdle) {
                s.awaitRequest(std::move(self));  // the last touch of the session here
                return;
            }
            net::post(io, [self = std::move(self), sent] { self->afterSend(sent); });
        }

     private:
        enum class State { kIdle, kReading, kProcessing, kWriting, kStreaming, kClosed };

        void readNext() {
            if (server_.shutting_down_) {
                close();
                return;
            }
            if (buffer_.size() > 0) {
                beginRequest();
                return;
            }
            awaitRequest(shared_from_this());
        }

        // Waiting for the next request is bounded by the idle timeout; once its first bytes
        // arrive, the read timeout applies. Takes the caller's reference, so that a worker
        // arming the read keeps none.
        void awaitRequest(std::shared_ptr<Session> self) {
            state_ = State::kIdle;
            stream_.expires_after(server_.settings_.idle_timeout);
            stream_.async_read_some(buffer_.prepare(16 * 1024),
                                    [self = std::move(self)](beast::error_code ec, size_t n) {
                                        if (ec) {
                                            self->close();
                                            return;
                                        }
                                        self->buffer_.commit(n);
                                        self->beginRequest();
                                    });
        }

        void beginRequest() {
            state_ = State::kReading;
            server_.requestStarted();
            counted_ = true;
            exchange_ = std::make_shared<Exchange>();
            parser_.emplace(exchange_->request, server_.settings_.max_header_bytes);
            parser_->header_limit(static_cast<std::uint32_t>(
                std::min<size_t>(server_.settings_.max_header_bytes, UINT32_MAX)));
            parser_->body_limit(server_.settings_.max_body_bytes);
            stream_.expires_after(server_.settings_.read_timeout);
            scanned_ = 0;
            readHeader();
        }

        // Reads until the buffer holds the whole header block, then parses it in one pass. Only
        // the new bytes are searched for the block's end, so a block at the limit costs one
        // memchr pass instead of the parser's byte loop after every read.
        void readHeader() {
            const auto* data = static_cast<const char*>(buffer_.data().data());
            const size_t size = buffer_.size();
            if (scanned_ < kMaxMethodScan) {
                if (!canBeginRequestLine(data, std::min(size, kMaxMethodScan))) {
                    writeRaw(server_.ownAnswer(400, "400 Bad Request"));
                    return;
                }
            }
            const size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
            if (endsHeaderBlock(data + from, data + size)) {
                parseHeader();
                return;
            }
            scanned_ = size;
            if (size > server_.settings_.max_header_bytes) {
                readFailed(bhttp::error::header_limit);
                return;
            }
            stream_.async_read_some(buffer_.prepare(kReadBytes), [self = shared_from_this()](
                                                                     beast::error_code ec,
                                                                     size_t n) {
                if (ec) {
                    self->readFailed(ec == net::error::eof ? bhttp::error::partial_message : ec);
                    return;
                }
                self->buffer_.commit(n);
                self->readHeader();
            });
        }

        void parseHeader() {
            beast::error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (!ec && !parser_->is_header_done()) {
                ec = bhttp::error::header_limit;  // the block ends past the limit
            }
            onHeader(ec);
        }

        void onHeader(beast::error_code ec) {
            if (ec) {
                readFailed(ec);
                return;
            }
            if (EqualsIgnoreCase(exchange_->request.headers.Get("Expect"), "100-continue") &&
                !parser_->is_done()) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                net::async_write(stream_, net::buffer(kContinue),
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (ec) {
                                         self->close();
                                         return;
                                     }
                                     self->readBody();
                                 });
                return;
            }
            readBody();
        }

        void readBody() {
            if (parser_->is_done()) {
                onRequest();
                return;
            }
            bhttp::async_read(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) {
                                      self->readFailed(ec);
                                      return;
                                  }
                                  self->onRequest();
                              });
        }

        void readFailed(beast::error_code ec) {
            const int refusal = parser_ ? parser_->Refusal() : 0;
            const bool in_body = parser_ && parser_->is_header_done();
            if (refusal == 501) {
                writeRaw(server_.ownAnswer(501, "501 Not Implemented: transfer coding"));
            } else if (refusal != 0) {
                writeRaw(server_.ownAnswer(400, "400 Bad Request"));
            } else if (ec == bhttp::error::header_limit ||
                       (ec == bhttp::error::buffer_overflow && !in_body)) {
                writeRaw(server_.ownAnswer(431, "431 Request Header Fields Too Large"));
            } else if (ec == bhttp::error::body_limit) {
                Response resp = server_.plainAnswer(413, "413 Request Entity Too Large");
                if (server_.settings_.body_too_large) {
                    server_.settings_.body_too_large(resp);
                }
                writeRaw(server_.serializeOwn(resp));
            } else if (ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                writeRaw(server_.ownAnswer(400, "400 Bad Request"));
            } else {
                close();
            }
        }

        void onRequest() {
            Request& req = exchange_->request;
            bool keep_alive = parser_->keep_alive();
            parser_.reset();
            if (!splitTarget(req)) {
                writeRaw(server_.ownAnswer(400, "400 Bad Request: invalid URL escape"));
                return;
            }
            req.remote_addr = peer_;
            close_after_ = !keep_alive || server_.shutting_down_;
            state_ = State::kProcessing;
            stream_.expires_never();

            // Every request shares the server's context: it ends when a shutdown gives up
            // waiting, so handlers still working learn that their answer is not wanted.
            exchange_->context.emplace(exchange_->request, exchange_->response, *server_.router_);
            exchange_->context->SetCtx(server_.requests_ctx_.ctx);
            RouteMatch match = server_.router_->Find(req.method, req.path);

            if (match.dispatch == Dispatch::kWorker) {
                // Its own context, ended when the client goes away while it runs, or once an
                // answer could no longer be written in time.
                const Duration limit = server_.settings_.write_timeout;
                auto [ctx, cancel] = limit > Duration::zero()
                                         ? WithTimeout(server_.requests_ctx_.ctx, limit)
                                         : WithCancel(server_.requests_ctx_.ctx);
                exchange_->context->SetCtx(ctx);
                exchange_->cancel = cancel;
                exchange_->watch =
                    server_.client_watch_.Add(stream_.socket().native_handle(), cancel);
                bool queued =
                    server_.workers_.Submit([self = shared_from_this(), exchange = exchange_,
                                             match = std::move(match)]() mutable {
                        self->server_.runChain(*exchange, match);
                        exchange->Finished(self->server_.client_watch_);
                        // Hands on the only reference, so the session always ends on its own
                        // thread.
                        FinishOnWorker(std::move(self));
                    });
                if (!queued) {
                    exchange_->Finished(server_.client_watch_);
                    exchange_->response =
                        server_.plainAnswer(503, "503 Service Unavailable: server busy");
                    respond();
                }
                return;
            }
            server_.runChain(*exchange_, match);
            respond();
        }

        void respond() {
            if (state_ == State::kClosed) {
                return;
            }
            const bool plain = !close_after_ && !exchange_->response.stream;
            prepareAnswer();
            if (!plain || server_.shutting_down_) {
                write();
                return;
            }
            const Sent sent = sendAtOnce();
            if (sent == Sent::kWholeAndIdle) {
                awaitRequest(shared_from_this());
                return;
            }
            afterSend(sent);
        }

        // How a plain answer fared with one non-blocking send.
        enum class Sent {
            kWholeAndIdle,  // all of it went out and no further request is buffered
            kRest,          // the socket took part of it, or it went out before a pipelined
                            // request: the rest, if any, and that request go the usual way
            kFailed,
        };

        // Sends out_ without waiting: the one syscall of a plain answer whose peer reads, with
        // no write operation, timer and completion queued for it. Keeps what was not sent.
        Sent sendAtOnce() {
            const ssize_t sent = ::send(stream_.socket().native_handle(), out_.data(), out_.size(),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kRest : Sent::kFailed;
            }
            out_.erase(0, static_cast<size_t>(sent));
            if (!out_.empty() || buffer_.size() > 0) {
                return Sent::kRest;
            }
            finishCount();
            return Sent::kWholeAndIdle;
        }

        // On the I/O thread, after a send that did not end the exchange.
        void afterSend(Sent sent) {
            if (sent == Sent::kFailed) {
                close();
            } else {
                write();  // the rest, if any; then the next request as usual
            }
        }

        // Serializes the exchange's answer into out_ and lets the exchange go.
        void prepareAnswer() {
            Exchange& ex = *exchange_;
            close_after_ = close_after_ || server_.shutting_down_;
            const bool head = ex.request.method == "HEAD";
            if (ex.response.stream) {
                if (head || !statusHasBody(ex.response.status)) {
                    ex.response.stream->Cancel();
                    ex.response.stream.reset();
                } else {
                    body_ = ex.response.stream;
                    close_after_ = true;
                    ex.response.headers.Set("Transfer-Encoding", "chunked");
                }
            }
            const std::string* bad_header = nullptr;
            if (!serializeInto(out_, ex.response, head, close_after_, &bad_header)) {
                server_.refusedResponse(ex, *bad_header);
                if (!serializeInto(out_, server_.plainAnswer(500, "500 Internal Server Error"),
                                   head, close_after_, &bad_header)) {
                    out_ = server_.ownAnswer(500, "500 Internal Server Error");
                }
            }
            exchange_.reset();
        }

        void writeRaw(std::string bytes) {
            close_after_ = true;
            out_ = std::move(bytes);
            write();
        }

        void write() {
            state_ = State::kWriting;
            stream_.expires_after(server_.settings_.write_timeout);
            net::async_write(
                stream_, net::buffer(out_),
                [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
        }

        void onWritten(beast::error_code ec) {
            if (body_ && !ec && state_ == State::kWriting) {
                startStreaming();
                return;
            }
            finishCount();
            out_.clear();
            if (ec || close_after_) {
                close();
                return;
            }
            readNext();
        }

        void finishCount() {
            if (counted_) {
                counted_ = false;
                server_.requestFinished();
            }
        }

        // The head of a streamed answer is out: from now on the body's writer wakes this
        // connection, and the peer is watched so that its going away ends the stream at once.
        void startStreaming() {
            if (server_.shutting_down_) {
                close();
                return;
            }
            state_ = State::kStreaming;
            out_.clear();
            stream_.expires_never();
            std::weak_ptr<Session> weak = weak_from_this();
            net::io_context& io = io_.io;
            body_->Attach([weak, &io] {
                net::post(io, [weak] {
                    if (auto self = weak.lock()) {
                        self->pump();
                    }
                });
            });
            watchPeer();
            pump();
        }

        // Sends what the writer has put into the body as one chunk, and the last chunk once it
        // finished. One write at a time; the writer's wake-ups come back here.
        void pump() {
            if (state_ != State::kStreaming || chunk_writing_) {
                return;
            }
            ResponseStream::Taken taken = body_->Take();
            if (taken.data.empty() && !taken.finished) {
                return;
            }
            out_.clear();
            if (!taken.data.empty()) {
                out_.append(fmt::format("{:x}\r\n", taken.data.size()));
                out_.append(taken.data);
                out_.append("\r\n");
            }
            const bool last = taken.finished;
            if (last) {
                out_.append("0\r\n\r\n");
            }
            chunk_writing_ = true;
            stream_.expires_after(server_.settings_.write_timeout);
            net::async_write(stream_, net::buffer(out_),
                             [self = shared_from_this(), last](beast::error_code ec, size_t) {
                                 self->chunk_writing_ = false;
                                 if (ec || last) {
                                     self->close();
                                     return;
                                 }
                                 self->stream_.expires_never();
                                 self->pump();
                             });
        }

        // Reads (and drops) whatever the peer sends while the answer streams; the end of its
        // side of the connection means it went away.
        void watchPeer() {
            stream_.socket().async_wait(
                tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                    if (self->state_ != State::kStreaming) {
                        return;
                    }
                    std::array<char, 4096> scratch;
                    size_t n = 0;
                    if (!ec) {
                        n = self->stream_.socket().read_some(net::buffer(scratch), ec);
                    }
                    if (ec || n == 0) {
                        self->close();
                        return;
                    }
                    self->watchPeer();
                });
        }

        void close() {
            if (state_ == State::kClosed) {
                return;
            }
            state_ = State::kClosed;
            if (body_) {
                body_->Attach(nullptr);
                body_->Cancel();
            }
            finishCount();
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            stream_.close();
        }

        Stream stream_;
        IoThread& io_;
        Impl& server_;
        beast::flat_buffer buffer_;
        std::optional<RequestParser> parser_;
        std::shared_ptr<Exchange> exchange_;
        std::shared_ptr<ResponseStream> body_;  // the body of a streamed answer
        // Held by a worker that finishes an exchange and by the shutdown's closing of
        // connections, which are the only times two threads reach the session.
        std::shared_ptr<std::mutex> handoff_ = std::make_shared<std::mutex>();
        bool chunk_writing_ = false;
        std::string out_;
        std::string peer_;    // "ip:port" of the client
        size_t scanned_ = 0;  // bytes of the buffer searched for the header block's end
        State state_ = State::kIdle;
        bool close_after_ = false;
        bool counted_ = false;
    };

    Impl(ServerSettings settings, std::shared_ptr<const Router> router, logger::Logger log)
        : settings_(std::move(settings)),
          router_(std::move(router)),
          log_(std::move(log)),
          workers_(settings_.worker_threads, settings_.worker_queue) {
        int n = settings_.io_threads > 0
                    ? settings_.io_threads
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < n; i++) {
            threads_.push_back(std::make_unique<IoThread>());
        }
        acceptor_.emplace(threads_[0]->io);
    }

    ~Impl() {
        bool open;
        {
            std::lock_guard lock(mu_);
            open = serving_ && !stopped_;
        }
        if (open) {
            auto [ended, cancel] = WithCancel(Context::Background());
            cancel();
            (void)Shutdown(ended);
        }
        stopThreads();
        workers_.Stop();
    }

    Status Listen() {
        std::string address = fmt::format("{}:{}", settings_.host, settings_.port);
        beast::error_code ec;
        tcp::endpoint endpoint;
        if (settings_.host.empty()) {
            endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(settings_.port));
        } else {
            tcp::resolver resolver(threads_[0]->io);
            auto results = resolver.resolve(settings_.host, std::to_string(settings_.port),
                                            tcp::resolver::passive, ec);
            if (ec || results.empty()) {
                return Error::New(fmt::format("listen tcp {}: lookup {}: {}", address,
                                              settings_.host, ec ? ec.message() : "no such host"));
            }
            endpoint = results.begin()->endpoint();
            for (const auto& r : results) {
                if (r.endpoint().address().is_v4()) {
                    endpoint = r.endpoint();
                    break;
                }
            }
        }
        auto fail = [&](std::string_view what) {
            return Error::New(fmt::format("listen tcp {}: {}: {}", address, what, ec.message()));
        };
        acceptor_->open(endpoint.protocol(), ec);
        if (ec) {
            return fail("socket");
        }
        acceptor_->set_option(net::socket_base::reuse_address(true), ec);
        acceptor_->bind(endpoint, ec);
        if (ec) {
            acceptor_->close();
            return fail("bind");
        }
        acceptor_->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor_->close();
            return fail("listen");
        }
        port_ = acceptor_->local_endpoint().port();
        connection_limit_ = connectionLimit();
        return Ok();
    }

    // max_connections, lowered so that descriptors stay free for outbound calls (a quarter of
    // the open file limit at most), after raising the soft limit to the hard one.
    size_t connectionLimit() const {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return settings_.max_connections;
        }
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        if (limit.rlim_cur == RLIM_INFINITY) {
            return settings_.max_connections;
        }
        const auto files = static_cast<size_t>(limit.rlim_cur);
        const size_t reserve = std::min(settings_.fd_reserve, files / 4);
        const size_t fits = files - reserve;
        if (fits < settings_.max_connections) {
            log_.Info("Connection limit lowered to fit the open file limit",
                      {{"max_connections", fits}, {"open_file_limit", files}});
            return fits;
        }
        return settings_.max_connections;
    }

    Status Serve() {
        // Once serving_ is set, Shutdown leaves the acceptor to the acceptor's thread; before,
        // it closes the acceptor itself. Deciding under mu_ keeps the two from racing.
        {
            std::lock_guard lock(mu_);
            if (shutting_down_) {
                return ErrServerClosed;
            }
            serving_ = true;
        }
        if (!acceptor_->is_open()) {
            if (auto listened = Listen(); !listened) {
                std::lock_guard lock(mu_);
                serving_ = false;
                return listened;
            }
        }
        accept();
        for (auto& t : threads_) {
            t->work.emplace(t->io.get_executor());
            IoThread* raw = t.get();
            t->thread = std::thread([this, raw] {
                NameThisThread("http-io");
                runIo(*raw);
            });
        }
        std::unique_lock lock(mu_);
        stopped_cv_.wait(lock, [&] { return stopped_; });
        lock.unlock();
        stopThreads();
        return ErrServerClosed;
    }

    Status Shutdown(const Context& ctx) {
        bool serving;
        {
            std::lock_guard lock(mu_);
            shutting_down_ = true;
            serving = serving_;
        }
        // Stop accepting and close connections that wait for a request.
        net::post(threads_[0]->io, [this] {
            beast::error_code ec;
            acceptor_->close(ec);
        });
        for (auto& t : threads_) {
            net::post(t->io, [raw = t.get()] {
                std::vector<Session*> idle(raw->sessions.begin(), raw->sessions.end());
                for (Session* s : idle) {
                    s->CloseIfIdle();
                }
            });
        }
        Error result;
        {
            std::unique_lock lock(mu_);
            while (active_ > 0 && serving_) {
                if (ctx.Done()) {
                    result = ctx.Err();
                    requests_ctx_.cancel();
                    break;
                }
                active_cv_.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        // Whatever is left is closed now.
        for (auto& t : threads_) {
            net::post(t->io, [raw = t.get()] {
                std::vector<Session*> all(raw->sessions.begin(), raw->sessions.end());
                for (Session* s : all) {
                    s->Close();
                }
            });
        }
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        stopped_cv_.notify_all();
        if (!serving) {
            beast::error_code ec;
            acceptor_->close(ec);
        }
        return result;
    }

    void requestStarted() {
        std::lock_guard lock(mu_);
        active_++;
    }
    void requestFinished() {
        {
            std::lock_guard lock(mu_);
            active_--;
        }
        active_cv_.notify_all();
    }

    // Runs the chain; an exception that escaped every stage ends in a bare 500.
    void runChain(Exchange& ex, const RouteMatch& match) {
        try {
            router_->Serve(*ex.context, match);
        } catch (const std::exception& e) {
            log_.Error("Unhandled exception in request handler",
                       {{"path", ex.request.path}, {"error", e.what()}});
            crashed(ex);
        } catch (...) {
            log_.Error("Unhandled exception in request handler", {{"path", ex.request.path}});
            crashed(ex);
        }
    }

    void crashed(Exchange& ex) const {
        ex.response = plainAnswer(500, "500 Internal Server Error");
    }

    // An answer the server writes itself: plain text and the answer headers.
    Response plainAnswer(int status, std::string_view text) const {
        Response resp;
        resp.status = status;
        resp.headers = settings_.answer_headers;
        resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
        resp.body = std::string(text);
        return resp;
    }

    // The bytes of an answer after which the connection closes; answer headers that cannot be
    // sent are left out.
    std::string serializeOwn(const Response& resp) const {
        std::string out;
        const std::string* bad_header = nullptr;
        if (!serializeInto(out, resp, false, true, &bad_header)) {
            Response bare;
            bare.status = resp.status;
            bare.body = resp.body;
            serializeInto(out, bare, false, true, &bad_header);
        }
        return out;
    }
    std::string ownAnswer(int status, std::string_view text) const {
        return serializeOwn(plainAnswer(status, text));
    }

    // Logs why an answer was replaced by a 500: one of its headers could not be sent.
    void refusedResponse(const Exchange& ex, const std::string& header) const {
        std::string request_id = ex.response.headers.Get("X-Request-ID");
        if (!std::all_of(request_id.begin(), request_id.end(), [](char c) {
                return kHeaderOctets.value[static_cast<unsigned char>(c)];
            })) {
            request_id.clear();
        }
        log_.Error("Response refused: a header holds a character that cannot be sent",
                   {{"header", TruncateUTF8(header, 256)},
                    {"status", ex.response.status},
                    {"method", TruncateUTF8(ex.request.method, 64)},
                    {"path", TruncateUTF8(ex.request.path, 1024)},
                    {"request_id", request_id}});
    }

    void connectionClosed() {
        connections_.fetch_sub(1, std::memory_order_relaxed);
        if (settings_.connections_changed) {
            settings_.connections_changed(-1);
        }
    }

    int Port() const { return port_; }

 private:
    friend class Server;

    void accept() {
        IoThread& target = *threads_[next_thread_++ % threads_.size()];
        acceptor_->async_accept(
            target.io.get_executor(), [this, &target](beast::error_code ec, Socket socket) {
                if (ec == net::error::operation_aborted || !acceptor_->is_open()) {
                    return;
                }
                if (ec) {
                    acceptFailed(ec);
                    return;
                }
                accept_delay_ = Duration::zero();
                if (connections_.load(std::memory_order_relaxed) >= connection_limit_) {
                    // Accepted only to be closed: left in the backlog, it would wait for a slot
                    // and keep its client hanging.
                    beast::error_code ignored;
                    socket.close(ignored);
                    if (settings_.connection_refused) {
                        settings_.connection_refused();
                    }
                    accept();
                    return;
                }
                connections_.fetch_add(1, std::memory_order_relaxed);
                if (settings_.connections_changed) {
                    settings_.connections_changed(1);
                }
                net::post(target.io, [this, &target, socket = std::move(socket)]() mutable {
                    std::make_shared<Session>(std::move(socket), target, *this)->Start();
                });
                accept();
            });
    }

    // Out of descriptors or the like: waits 10 ms, doubling up to 1 s while it lasts, rather
    // than spin, and logs once a second at most.
    void acceptFailed(const beast::error_code& ec) {
        constexpr Duration kFirstDelay = std::chrono::milliseconds(10);
        constexpr Duration kMaxDelay = std::chrono::seconds(1);
        accept_delay_ = accept_delay_ == Duration::zero() ? kFirstDelay
                                                          : std::min(accept_delay_ * 2, kMaxDelay);
        auto now = SteadyClock::now();
        if (now - last_accept_log_ >= std::chrono::seconds(1)) {
            log_.Warn("Accept failed", {{"error", ec.message()},
                                        {"retry_in", accept_delay_},
                                        {"failures_not_logged", accept_failures_not_logged_}});
            last_accept_log_ = now;
            accept_failures_not_logged_ = 0;
        } else {
            accept_failures_not_logged_++;
        }
        retry_timer_.emplace(threads_[0]->io);
        retry_timer_->expires_after(accept_delay_);
        retry_timer_->async_wait([this](beast::error_code) { accept(); });
    }

    // A handler that throws out of run() is reported; the thread pauses briefly and runs the
    // connections' handlers again.
    void runIo(IoThread& t) {
        while (!RunGuarded("http-io", [&] { t.io.run(); })) {
            std::this_thread::sleep_for(kIoRestartBackoff);
        }
    }

    // Lets each io_context run out of work (Shutdown has closed every connection), then
    // joins its thread.
    void stopThreads() {
        for (auto& t : threads_) {
            t->work.reset();
        }
        for (auto& t : threads_) {
            if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) {
                t->thread.join();
            }
        }
    }

    ServerSettings settings_;
    std::shared_ptr<const Router> router_;
    logger::Logger log_;
    // Open connections, counted on acceptance and uncounted when their session ends; declared
    // before the I/O threads, whose sessions touch it as they go.
    std::atomic<size_t> connections_{0};
    size_t connection_limit_ = 0;  // set by Listen
    // Before the workers, which leave it as they finish.
    ClientWatch client_watch_;
    WorkerPool workers_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> retry_timer_;
    // Used on the acceptor's thread only.
    size_t next_thread_ = 0;
    Duration accept_delay_{};
    SteadyTime last_accept_log_{};
    int64_t accept_failures_not_logged_ = 0;
    int port_ = 0;

    // The context of every request; cancelled when a shutdown stops waiting for them.
    CancelableContext requests_ctx_ = WithCancel(Context::Background());
    std::atomic<bool> shutting_down_{false};
    std::mutex mu_;
    std::condition_variable active_cv_;
    std::condition_variable stopped_cv_;
    int active_ = 0;        // Guarded by mu_.
    bool serving_ = false;  // Guarded by mu_.
    bool stopped_ = false;  // Guarded by mu_.
};

Server::Server(ServerSettings settings, std::shared_ptr<const Router> router, logger::Logger log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(router), std::move(log))) {}

Server::~Server() = default;

std::string Server::Address() const {
    return fmt::format("{}:{}", impl_->settings_.host, impl_->settings_.port);
}

Status Server::Listen() {
    return impl_->Listen();
}
int Server::Port() const {
    return impl_->Port();
}
Status Server::Serve() {
    return impl_->Serve();
}

Status Server::ListenAndServe() {
    if (auto listened = impl_->Listen(); !listened) {
        return listened;
    }
    return impl_->Serve();
}

Status Server::Shutdown(const Context& ctx) {
    return impl_->Shutdown(ctx);
}

}  // namespace trevask::http
