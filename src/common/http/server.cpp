// The only translation unit of the server that includes Beast and Asio: they are slow to
// compile, and nothing outside needs them.
#include "common/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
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

// Fills a Request straight from the wire, so that header fields of any size up to the header
// limit are kept (Beast's own field container stores a field's length in 16 bits).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
    explicit RequestParser(Request& request) : request_(request) {}

 private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = bhttp::error::bad_method;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        request_.headers.Add(std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code&) override {}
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
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Request& request_;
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
            w->thread = std::thread([this, raw = w.get()] { run(*raw); });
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
                task();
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

std::string httpDate() {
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

// Splits the request target into a decoded path and the raw query; false for a malformed one.
bool splitTarget(Request& req) {
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        size_t scheme_end = target.find("://") + 3;
        size_t path_start = target.find('/', scheme_end);
        target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    }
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

// Writes the response into out, reusing its capacity.
void serializeInto(std::string& out, const Response& resp, bool head, bool close) {
    out.clear();
    out.reserve(256 + resp.body.size());
    std::string_view reason = StatusText(resp.status);
    out.append("HTTP/1.1 ").append(std::to_string(resp.status)).append(" ");
    out.append(reason.empty() ? "status code " + std::to_string(resp.status) : reason);
    out.append("\r\n");
    for (const auto& [name, value] : resp.headers.All()) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (statusHasBody(resp.status) && !resp.headers.Has("Content-Length")) {
        out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (close) {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n");
    if (!head && statusHasBody(resp.status)) {
        out.append(resp.body);
    }
}

std::string serialize(const Response& resp, bool head, bool close) {
    std::string out;
    serializeInto(out, resp, head, close);
    return out;
}

std::string plainResponse(int status, std::string_view text) {
    Response resp;
    resp.status = status;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = std::string(text);
    return serialize(resp, false, true);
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
    };

    class Session : public std::enable_shared_from_this<Session> {
     public:
        Session(tcp::socket socket, IoThread& io, Impl& server)
            : stream_(std::move(socket)), io_(io), server_(server) {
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
        ~Session() { io_.sessions.erase(this); }

        void Start() { readNext(); }

        void CloseIfIdle() {
            if (state_ == State::kIdle) {
                close();
            }
        }
        void Close() { close(); }

     private:
        enum class State { kIdle, kReading, kProcessing, kWriting, kClosed };

        void readNext() {
            if (server_.shutting_down_) {
                close();
                return;
            }
            if (buffer_.size() > 0) {
                beginRequest();
                return;
            }
            // Waiting for the next request is bounded by the idle timeout; once its first
            // bytes arrive, the read timeout applies.
            state_ = State::kIdle;
            stream_.expires_after(server_.settings_.idle_timeout);
            stream_.async_read_some(buffer_.prepare(16 * 1024),
                                    [self = shared_from_this()](beast::error_code ec, size_t n) {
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
            parser_.emplace(exchange_->request);
            parser_->header_limit(static_cast<std::uint32_t>(
                std::min<size_t>(server_.settings_.max_header_bytes, UINT32_MAX)));
            parser_->body_limit(server_.settings_.max_body_bytes);
            stream_.expires_after(server_.settings_.read_timeout);
            bhttp::async_read_header(
                stream_, buffer_, *parser_,
                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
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
            if (ec == bhttp::error::header_limit) {
                writeRaw(plainResponse(431, "431 Request Header Fields Too Large"));
            } else if (ec == bhttp::error::body_limit) {
                Response resp;
                resp.status = 413;
                if (server_.settings_.body_too_large) {
                    server_.settings_.body_too_large(resp);
                } else {
                    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
                    resp.body = "413 Request Entity Too Large";
                }
                writeRaw(serialize(resp, false, true));
            } else if (ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                writeRaw(plainResponse(400, "400 Bad Request"));
            } else {
                close();
            }
        }

        void onRequest() {
            Request& req = exchange_->request;
            bool keep_alive = parser_->keep_alive();
            parser_.reset();
            if (!splitTarget(req)) {
                writeRaw(plainResponse(400, "400 Bad Request: invalid URL escape"));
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
                bool queued =
                    server_.workers_.Submit([self = shared_from_this(), exchange = exchange_,
                                             match = std::move(match)]() mutable {
                        self->server_.runChain(*exchange, match);
                        IoThread& io = self->io_;
                        // The posted handler takes the only reference, so the session always
                        // ends on its own thread.
                        net::post(io.io, [self = std::move(self)] { self->respond(); });
                    });
                if (!queued) {
                    exchange_->response = Response{};
                    exchange_->response.status = 503;
                    exchange_->response.headers.Set("Content-Type", "text/plain; charset=utf-8");
                    exchange_->response.body = "503 Service Unavailable: server busy";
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
            const Exchange& ex = *exchange_;
            close_after_ = close_after_ || server_.shutting_down_;
            serializeInto(out_, ex.response, ex.request.method == "HEAD", close_after_);
            exchange_.reset();
            write();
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

        void close() {
            if (state_ == State::kClosed) {
                return;
            }
            state_ = State::kClosed;
            finishCount();
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            stream_.close();
        }

        beast::tcp_stream stream_;
        IoThread& io_;
        Impl& server_;
        beast::flat_buffer buffer_;
        std::optional<RequestParser> parser_;
        std::shared_ptr<Exchange> exchange_;
        std::string out_;
        std::string peer_;  // "ip:port" of the client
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
        return Ok();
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
            t->thread = std::thread([this, raw] { runIo(*raw); });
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

    static void crashed(Exchange& ex) {
        ex.response = Response{};
        ex.response.status = 500;
        ex.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
        ex.response.body = "500 Internal Server Error";
    }

    int Port() const { return port_; }

 private:
    friend class Server;

    void accept() {
        IoThread& target = *threads_[next_thread_++ % threads_.size()];
        acceptor_->async_accept(
            target.io, [this, &target](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted || !acceptor_->is_open()) {
                    return;
                }
                if (ec) {
                    log_.Warn("Accept failed", {{"error", ec.message()}});
                    // Out of descriptors or the like: try again shortly rather than spin.
                    retry_timer_.emplace(threads_[0]->io);
                    retry_timer_->expires_after(std::chrono::milliseconds(50));
                    retry_timer_->async_wait([this](beast::error_code) { accept(); });
                    return;
                }
                net::post(target.io, [this, &target, socket = std::move(socket)]() mutable {
                    std::make_shared<Session>(std::move(socket), target, *this)->Start();
                });
                accept();
            });
    }

    void runIo(IoThread& t) {
        for (;;) {
            try {
                t.io.run();
                return;
            } catch (const std::exception& e) {
                log_.Error("HTTP I/O thread caught an exception", {{"error", e.what()}});
            }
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
    WorkerPool workers_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> retry_timer_;
    size_t next_thread_ = 0;  // Used on the acceptor's thread only.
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
