// The server's wiring: the listening socket, the acceptor that deals connections out to the I/O
// threads, and the start and shutdown of those threads. Beast and Asio stay in this folder's
// internal headers (session.hpp, request_parser.hpp): they are slow to compile, and nothing
// outside needs them.
#include "common/http/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/core/tasks.hpp"
#include "common/http/server_core.hpp"
#include "common/http/session.hpp"

namespace trevask::http {
namespace {

namespace beast = detail::beast;
namespace net = detail::net;
using tcp = detail::tcp;
using detail::IoThread;
using detail::Session;
using detail::Socket;

// How long an I/O thread whose handler threw waits before it serves again.
constexpr auto kIoRestartBackoff = std::chrono::milliseconds(100);

}  // namespace

class Server::Impl final : public detail::ServerCore {
 public:
    Impl(ServerSettings settings, std::shared_ptr<const Router> router, logger::Logger log)
        : ServerCore(std::move(settings), std::move(router), std::move(log)) {
        const int n = settings_.io_threads > 0 ? settings_.io_threads : UsableCores();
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

    Status Listen();
    Status Serve();
    Status Shutdown(const Context& ctx);
    int Port() const { return port_; }

 private:
    friend class Server;

    size_t connectionLimit() const;
    void accept();
    void acceptFailed(const beast::error_code& ec);
    void closeSessions(void (Session::*close)());
    void runIo(IoThread& t);
    void stopThreads();

    size_t connection_limit_ = 0;  // set by Listen
    std::vector<std::unique_ptr<IoThread>> threads_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> retry_timer_;
    // Used on the acceptor's thread only.
    size_t next_thread_ = 0;
    Duration accept_delay_{};
    SteadyTime last_accept_log_{};
    int64_t accept_failures_not_logged_ = 0;
    int port_ = 0;

    std::condition_variable stopped_cv_;
    bool serving_ = false;  // Guarded by mu_.
    bool stopped_ = false;  // Guarded by mu_.
};

Status Server::Impl::Listen() {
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
            return Error::New(fmt::format("listen tcp {}: lookup {}: {}", address, settings_.host,
                                          ec ? ec.message() : "no such host"));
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

// max_connections, lowered so that descriptors stay free for outbound calls (a quarter of the
// open file limit at most), after raising the soft limit to the hard one.
size_t Server::Impl::connectionLimit() const {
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

Status Server::Impl::Serve() {
    // Once serving_ is set, Shutdown leaves the acceptor to the acceptor's thread; before, it
    // closes the acceptor itself. Deciding under mu_ keeps the two from racing.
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

Status Server::Impl::Shutdown(const Context& ctx) {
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
    closeSessions(&Session::CloseIfIdle);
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
    closeSessions(&Session::Close);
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

// Runs close on every session of every I/O thread, on that thread.
void Server::Impl::closeSessions(void (Session::*close)()) {
    for (auto& t : threads_) {
        net::post(t->io, [raw = t.get(), close] {
            std::vector<Session*> sessions(raw->sessions.begin(), raw->sessions.end());
            for (Session* s : sessions) {
                (s->*close)();
            }
        });
    }
}

void Server::Impl::accept() {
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

// Out of descriptors or the like: waits 10 ms, doubling up to 1 s while it lasts, rather than
// spin, and logs once a second at most.
void Server::Impl::acceptFailed(const beast::error_code& ec) {
    constexpr Duration kFirstDelay = std::chrono::milliseconds(10);
    constexpr Duration kMaxDelay = std::chrono::seconds(1);
    accept_delay_ =
        accept_delay_ == Duration::zero() ? kFirstDelay : std::min(accept_delay_ * 2, kMaxDelay);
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
void Server::Impl::runIo(IoThread& t) {
    while (!RunGuarded("http-io", [&] { t.io.run(); })) {
        std::this_thread::sleep_for(kIoRestartBackoff);
    }
}

// Lets each io_context run out of work (Shutdown has closed every connection), then joins its
// thread.
void Server::Impl::stopThreads() {
    for (auto& t : threads_) {
        t->work.reset();
    }
    for (auto& t : threads_) {
        if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) {
            t->thread.join();
        }
    }
}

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
