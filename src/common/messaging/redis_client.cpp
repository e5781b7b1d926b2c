/*
 * Sends commands to one Redis server over pooled plain or TLS connections and turns the answers
 * into Reply values. The single-command and pipeline calls both come down to one exchange: it
 * borrows a connection from the pool, writes the formatted commands, reads one reply for each and
 * hands the connection back. The pool gives out an idle connection if a live one is left, dials a
 * new one while there is room, and otherwise makes the caller wait. Sockets are non-blocking, so a
 * blocked read or write sits in one poll that also watches a wake-up signalled when the caller's
 * context ends. The pool's lists and counts are shared under one mutex, which is released while
 * dialling, and a connection belongs to one caller from Get until Put.
 */
#include "common/messaging/redis_client.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/core/strings.hpp"
#include "common/net/socket_util.hpp"

namespace trevask::messaging::redis {

// --- TLS ---

class TLSContext {
 public:
    // Takes ownership of ctx, which the destructor frees; copying is deleted so that it is freed
    // once.
    TLSContext(SSL_CTX* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
    ~TLSContext() { SSL_CTX_free(ctx_); }
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    SSL_CTX* Get() const { return ctx_; }
    bool Verify() const { return verify_; }

 private:
    SSL_CTX* ctx_;
    bool verify_;
};

// Builds the settings that the connections of a client share. A CA file that cannot be used or a
// client certificate that does not load is an error here, before any connection is dialled.
Result<std::shared_ptr<const TLSContext>> NewTLSContext(const TLSConfig& config) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) {
        return Errorf("failed to create TLS context: {}", net::OpenSSLErrors());
    }
    // Wrapped before the remaining set-up so that the early returns below free the raw context.
    auto context = std::make_shared<const TLSContext>(raw, !config.InsecureSkipVerify);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // Partial writes let SSL_write report progress after part of the data, which Conn::Write adds
    // up. The moving-buffer mode lets a retried write pass a different buffer address with the
    // same contents.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(raw, config.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    // A configured CA file is used instead of the system's default locations, not in addition to
    // them.
    if (!config.CAFile.empty()) {
        if (auto used = net::UseCAFile(raw, config.CAFile); !used) {
            return used.error();
        }
    } else {
        SSL_CTX_set_default_verify_paths(raw);
    }

    // The client certificate is loaded only when both paths are set; with just one of them the
    // connection goes on without a certificate. The last check fails when the key does not belong
    // to the certificate.
    if (!config.CertFile.empty() && !config.KeyFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(raw, config.CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(raw, config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(raw) != 1) {
            return Errorf("failed to load client certificate: {}",
                          trevask::Error::New(net::OpenSSLErrors()));
        }
    }
    return context;
}

// --- connections ---

namespace {

// The sooner of the two limits: with 5 s left on deadline and 2 s on the context the result is the
// context's, and a context without a deadline leaves deadline as it is.
SteadyTime earlier(SteadyTime deadline, const Context& ctx) {
    auto ctx_deadline = ctx.Deadline();
    return ctx_deadline && *ctx_deadline < deadline ? *ctx_deadline : deadline;
}

// Saturates instead of overflowing: a duration that would reach past the clock's last point gives
// SteadyTime::max(), in effect no limit.
SteadyTime after(Duration d) {
    auto now = SteadyClock::now();
    return d >= SteadyTime::max() - now ? SteadyTime::max() : now + d;
}

// Copies a hiredis reply tree into a Reply, recursing into arrays, so that the caller can free the
// original straight away. Strings are copied by length, which keeps embedded zero bytes. Nil and
// the reply types not listed become kNil.
Reply convert(const redisReply* r) {
    Reply reply;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            reply.type = Reply::Type::kString;
            reply.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            reply.type = Reply::Type::kStatus;
            reply.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            reply.type = Reply::Type::kError;
            reply.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            reply.type = Reply::Type::kInteger;
            reply.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            reply.type = Reply::Type::kArray;
            reply.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) {
                reply.elements.push_back(convert(r->element[i]));
            }
            break;
        default:
            reply.type = Reply::Type::kNil;
            break;
    }
    return reply;
}

// Appends the command in wire form to out without clearing it, so that several commands can gather
// in one buffer. The argument table only points into command's strings, which must stay unchanged
// during the call.
Status formatCommand(const Command& command, std::string& out) {
    // Small commands are the rule: keep their argument tables on the stack.
    constexpr size_t kInline = 16;
    const char* argv_inline[kInline];
    size_t lens_inline[kInline];
    std::vector<const char*> argv_heap;
    std::vector<size_t> lens_heap;
    const char** argv = argv_inline;
    size_t* lens = lens_inline;
    // Up to 16 arguments fit the stack arrays; a command with 17 switches both tables to the heap.
    if (command.size() > kInline) {
        argv_heap.resize(command.size());
        lens_heap.resize(command.size());
        argv = argv_heap.data();
        lens = lens_heap.data();
    }
    for (size_t i = 0; i < command.size(); ++i) {
        argv[i] = command[i].data();
        lens[i] = command[i].size();
    }
    char* formatted = nullptr;
    int len = redisFormatCommandArgv(&formatted, static_cast<int>(command.size()), argv, lens);
    if (len < 0) {
        return trevask::Error::New("redis: cannot format command");
    }
    out.append(formatted, static_cast<size_t>(len));
    redisFreeCommand(formatted);
    return Ok();
}

// Fills in the local host for an address that gives only a port, so ":6379" yields "localhost" and
// "6379". A failed split is passed on unchanged.
Result<HostPort> splitHostPort(const std::string& address) {
    auto hp = SplitHostPort(address);
    if (hp && hp->host.empty()) {
        hp->host = "localhost";
    }
    return hp;
}

// One connection to Redis: a non-blocking socket, optionally TLS, and the reply parser. Used
// by one thread at a time; Interrupt may be called from any thread.
class Conn {
 public:
    explicit Conn(std::string peer)
        : peer_(std::move(peer)), waker_(std::make_shared<net::Wakeup>()) {
        reader_ = redisReaderCreate();
    }
    // The TLS object goes before the descriptor it works on. An instance whose dial failed halfway
    // is covered too, because fd_ and ssl_ keep their empty values until they are set.
    ~Conn() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        redisReaderFree(reader_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const ClientOptions& options);

    // Registers the wake-up of a blocked wait for when ctx ends.
    CallbackHandle WatchContext(const Context& ctx) const {
        // The callback holds its own reference to the wake-up, not to the connection, so it may
        // still run after the connection is gone.
        return ctx.OnDone([waker = waker_] { waker->Signal(); });
    }

    Status Write(const Context& ctx, std::string_view data, SteadyTime deadline);
    Result<Reply> Read(const Context& ctx, SteadyTime deadline);

    // True when nothing arrived since the last exchange: no EOF, no stray bytes.
    bool Alive();
    // Makes a blocked read or write on another thread fail at once.
    void Interrupt() const { ::shutdown(fd_, SHUT_RDWR); }

    // Kept with the connection so that its capacity is reused from one exchange to the next. Dial
    // leaves its greeting in it, so a user must clear it first, as exchange does.
    std::string& Buffer() { return buffer_; }
    // Set by Put when the connection becomes idle and compared with IdleTimeout when it is next
    // considered.
    SteadyTime idle_since;

 private:
    Status connect(const Context& ctx, const HostPort& hp, SteadyTime deadline);
    Status handshake(const Context& ctx, const TLSContext& tls, const std::string& host,
                     SteadyTime deadline);
    Status wait(const Context& ctx, short events, SteadyTime deadline, std::string_view op);
    Result<size_t> readSome(const Context& ctx, char* buf, size_t len, SteadyTime deadline);
    // After SSL_read, SSL_write or SSL_connect returned result: waits when OpenSSL asks to,
    // otherwise gives the failure.
    Status tlsWait(const Context& ctx, int result, SteadyTime deadline, std::string_view op);

    std::string peer_;
    int fd_ = -1;
    // Null means a plain connection; reading, writing and the liveness check choose their path by
    // it.
    SSL* ssl_ = nullptr;
    redisReader* reader_ = nullptr;
    std::shared_ptr<net::Wakeup> waker_;
    std::string buffer_;
};

// Blocks until the socket is ready, ctx ends or the deadline passes. Success also covers an error
// or hang-up on the socket: poll reports those unasked, and the caller's next read or write finds
// out what happened.
Status Conn::wait(const Context& ctx, short events, SteadyTime deadline, std::string_view op) {
    pollfd fds[2] = {{fd_, events, 0}, {waker_->Fd(), POLLIN, 0}};
    for (;;) {
        if (ctx.Done()) {
            return ctx.Err();
        }
        auto now = SteadyClock::now();
        if (now >= deadline) {
            // The context's own deadline, when it is the one that passed, reports as such.
            if (ctx.Done()) {
                return ctx.Err();
            }
            return Errorf("{} tcp {}: {}", op, peer_, ErrIOTimeout);
        }
        // Rounded up because poll counts whole milliseconds: with 0.4 ms left, rounding down would
        // give a timeout of 0 and spin until the deadline. Waits too long for an int are cut to
        // INT_MAX, and the loop then polls again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Errorf("{} tcp {}: poll: {}", op, peer_, net::ErrnoText(errno));
        }
        if (fds[1].revents != 0) {
            waker_->Clear();  // a stale wake-up of an earlier call is harmless: the loop checks
            continue;
        }
        if (fds[0].revents != 0) {
            return Ok();
        }
    }
}

// Success means that the caller must repeat the same OpenSSL call. The direction to wait for comes
// from OpenSSL and not from op, since a TLS write may need to read first and a read may need to
// write.
Status Conn::tlsWait(const Context& ctx, int result, SteadyTime deadline, std::string_view op) {
    int err = SSL_get_error(ssl_, result);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            return wait(ctx, POLLIN, deadline, op);
        case SSL_ERROR_WANT_WRITE:
            return wait(ctx, POLLOUT, deadline, op);
        case SSL_ERROR_ZERO_RETURN:
            return Errorf("{} tcp {}: EOF", op, peer_);
        case SSL_ERROR_SYSCALL:
            // With no errno set, the peer closed the connection without a TLS shutdown, which is
            // reported as EOF.
            if (errno != 0) {
                return Errorf("{} tcp {}: {}", op, peer_, net::ErrnoText(errno));
            }
            return Errorf("{} tcp {}: EOF", op, peer_);
        default:
            return Errorf("{} tcp {}: tls: {}", op, peer_, net::OpenSSLErrors());
    }
}

// Tries the resolved addresses in turn until one accepts, all under the same deadline. A refused
// address only records its error in last, which is returned when no further address is left.
Status Conn::connect(const Context& ctx, const HostPort& hp, SteadyTime deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
        return Errorf("dial tcp {}: lookup {}: {}", peer_, hp.host, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    trevask::Error last;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = Errorf("dial tcp {}: socket: {}", peer_, net::ErrnoText(errno));
            continue;
        }
        // Closes the socket of the previous address that failed. The new one must be in fd_ before
        // the wait below, which polls fd_.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = Errorf("dial tcp {}: connect: {}", peer_, net::ErrnoText(errno));
                continue;
            }
            if (auto waited = wait(ctx, POLLOUT, deadline, "dial"); !waited) {
                return waited;  // the time is spent: no other address gets a chance
            }
            // A writable socket only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = Errorf("dial tcp {}: connect: {}", peer_, net::ErrnoText(err));
                continue;
            }
        }
        // Without TCP_NODELAY a small command could be held back until earlier data is
        // acknowledged. Keep-alive lets the system notice a peer that vanished while the
        // connection was idle.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return Ok();
    }
    return last ? last : Errorf("dial tcp {}: no address", peer_);
}

// Runs the TLS handshake on the connected socket. The callback lets net::Handshake wait through
// tlsWait, so the dial deadline and ctx bound the handshake as well.
Status Conn::handshake(const Context& ctx, const TLSContext& tls, const std::string& host,
                       SteadyTime deadline) {
    ERR_clear_error();
    ssl_ = net::NewClientSSL(tls.Get(), fd_, host, tls.Verify());
    if (ssl_ == nullptr) {
        return Errorf("tls: {}", net::OpenSSLErrors());
    }
    return net::Handshake(
        ssl_, peer_, [&](int result) { return tlsWait(ctx, result, deadline, "tls handshake"); });
}

// Opens a connection that is ready for commands: connected, encrypted if configured, authenticated
// and on the right database. A failure at any step returns the error and destroys the half-made
// connection.
Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const ClientOptions& options) {
    auto hp = splitHostPort(options.Address);
    if (!hp) {
        return Errorf("dial tcp {}", hp.error());
    }
    auto conn = std::make_unique<Conn>(options.Address);
    CallbackHandle watch = conn->WatchContext(ctx);
    // Connecting and the TLS handshake share this one DialTimeout; the greeting below gets the
    // write and read timeouts instead.
    SteadyTime deadline = earlier(after(options.DialTimeout), ctx);
    if (auto st = conn->connect(ctx, *hp, deadline); !st) {
        return st.error();
    }
    if (options.TLS) {
        if (auto st = conn->handshake(ctx, *options.TLS, hp->host, deadline); !st) {
            return st.error();
        }
    }

    // Both commands go out in one write, so they cost a single round trip. AUTH comes first
    // because a server that requires a password refuses SELECT before it. Database 0 needs no
    // SELECT, being where a new connection starts.
    std::vector<Command> hello;
    if (!options.Password.empty()) {
        hello.push_back({"AUTH", options.Password});
    }
    if (options.Database != 0) {
        hello.push_back({"SELECT", std::to_string(options.Database)});
    }
    if (hello.empty()) {
        return conn;
    }
    std::string& buf = conn->Buffer();
    for (const auto& command : hello) {
        if (auto st = formatCommand(command, buf); !st) {
            return st.error();
        }
    }
    if (auto st = conn->Write(ctx, buf, earlier(after(options.WriteTimeout), ctx)); !st) {
        return st.error();
    }
    SteadyTime read_deadline = earlier(after(options.ReadTimeout), ctx);
    // Replies come in the order of the commands, one for each, and all must be read here, or the
    // first exchange would take a leftover one for its own.
    for (size_t i = 0; i < hello.size(); ++i) {
        auto reply = conn->Read(ctx, read_deadline);
        if (!reply) {
            return reply.error();
        }
        if (reply->IsError()) {
            return trevask::Error::New(reply->str);  // Redis's own text; never the password
        }
    }
    return conn;
}

// Returns success only once all of data is handed to the socket or to OpenSSL. After a failure
// part of it may already have been sent, so the connection must not be reused.
Status Conn::Write(const Context& ctx, std::string_view data, SteadyTime deadline) {
    size_t done = 0;
    while (done < data.size()) {
        size_t chunk = std::min<size_t>(data.size() - done, INT_MAX);
        if (ssl_ != nullptr) {
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call could be mistaken for the result of this one.
            ERR_clear_error();
            int n = SSL_write(ssl_, data.data() + done, static_cast<int>(chunk));
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (auto st = tlsWait(ctx, n, deadline, "write"); !st) {
                return st;
            }
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, data.data() + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto st = wait(ctx, POLLOUT, deadline, "write"); !st) {
                return st;
            }
        } else if (errno != EINTR) {
            return Errorf("write tcp {}: {}", peer_, net::ErrnoText(errno));
        }
    }
    return Ok();
}

// Returns as soon as at least one byte has arrived, so a result is never 0; the end of the stream
// is an error.
Result<size_t> Conn::readSome(const Context& ctx, char* buf, size_t len, SteadyTime deadline) {
    for (;;) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
            if (n > 0) {
                return static_cast<size_t>(n);
            }
            if (auto st = tlsWait(ctx, n, deadline, "read"); !st) {
                return st.error();
            }
            continue;
        }
        ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            return Errorf("read tcp {}: EOF", peer_);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto st = wait(ctx, POLLIN, deadline, "read"); !st) {
                return st.error();
            }
        } else if (errno != EINTR) {
            return Errorf("read tcp {}: {}", peer_, net::ErrnoText(errno));
        }
    }
}

// Asks the parser before the socket, because one read may bring several replies: if three arrive
// together, the first call reads them and the next two are answered from the parser's buffer. An
// incomplete reply stays in the parser while more bytes are fetched.
Result<Reply> Conn::Read(const Context& ctx, SteadyTime deadline) {
    for (;;) {
        void* object = nullptr;
        if (redisReaderGetReply(reader_, &object) != REDIS_OK) {
            return Errorf("redis: protocol error: {}", reader_->errstr);
        }
        if (object != nullptr) {
            Reply reply = convert(static_cast<redisReply*>(object));
            freeReplyObject(object);
            return reply;
        }
        char buf[16 * 1024];
        auto n = readSome(ctx, buf, sizeof buf, deadline);
        if (!n) {
            return n.error();
        }
        redisReaderFeed(reader_, buf, *n);
    }
}

// Polls with a zero timeout, so it never waits. An idle connection has no reply outstanding, so
// any application data on it would be mistaken for the answer to the next command and makes it
// unusable.
bool Conn::Alive() {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r == 0) {
        return true;
    }
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return false;
    }
    // Readable: the server closed the connection, or, with TLS, sent records of its own (session
    // tickets), which a peek consumes without yielding data.
    char c;
    if (ssl_ != nullptr) {
        ERR_clear_error();
        int n = SSL_peek(ssl_, &c, 1);
        // Data to peek at is a stray reply, and an error other than WANT_READ means a closed or
        // broken session. WANT_READ alone says that only TLS's own records had arrived.
        bool alive = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        return alive;
    }
    // A result of 0 is EOF and 1 is a stray byte; both make the connection unusable.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// --- pool ---

// Open connections, at most PoolSize: idle ones kept newest last, and those in use (tracked so
// that Close can interrupt them). Shared with Context callbacks, which may outlive a call.
class Client::Pool : public std::enable_shared_from_this<Client::Pool> {
 public:
    explicit Pool(ClientOptions options) : options_(std::move(options)) {
        // With no room at all Get could never dial and would end in ErrPoolTimeout, so 0 or a
        // negative size becomes 1.
        if (options_.PoolSize < 1) {
            options_.PoolSize = 1;
        }
    }

    // Needs no lock: the options do not change after construction.
    const ClientOptions& Options() const { return options_; }

    // Gives the caller sole use of a connection, which must come back through Put. Each pass of
    // the loop checks everything afresh: closed, an idle connection, room for a new one, then the
    // limits on waiting.
    Result<std::unique_ptr<Conn>> Get(const Context& ctx) {
        // Waiting for a connection is bounded like a read, and by the caller's context.
        SteadyTime deadline = earlier(after(options_.ReadTimeout + std::chrono::seconds(1)), ctx);
        // Declared before lock, hence destroyed after the mutex is released; its callback takes
        // that mutex.
        CallbackHandle watch;
        bool watching = false;
        std::vector<std::unique_ptr<Conn>> stale;  // closed once the lock is released
        std::unique_lock lock(mu_);
        for (;;) {
            if (closed_) {
                return ErrClientClosed;
            }
            if (auto conn = takeIdle(stale)) {
                return conn;
            }
            if (open_ < static_cast<size_t>(options_.PoolSize)) {
                return dial(ctx, lock, stale);
            }
            if (ctx.Done()) {
                return ctx.Err();
            }
            if (SteadyClock::now() >= deadline) {
                return ErrPoolTimeout;
            }
            // Registered only when the caller really has to wait, and without the lock, which the
            // callback takes. The pool may have changed in between, so the loop starts over before
            // waiting.
            if (!watching) {
                watching = true;
                lock.unlock();
                watch = wakeWaitersOnDone(ctx);
                lock.lock();
                continue;
            }
            cv_.wait_until(lock, deadline);
        }
    }

    // Ends the caller's use of a connection; reusable must be false when replies may still be on
    // their way.
    void Put(std::unique_ptr<Conn> conn, bool reusable) {
        std::unique_lock lock(mu_);
        // Must happen before the connection can be destroyed: Close interrupts whatever pointers
        // it finds in in_use_.
        in_use_.erase(conn.get());
        if (reusable && !closed_) {
            conn->idle_since = SteadyClock::now();
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
        // Either way one waiter can go on, with the idle connection or by dialling into the freed
        // place.
        cv_.notify_one();
        lock.unlock();
        // A connection not kept is closed here, outside the lock.
    }

    // Idle connections are closed once the lock is released, when the local vector goes. Those in
    // use are only shut down, so that their exchanges fail; their owners still return them, and
    // Put then drops them. A second call gives ErrClientClosed.
    Status Close() {
        std::vector<std::unique_ptr<Conn>> idle;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return ErrClientClosed;
            }
            closed_ = true;
            idle.swap(idle_);
            open_ -= idle.size();
            for (Conn* conn : in_use_) {
                conn->Interrupt();
            }
            cv_.notify_all();
        }
        return Ok();
    }

    size_t Open() const {
        std::lock_guard lock(mu_);
        return open_;
    }
    size_t Idle() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }

 private:
    // The newest idle connection that is still usable; the others go to stale. Requires mu_.
    std::unique_ptr<Conn> takeIdle(std::vector<std::unique_ptr<Conn>>& stale) {
        // Taken from the back, where Put adds, so the most recently used connection goes first and
        // the older ones are left to expire. An IdleTimeout of zero or less turns expiry off.
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            bool expired = options_.IdleTimeout > Duration::zero() &&
                           SteadyClock::now() - conn->idle_since > options_.IdleTimeout;
            if (expired || !conn->Alive()) {
                --open_;
                stale.push_back(std::move(conn));
                continue;
            }
            in_use_.insert(conn.get());
            return conn;
        }
        return nullptr;
    }

    // A new connection in a free place of the pool, dialled without the lock. Requires mu_,
    // held by lock, which is held again on return.
    Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                       std::vector<std::unique_ptr<Conn>>& stale) {
        // Reserves the place before the lock is released. With PoolSize 2 and one connection open,
        // the first caller raises the count to 2 and a second one arriving during the dial waits
        // instead of opening a third.
        ++open_;
        lock.unlock();
        // Closes the discarded connections now that the lock is free, rather than after the dial.
        stale.clear();
        auto dialed = Conn::Dial(ctx, options_);
        lock.lock();
        if (!dialed) {
            --open_;
            // The reserved place is free again, so one waiter may try to dial in its turn.
            cv_.notify_one();
            return dialed.error();
        }
        // Close ran during the dial and could not see this connection, which was in neither list,
        // so it is dropped here.
        if (closed_) {
            --open_;
            return ErrClientClosed;
        }
        in_use_.insert(dialed->get());
        return std::move(*dialed);
    }

    // Wakes the waiters for a connection when ctx ends, so that the caller's ends its wait.
    CallbackHandle wakeWaitersOnDone(const Context& ctx) {
        // The weak reference keeps a registered callback from prolonging the pool's life. Taking
        // the mutex before notifying ensures that a waiter which has just found ctx still active
        // is already waiting and does not miss the call.
        return ctx.OnDone([weak = weak_from_this()] {
            if (auto pool = weak.lock()) {
                std::lock_guard guard(pool->mu_);
                pool->cv_.notify_all();
            }
        });
    }

    ClientOptions options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;  // Guarded by mu_.
    std::unordered_set<Conn*> in_use_;         // Guarded by mu_.
    // The idle connections, those in use and those still being dialled; it never exceeds PoolSize.
    size_t open_ = 0;                          // Guarded by mu_.
    bool closed_ = false;                      // Guarded by mu_.
};

// --- client ---

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

// Closing again after an explicit Close only yields ErrClientClosed, which is ignored.
Client::~Client() {
    (void)pool_->Close();
}

// Writes count commands, obtained one by one from format, and reads as many replies in the same
// order. Error replies from Redis are returned as ordinary elements and leave the connection
// reusable; only a failure to format, write or read makes the whole call fail, and Redis may have
// run some of the commands by then.
Result<std::vector<Reply>> Client::exchange(const Context& ctx, size_t count,
                                            const Formatter& format, Duration block) {
    if (ctx.Done()) {
        return ctx.Err();
    }
    auto conn = pool_->Get(ctx);
    if (!conn) {
        return conn.error();
    }
    Conn& c = **conn;
    const ClientOptions& options = pool_->Options();
    std::vector<Reply> replies;
    replies.reserve(count);
    Status status;
    {
        CallbackHandle watch = c.WatchContext(ctx);
        // A long pipeline goes out in chunks as it is formatted, so that Redis works on the first
        // commands while the rest are still being formatted.
        constexpr size_t kChunk = 16 * 1024;
        SteadyTime write_deadline = earlier(after(options.WriteTimeout), ctx);
        std::string& buf = c.Buffer();
        buf.clear();
        for (size_t i = 0; i < count && status; ++i) {
            status = format(i, buf);
            // Sends when a chunk is full or the last command is in: three short commands go out in
            // one write at i = 2.
            if (status && (buf.size() >= kChunk || i + 1 == count)) {
                status = c.Write(ctx, buf, write_deadline);
                buf.clear();
            }
        }
        if (status) {
            // One deadline covers all the replies. block adds the time the server may hold the
            // command back: a ReadTimeout of 3 s and a block of 5 s allow 8 s.
            SteadyTime deadline = earlier(after(options.ReadTimeout + block), ctx);
            for (size_t i = 0; i < count; ++i) {
                auto reply = c.Read(ctx, deadline);
                if (!reply) {
                    status = reply.error();
                    break;
                }
                replies.push_back(std::move(*reply));
            }
        }
    }
    // A connection whose exchange broke off may still receive the rest of its replies.
    pool_->Put(std::move(*conn), status.has_value());
    if (!status) {
        return status.error();
    }
    return replies;
}

Result<Reply> Client::Do(const Context& ctx, const Command& command) {
    return DoBlocking(ctx, command, Duration::zero());
}

// block only lengthens the wait for the reply; the command itself must tell Redis how long to
// block. An error reply becomes a failed result with Redis's text, unlike in Pipeline.
Result<Reply> Client::DoBlocking(const Context& ctx, const Command& command, Duration block) {
    auto replies = exchange(
        ctx, 1, [&](size_t, std::string& buf) { return formatCommand(command, buf); }, block);
    if (!replies) {
        return replies.error();
    }
    // Present whenever exchange succeeds, since it then returns exactly the one reply asked for.
    Reply& reply = replies->front();
    if (reply.IsError()) {
        return trevask::Error::New(std::move(reply.str));
    }
    return std::move(reply);
}

// Success means only that every reply arrived; the caller must check each with IsError. The
// replies are in the order of the commands, and an empty list succeeds without taking a
// connection.
Result<std::vector<Reply>> Client::Pipeline(const Context& ctx, std::span<const Command> commands) {
    if (commands.empty()) {
        return std::vector<Reply>{};
    }
    return exchange(
        ctx, commands.size(),
        [&](size_t i, std::string& buf) { return formatCommand(commands[i], buf); },
        Duration::zero());
}

Result<std::vector<Reply>> Client::Pipeline(const Context& ctx, size_t count,
                                            const CommandSource& source) {
    if (count == 0) {
        return std::vector<Reply>{};
    }
    // One object serves all the calls to source, so its storage is reused. It still holds the
    // previous command when source is called, which has to replace the contents.
    Command command;
    return exchange(
        ctx, count,
        [&](size_t i, std::string& buf) -> Status {
            // A failure here stops the pipeline, although earlier chunks may already have reached
            // Redis; exchange then gives up the connection.
            if (auto made = source(i, command); !made) {
                return made;
            }
            return formatCommand(command, buf);
        },
        Duration::zero());
}

// Goes through the pool like any other command, so it may dial a connection or wait for one, and
// it can fail with ErrPoolTimeout while all are busy.
Status Client::Ping(const Context& ctx) {
    auto reply = Do(ctx, {"PING"});
    if (!reply) {
        return reply.error();
    }
    if (reply->str != "PONG") {
        return Errorf("redis: unexpected reply to PING: {}", reply->str);
    }
    return Ok();
}

Status Client::Close() {
    return pool_->Close();
}

// A snapshot that may be out of date on return; it includes connections still being dialled.
size_t Client::OpenConnections() const {
    return pool_->Open();
}

size_t Client::IdleConnections() const {
    return pool_->Idle();
}

}  // namespace trevask::messaging::redis
