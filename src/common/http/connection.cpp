/*
 * Carries HTTP/1.1 exchanges over nonblocking TCP sockets, with TLS for https targets. ParseTarget
 * turns a URL into a Target, Connection::Open dials it and shakes hands, WriteAll sends what
 * SerializeRequest built, and ReadResponse feeds the bytes of Read to a parser that calls the
 * handler. Socket waits go through waitFor, which ends them at the deadline or on a wakeup. A
 * connection for which ReadResponse gave true can go to the Pool, which probes it before handing
 * it out again. TLSContext keeps the last session of each host and must outlive the connections,
 * since their SessionSlot points into it.
 */
#include "common/http/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <climits>
#include <limits>

#include "common/core/strings.hpp"

namespace trevask::http::transport {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Kind = TransportError::Kind;

// The kind travels as payload, so callers can tell a timeout from a failed connect without reading
// the text; causes holds the errors this one wraps.
Error transportError(Kind kind, std::string text, std::vector<Error> causes = {}) {
    return Error::WithPayload(TransportError{kind}, std::move(text), std::move(causes));
}

Error timedOut() {
    return transportError(Kind::kTimeout, ErrDeadlineExceeded.Text(), {ErrDeadlineExceeded});
}

// Waits until fd is ready for events, the deadline passes, or the wakeup fires and the wait
// is to end. A wakeup whose wait is not to end is cleared and the wait goes on.
Status waitFor(int fd, short events, const Wait& wait, std::string_view op,
               const std::string& peer) {
    pollfd fds[2] = {{fd, events, 0}, {wait.wakeup != nullptr ? wait.wakeup->Fd() : -1, POLLIN, 0}};
    const nfds_t count = wait.wakeup != nullptr ? 2 : 1;
    for (;;) {
        int timeout_ms = -1;
        if (wait.deadline) {
            // The clock is read anew in each round, so interrupted polls and wakeups that do not
            // end the wait cannot stretch it beyond the deadline.
            auto now = SteadyClock::now();
            if (now >= *wait.deadline) {
                return timedOut();
            }
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until
            // the deadline, while this gives 1. A wait cut to INT_MAX merely goes round the loop
            // again.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - now).count();
            timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
        }
        // A result of 0 needs no case of its own: both revents are zero then, and the next round
        // compares the clock with the deadline.
        int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return transportError(
                Kind::kOther, fmt::format("{} tcp {}: poll: {}", op, peer, net::ErrnoText(errno)));
        }
        // Looked at before fd, so a cancellation wins over data that became ready in the same
        // poll. Clearing comes before the question, so that a wakeup arriving while canceled()
        // runs is left for the next poll. Without a canceled function, any wakeup ends the wait.
        if (count == 2 && fds[1].revents != 0) {
            wait.wakeup->Clear();
            if (!wait.canceled || wait.canceled()) {
                return transportError(Kind::kCanceled, ErrCanceled.Text(), {ErrCanceled});
            }
        }
        if (fds[0].revents != 0) {
            return Ok();
        }
    }
}

// "host:port", an IPv6 literal in brackets.
std::string hostPort(const std::string& host, uint16_t port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                               : fmt::format("{}:{}", host, port);
}

}  // namespace

// --- targets ---

std::string Target::Authority() const {
    // The port is left out only when it is the scheme's own: https with 443 gives "host", https
    // with 80 gives "host:80". An IPv6 host gets its brackets back either way, as in "[::1]".
    bool default_port = port == (tls ? 443 : 80);
    if (default_port) {
        return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    }
    return hostPort(host, port);
}

std::string Target::Key() const {
    return (tls ? "https://" : "http://") + hostPort(host, port);
}

namespace {

// Sets host from the authority, an IPv6 literal without its brackets; the port's text, empty
// when there is none.
Result<std::string_view> splitAuthority(std::string_view authority, std::string& host) {
    // The result is a view into authority, so the text behind it must outlive the result. For
    // "[::1]:8080" the bracket closes at index 4, host becomes "::1" and the port text "8080".
    std::string_view port_text;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return transportError(Kind::kOther, "invalid IPv6 host");
        }
        host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) {
                return transportError(Kind::kOther, "invalid host");
            }
            port_text = after.substr(1);
        }
    } else {
        // Without a colon, npos makes substr take the whole authority as host. "h:" gives an empty
        // port text, which ParseTarget treats like no port at all.
        size_t colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    return port_text;
}

Result<uint16_t> parsePort(std::string_view port_text) {
    unsigned value = 0;
    for (char c : port_text) {
        // The limit is tested after each digit, so value never gets beyond 65535 * 10 + 9 = 655359
        // and cannot overflow, however long the text. "65536" fails at its last digit; "080"
        // passes as 80.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
            return transportError(Kind::kOther, fmt::format("invalid port \"{}\"", port_text));
        }
    }
    // Catches an empty text as well as "0" and "000", none of which can be dialed.
    if (value == 0) {
        return transportError(Kind::kOther, fmt::format("invalid port \"{}\"", port_text));
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<Target> ParseTarget(std::string_view url) {
    Target target;
    std::string_view rest;
    // substr clamps its length, so a URL shorter than the prefix simply compares unequal.
    if (EqualsIgnoreCase(url.substr(0, 7), "http://")) {
        rest = url.substr(7);
    } else if (EqualsIgnoreCase(url.substr(0, 8), "https://")) {
        target.tls = true;
        rest = url.substr(8);
    } else {
        return transportError(Kind::kOther, "unsupported protocol scheme");
    }
    // The authority ends at the first of these characters, so an '@' or ':' further on belongs to
    // the path or query and is not taken for user information or a port.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find('#'));
    if (authority.find('@') != std::string_view::npos) {
        return transportError(Kind::kOther, "user information in a URL is not supported");
    }
    auto port_text = splitAuthority(authority, target.host);
    if (!port_text) {
        return port_text.error();
    }
    if (target.host.empty()) {
        return transportError(Kind::kOther, "no host in request URL");
    }
    target.port = target.tls ? 443 : 80;
    if (!port_text->empty()) {
        auto port = parsePort(*port_text);
        if (!port) {
            return port.error();
        }
        target.port = *port;
    }
    target.path = path.empty()            ? "/"
                  : path.starts_with('?') ? "/" + std::string(path)
                                          : std::string(path);
    return target;
}

// --- TLS ---

struct TLSContext::Impl {
    SSL_CTX* ctx = nullptr;
    bool verify = true;
    std::mutex mu;
    std::map<std::string, SSL_SESSION*> sessions;  // Guarded by mu: the last one of each host.

    // The map owns one reference to each session in it. ctx may still be null here, when New
    // failed to create it; SSL_CTX_free accepts that.
    ~Impl() {
        for (auto& entry : sessions) {
            SSL_SESSION_free(entry.second);
        }
        SSL_CTX_free(ctx);
    }

    // Takes the reference the new-session callback hands over.
    void Remember(const std::string& key, SSL_SESSION* session) {
        std::lock_guard lock(mu);
        // A new host gets a null slot from operator[]. A server may send several tickets on one
        // connection, each of which replaces the one before, whose reference is released here.
        SSL_SESSION*& slot = sessions[key];
        if (slot != nullptr) {
            SSL_SESSION_free(slot);
        }
        slot = session;
    }

    // Puts the host's last session on ssl for resumption, if there is one.
    void Resume(const std::string& key, SSL* ssl) {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(key); it != sessions.end()) {
            // OpenSSL takes a reference of its own, so the map's may be freed later while ssl
            // still uses the session. The lock keeps Remember on another thread from freeing it
            // between the lookup and this call.
            SSL_set_session(ssl, it->second);
        }
    }
};

namespace {

// What the new-session callback needs to file a session: set as the SSL's app data for the
// time of the connection.
struct SessionSlot {
    TLSContext::Impl* tls;
    std::string key;
};

// The return value settles ownership: 1 tells OpenSSL that the callback kept the session's
// reference, 0 that OpenSSL must release it.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_app_data(ssl));
    if (slot == nullptr) {
        return 0;
    }
    slot->tls->Remember(slot->key, session);
    return 1;
}

}  // namespace

TLSContext::TLSContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSContext::~TLSContext() = default;

Result<std::shared_ptr<TLSContext>> TLSContext::New(bool verify, const std::string& ca_file,
                                                    std::vector<std::string> alpn) {
    // OpenSSL's error queue belongs to the thread and outlives the calls that filled it; emptied
    // here, it gives an error text that speaks of this attempt only.
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->verify = verify;
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr) {
        return Errorf("failed to create TLS context: {}", net::OpenSSLErrors());
    }
    SSL_CTX* ctx = impl->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With partial writes SSL_write may return after a part of the data, which WriteAll then drops
    // from the front. The second mode accepts a retry whose buffer has another address, as long as
    // the content is the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // A given file takes the place of the system's certificates: the default paths are loaded only
    // when no file is named.
    if (!ca_file.empty()) {
        if (auto used = net::UseCAFile(ctx, ca_file); !used) {
            return used.error();
        }
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    if (!alpn.empty()) {
        // ALPN wants the names in one string, each after a byte with its length: {"h2",
        // "http/1.1"} becomes 12 bytes, 2 "h2" 8 "http/1.1". A name must therefore have 1 to 255
        // bytes.
        std::string wire;
        for (const std::string& protocol : alpn) {
            wire.push_back(static_cast<char>(protocol.size()));
            wire += protocol;
        }
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
    // Sessions are kept per host by us, not by OpenSSL's cache, which a client never looks up.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // This callback is the only way a session gets into the sessions map, since OpenSSL's own
    // store is switched off above.
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    return std::shared_ptr<TLSContext>(new TLSContext(std::move(impl)));
}

// The first call makes the context under the lock, so threads that arrive meanwhile wait and share
// it. A failure is kept as well: later calls return the same error and do not read the CA file
// again.
Result<std::shared_ptr<TLSContext>> LazyTLSContext::Get() {
    std::lock_guard lock(mu_);
    if (!made_) {
        made_ = TLSContext::New(verify_, ca_file_, alpn_);
    }
    return *made_;
}

// A plain http target gets a null pointer, so the context is not built, and a bad CA file does not
// matter, until the first https target.
Result<std::shared_ptr<TLSContext>> LazyTLSContext::For(const Target& target) {
    if (!target.tls) {
        return std::shared_ptr<TLSContext>();
    }
    return Get();
}

// --- connections ---

struct Connection::State {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string peer;  // host:port, as errors name it
    // OpenSSL holds this member's address as the SSL's app data, so a State must stay where it is
    // once handshake has run; Connection keeps it behind a unique_ptr for its whole life.
    SessionSlot slot{};

    ~State() {
        if (ssl != nullptr) {
            // close_notify, without waiting for the peer's: OpenSSL would otherwise take the
            // connection's session for a cut one and refuse to resume it.
            ERR_clear_error();
            SSL_shutdown(ssl);
            ERR_clear_error();
            SSL_free(ssl);
        }
        // Closed after the TLS part, because SSL_shutdown still writes its alert to this
        // descriptor.
        if (fd >= 0) {
            ::close(fd);
        }
    }

    Status dial(const Target& target, const Wait& wait);
    Status handshake(TLSContext::Impl& tls, const Target& target, const Wait& wait);
    // After SSL_read, SSL_write or SSL_connect returned result: waits when OpenSSL asks to;
    // otherwise gives the failure. EOF ends nothing here: callers decide what it means.
    Status tlsWait(int result, const Wait& wait, std::string_view op);
};

// Tries the addresses of the host in the order getaddrinfo gives them and stops at the first that
// connects. A failed address leaves its error in last and the loop goes on; if none connects, the
// error of the last one tried is returned.
Status Connection::State::dial(const Target& target, const Wait& wait) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(target.port);
    if (int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return transportError(
            Kind::kConnect, fmt::format("dial tcp: lookup {}: {}", target.host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Error last;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // Closes the socket of the previous address, which failed. The socket of the final failure
        // stays in fd and is closed by the destructor.
        if (fd >= 0) {
            ::close(fd);
        }
        fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = transportError(Kind::kConnect, fmt::format("dial tcp {}: socket: {}", peer,
                                                              net::ErrnoText(errno)));
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            // A nonblocking connect normally reports EINPROGRESS and goes on in the background;
            // other errors mean that this address has already failed.
            if (errno != EINPROGRESS) {
                last = transportError(Kind::kConnect, fmt::format("dial tcp {}: connect: {}", peer,
                                                                  net::ErrnoText(errno)));
                continue;
            }
            if (auto waited = waitFor(fd, POLLOUT, wait, "dial", peer); !waited) {
                return waited;  // the time is spent: no other address gets a chance
            }
            // Writable only says that the connect has ended, not how. SO_ERROR holds its outcome:
            // 0 for a connection, otherwise the error number a blocking connect would have given.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = transportError(Kind::kConnect, fmt::format("dial tcp {}: connect: {}", peer,
                                                                  net::ErrnoText(err)));
                continue;
            }
        }
        // TCP_NODELAY sends small writes at once, where the kernel could otherwise hold them until
        // earlier data is acknowledged. Keepalive probes let the kernel notice a vanished peer on
        // a connection that sits idle.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return Ok();
    }
    return last ? last
                : transportError(Kind::kConnect, fmt::format("dial tcp {}: no address", peer));
}

Status Connection::State::tlsWait(int result, const Wait& wait, std::string_view op) {
    // Must follow the failed call directly, on the same thread, as SSL_get_error judges by that
    // thread's error queue. The side to wait for comes from OpenSSL and not from op: a read may
    // need to send first, and a write to receive. Ok means that the caller has to repeat its call.
    int err = SSL_get_error(ssl, result);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            return waitFor(fd, POLLIN, wait, op, peer);
        case SSL_ERROR_WANT_WRITE:
            return waitFor(fd, POLLOUT, wait, op, peer);
        case SSL_ERROR_SYSCALL:
            if (errno != 0) {
                return transportError(
                    Kind::kOther, fmt::format("{} tcp {}: {}", op, peer, net::ErrnoText(errno)));
            }
            return transportError(Kind::kOther, fmt::format("{} tcp {}: EOF", op, peer));
        default:
            return transportError(
                Kind::kOther, fmt::format("{} tcp {}: tls: {}", op, peer, net::OpenSSLErrors()));
    }
}

Status Connection::State::handshake(TLSContext::Impl& tls, const Target& target, const Wait& wait) {
    ERR_clear_error();
    ssl = net::NewClientSSL(tls.ctx, fd, target.host, tls.verify);
    if (ssl == nullptr) {
        return transportError(Kind::kOther, fmt::format("tls: {}", net::OpenSSLErrors()));
    }
    // Set before the handshake because the new-session callback may run during it. With TLS 1.3
    // tickets come after it, inside a later SSL_read, so the slot has to last as long as the SSL.
    slot = SessionSlot{.tls = &tls, .key = target.Key()};
    SSL_set_app_data(ssl, &slot);
    // Has to come before the handshake, whose first message offers the session to the server. With
    // no session filed for the key, a full handshake takes place.
    tls.Resume(slot.key, ssl);
    // TLS failures come back without a kind of their own: the client takes them for kOther.
    return net::Handshake(ssl, peer,
                          [&](int result) { return tlsWait(result, wait, "tls handshake"); });
}

Connection::Connection(std::unique_ptr<State> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

Connection::~Connection() = default;

// Gives back a connection ready for WriteAll, or an error. On an early return, state goes out of
// scope and its destructor releases whatever dial and handshake had got hold of. tls may be null
// for an http target only.
Result<std::unique_ptr<Connection>> Connection::Open(const Target& target, TLSContext* tls,
                                                     const Wait& wait) {
    auto state = std::make_unique<State>();
    state->peer = hostPort(target.host, target.port);
    if (auto dialed = state->dial(target, wait); !dialed) {
        return dialed.error();
    }
    if (target.tls) {
        if (tls == nullptr) {
            return transportError(Kind::kOther, "https without TLS settings");
        }
        if (auto shaken = state->handshake(tls->Get(), target, wait); !shaken) {
            return shaken.error();
        }
    }
    return std::unique_ptr<Connection>(new Connection(std::move(state), target.Key()));
}

Status Connection::WriteAll(std::string_view data, const Wait& wait) {
    State& s = *state_;
    while (!data.empty()) {
        // SSL_write takes its length as an int, so a larger buffer goes out in several rounds: 3
        // GiB needs at least two.
        size_t chunk = std::min<size_t>(data.size(), INT_MAX);
        if (s.ssl != nullptr) {
            // An entry left in the queue by earlier work on this thread would make SSL_get_error
            // report a failure where OpenSSL only asks to wait.
            ERR_clear_error();
            int n = SSL_write(s.ssl, data.data(), static_cast<int>(chunk));
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
            } else if (auto waited = s.tlsWait(n, wait, "write"); !waited) {
                return waited;
            }
            continue;
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; this way it comes back as EPIPE.
        ssize_t n = ::send(s.fd, data.data(), chunk, MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto waited = waitFor(s.fd, POLLOUT, wait, "write", s.peer); !waited) {
                return waited;
            }
        } else if (errno != EINTR) {
            return transportError(Kind::kOther,
                                  fmt::format("write tcp {}: {}", s.peer, net::ErrnoText(errno)));
        }
    }
    return Ok();
}

// Returns as soon as some bytes are there, often fewer than size; 0 means that the peer has ended
// its side. size must not be 0, or the result would look like that end.
Result<size_t> Connection::Read(char* buffer, size_t size, const Wait& wait) {
    State& s = *state_;
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        // Reading is tried first and waited for only when nothing came: OpenSSL may hold decrypted
        // bytes already taken off the socket, which poll cannot see, and a wait up front could
        // hang on them.
        if (s.ssl != nullptr) {
            ERR_clear_error();
            int n = SSL_read(s.ssl, buffer, static_cast<int>(size));
            if (n > 0) {
                return static_cast<size_t>(n);
            }
            int err = SSL_get_error(s.ssl, n);
            // A peer that closes without close_notify ends its side like one that sends it.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
                return size_t{0};
            }
            if (auto waited = s.tlsWait(n, wait, "read"); !waited) {
                return waited.error();
            }
            continue;
        }
        ssize_t n = ::recv(s.fd, buffer, size, 0);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto waited = waitFor(s.fd, POLLIN, wait, "read", s.peer); !waited) {
                return waited.error();
            }
        } else if (errno != EINTR) {
            return transportError(Kind::kOther,
                                  fmt::format("read tcp {}: {}", s.peer, net::ErrnoText(errno)));
        }
    }
}

// Probes an idle connection without blocking. No answer is outstanding on it, so silence is the
// good sign. On a plain connection anything readable is either the peer's close or bytes nobody
// asked for, and both rule out another request.
bool Connection::StillOpen() {
    State& s = *state_;
    pollfd fd{s.fd, POLLIN, 0};
    if (::poll(&fd, 1, 0) == 0) {
        return true;
    }
    if (s.ssl == nullptr || (fd.revents & (POLLERR | POLLHUP)) != 0) {
        return false;
    }
    // Readable under TLS may be no more than a session ticket: open when nothing else came.
    ERR_clear_error();
    char byte = 0;
    // Peeking makes OpenSSL work through a waiting ticket while leaving application data in place.
    // WANT_READ then means that nothing else was there; a byte, a close or an error all give
    // false.
    int n = SSL_peek(s.ssl, &byte, 1);
    return n <= 0 && SSL_get_error(s.ssl, n) == SSL_ERROR_WANT_READ;
}

// Empty for a plain connection, and also when the server selected no protocol.
std::string Connection::NegotiatedProtocol() const {
    if (state_->ssl == nullptr) {
        return "";
    }
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(state_->ssl, &protocol, &length);
    return std::string(reinterpret_cast<const char*>(protocol), length);
}

// --- HTTP/1.1 ---

namespace {

// Largest status line and header block of an answer taken.
constexpr size_t kHeaderLimit = 64 * 1024;

// Hands an answer to a ResponseHandler as Beast's parser finds its parts. A 1xx interim answer
// completes a parser of its own without reaching the handler.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
    explicit ResponseParser(const ResponseHandler& handler) : handler_(handler) {
        header_limit(kHeaderLimit);
        // The handler bounds the body. Not boost::none: Beast 1.74 compares a Content-Length
        // with the empty optional and refuses every body.
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    int Status() const { return head_.status; }
    bool Interim() const { return head_.status / 100 == 1; }
    bool Stopped() const { return stopped_; }

 private:
    // A Beast callback can end the parse only by setting an error. The code chosen does not reach
    // the caller: ReadResponse asks Stopped() first and so tells a handler's refusal from a
    // malformed answer.
    void stop(beast::error_code& ec) {
        stopped_ = true;
        ec = bhttp::error::body_limit;
    }

    // The base class demands this override, though a parser made for responses does not call it.
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         beast::error_code& ec) override {
        ec = bhttp::error::bad_version;
    }
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
        head_.status = code;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        head_.headers.Add(std::string_view(name.data(), name.size()),
                          std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code& ec) override {
        // A handler without on_head accepts every head. When on_head returns false, the parse ends
        // before any of the body is delivered.
        if (!Interim() && handler_.on_head && !handler_.on_head(head_)) {
            stop(ec);
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        if (handler_.on_body && !handler_.on_body(std::string_view(body.data(), body.size()))) {
            stop(ec);
        }
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code& ec) override {
        // Chunked bodies take the same way as plain ones, so the handler gets the content without
        // the chunk framing and can stop either kind.
        return on_body_impl(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    // Only a reference, so the handler has to outlive the parser; ReadResponse makes its parsers
    // within the call that was given the handler.
    const ResponseHandler& handler_;
    ResponseHead head_;
    bool stopped_ = false;
};

}  // namespace

// Reads one final answer, passing over interim ones, and hands its parts to the handler on the
// way. True means that the connection can carry another request; on false or an error it must not
// be reused.
Result<bool> ReadResponse(Connection& conn, bool head_request, const Wait& wait,
                          const ResponseHandler& handler) {
    // Lives outside the loop because one read may bring an interim answer and the start of the
    // next. If "HTTP/1.1 100 Continue" and its blank line arrive with a 200 behind them, the first
    // parser takes 25 bytes and the second starts at offset 25.
    std::string buffer;
    size_t start = 0;  // bytes of buffer the parsers have taken
    char chunk[16 * 1024];
    for (;;) {
        ResponseParser parser(handler);
        // Eager parsing goes on into the body within the same put, where Beast would otherwise
        // return after the header.
        parser.eager(true);
        // The answer to a HEAD request may state a Content-Length but has no body; without skip
        // the parser would wait for bytes that never come.
        parser.skip(head_request);
        while (!parser.is_done()) {
            beast::error_code ec;
            if (start < buffer.size()) {
                start += parser.put(
                    boost::asio::buffer(buffer.data() + start, buffer.size() - start), ec);
                // Not a failure: the parser stopped in the middle of an element. The bytes from
                // start on stay in buffer, and the next read is appended to them so that the
                // parser sees the element whole.
                if (ec == bhttp::error::need_more) {
                    ec = {};
                } else if (ec) {
                    if (parser.Stopped()) {
                        return transportError(Kind::kOther, "reading the answer was stopped");
                    }
                    return transportError(Kind::kOther,
                                          fmt::format("malformed HTTP response: {}", ec.message()));
                }
                if (parser.is_done()) {
                    break;
                }
            }
            // Dropping consumed bytes keeps a long body from piling up here; the handler has
            // already had them.
            if (start == buffer.size()) {
                buffer.clear();
                start = 0;
            }
            auto n = conn.Read(chunk, sizeof chunk, wait);
            if (!n) {
                return n.error();
            }
            // The peer's close is a proper end only for an answer with neither a length nor
            // chunked framing, which put_eof completes. In other cases the answer was cut short,
            // or, if no byte was parsed, the server closed without answering.
            if (*n == 0) {
                if (parser.got_some() && parser.need_eof()) {
                    parser.put_eof(ec);
                    if (!ec) {
                        break;
                    }
                }
                return transportError(Kind::kOther, parser.got_some()
                                                        ? "unexpected EOF in the answer"
                                                        : "server closed the connection");
            }
            buffer.append(chunk, *n);
        }
        // A 100 or 103 goes round again with a fresh parser for the real answer. A 101 ends the
        // loop although it is 1xx, because the connection changes protocol after it and no further
        // HTTP answer follows.
        if (!parser.Interim() || parser.Status() == 101) {
            // The connection carries another request when the answer ended by its own framing
            // and nothing unasked follows it.
            return parser.keep_alive() && !parser.need_eof() && start == buffer.size();
        }
    }
}

std::string SerializeRequest(const Target& target, const ClientRequest& request) {
    std::string out;
    out.reserve(256 + request.body.size());
    out += request.method;
    out += ' ';
    out += target.path;
    out += " HTTP/1.1\r\nHost: ";
    out += target.Authority();
    out += "\r\n";
    for (const auto& [name, value] : request.headers.All()) {
        // Both are written here from the target and the body. Copying the caller's as well would
        // send them twice, perhaps with different values.
        if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "Content-Length")) {
            continue;
        }
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // These methods normally carry a body, so an empty one is announced as "Content-Length: 0". A
    // GET or DELETE without a body gets no such header.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
        out += "Content-Length: ";
        out += std::to_string(request.body.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += request.body;
    return out;
}

// --- pool ---

std::unique_ptr<Connection> Pool::Take(const std::string& key) {
    // Each round takes one connection off the list, so the loop ends with an open one or with
    // null, on which the caller has to open its own.
    for (;;) {
        std::unique_ptr<Connection> conn;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(key);
            if (it == idle_.end() || it->second.empty()) {
                return nullptr;
            }
            // The one given back last goes first: it has been idle for the shortest time and is
            // the least likely to have been closed by the server.
            conn = std::move(it->second.back());
            it->second.pop_back();
        }
        // Probed after the lock is released, as the probe makes system calls. A dead connection is
        // destroyed at the end of the round, also without holding up other threads.
        if (conn->StillOpen()) {
            return conn;
        }
    }
}

// Takes ownership. Give it only a connection whose last answer was read to its end, as
// ReadResponse reports: leftover bytes would be taken for the next request's answer. A limit of 0
// keeps none.
void Pool::Give(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mu_);
        auto& idle = idle_[conn->Key()];
        if (idle.size() < max_idle_per_host_) {
            idle.push_back(std::move(conn));
        }
    }
    // A connection the host had no room for closes here, outside the lock.
}

}  // namespace trevask::http::transport
