#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::http {

// What Serve returns once Shutdown has closed the server.
inline const Error ErrServerClosed = Error::New("http: Server closed");

struct ServerSettings {
    std::string host = "localhost";
    int port = 0;  // 0 picks a free port (tests)
    Duration read_timeout = std::chrono::seconds(30);
    Duration write_timeout = std::chrono::seconds(30);
    Duration idle_timeout = std::chrono::seconds(120);
    size_t max_header_bytes = 1 << 20;
    uint64_t max_body_bytes = 1 << 20;
    int io_threads = 0;          // 0: one per core
    int worker_threads = 32;     // for routes dispatched to workers
    size_t worker_queue = 4096;  // requests waiting for a worker before 503
    // Open connections at most; further ones are accepted and closed at once. The limit is
    // lowered, if need be, so that fd_reserve descriptors stay free for outbound calls.
    size_t max_connections = 10000;
    size_t fd_reserve = 256;
    // Builds the answer to a request whose body exceeds max_body_bytes (status 413).
    std::function<void(Response&)> body_too_large;
    // Put on every answer the server writes itself (malformed requests, limits, a full worker
    // queue, a crash, a refused response): the security headers.
    Headers answer_headers;
    // Told of each accepted connection (+1) and each closed one (-1), and of each connection
    // closed at once because the limit was reached. Called on the server's threads.
    std::function<void(int)> connections_changed;
    std::function<void()> connection_refused;
};

// HTTP/1.1 server: one io_context per I/O thread, connections handed out round-robin by one
// acceptor, so a connection lives on one thread. Inline routes run on the I/O thread; worker
// routes run on a bounded pool, whose worker writes a plain answer itself or posts it back (the
// rule of who may touch a connection, and what the one lock guards, heads session.hpp).
// Thread-safe; Serve blocks until Shutdown.
//
// Framing follows RFC 9112 strictly, since a lenient reading lets a body hide a second request:
// a Transfer-Encoding that does not end in chunked, Transfer-Encoding on HTTP/1.0, a missing or
// repeated Host, and a target that is neither a path nor "*" for OPTIONS get 400 and the
// connection closes. Chunk extensions are limited to 4 KiB, trailers count towards the header
// limit and are not merged into the headers, and a connection's buffer never grows past the
// header limit and one read. A response header holding a control character is never sent: the
// answer becomes a plain 500. Listen raises the soft limit of open files to the hard one.
class Server {
 public:
    Server(ServerSettings settings, std::shared_ptr<const Router> router, logger::Logger log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "host:port" as configured.
    std::string Address() const;

    // Binds the listening socket; fails when the address is taken or not allowed.
    Status Listen();
    // The bound port, after Listen.
    int Port() const;
    // Serves until Shutdown; then returns ErrServerClosed.
    Status Serve();
    Status ListenAndServe();

    // Stops accepting, closes idle connections and waits for active requests until the
    // context ends, then closes what is left; returns the context's error when it ended first.
    Status Shutdown(const Context& ctx);

 private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevask::http
