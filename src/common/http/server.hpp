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
    // Builds the answer to a request whose body exceeds max_body_bytes (status 413).
    std::function<void(Response&)> body_too_large;
};

// HTTP/1.1 server: one io_context per I/O thread, connections handed out round-robin by one
// acceptor, so a connection lives on one thread and needs no locking. Inline routes run on the
// I/O thread; worker routes run on a bounded pool and post their answer back. Thread-safe;
// Serve blocks until Shutdown.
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
