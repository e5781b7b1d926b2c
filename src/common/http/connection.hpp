#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/http/types.hpp"
#include "common/net/socket_util.hpp"

// The transport under the outbound clients: TCP connections, TLS over them, and the reading of
// HTTP/1.1 answers. Every wait blocks its thread until the socket is ready, a deadline passes
// or a Wakeup fires; errors carry a TransportError payload saying why.
namespace trevask::http::transport {

// Where an http or https URL points.
struct Target {
    bool tls = false;
    std::string host;  // an IPv6 literal without its brackets
    uint16_t port = 0;
    std::string path;  // origin form: the path and the query, "/" at least

    // host[:port] as the Host header wants it; the port only when it is not the scheme's own.
    std::string Authority() const;
    // "https://host:port": connections to the same key can carry each other's requests.
    std::string Key() const;
};

// Refuses anything but http and https URLs with a host.
Result<Target> ParseTarget(std::string_view url);

// Ends a wait early when signalled (by a context's end, a stopping client...).
using Wakeup = net::Wakeup;

// How long one operation may wait, and what else ends the wait.
struct Wait {
    std::optional<SteadyTime> deadline;
    const Wakeup* wakeup = nullptr;
    // Asked when the wakeup fires: the wait ends (kCanceled) only when it says so.
    std::function<bool()> canceled;
};

// TLS settings shared by the connections of one client: the trust (system store, a CA file,
// or none), the protocols offered through ALPN, and the sessions of each host for resumption.
// Thread-safe.
class TLSContext {
 public:
    static Result<std::shared_ptr<TLSContext>> New(bool verify, const std::string& ca_file,
                                                   std::vector<std::string> alpn = {});
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    struct Impl;
    Impl& Get() { return *impl_; }

 private:
    explicit TLSContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A TLSContext made at the first request that needs one: a context costs hundreds of KiB once
// OpenSSL has loaded its algorithms for it, and most clients never speak TLS. Thread-safe.
class LazyTLSContext {
 public:
    LazyTLSContext(bool verify, std::string ca_file, std::vector<std::string> alpn = {})
        : verify_(verify), ca_file_(std::move(ca_file)), alpn_(std::move(alpn)) {}

    // The context, made now if it is the first call; a failure is kept and given every time.
    Result<std::shared_ptr<TLSContext>> Get();
    // The context for a request to target: null for a cleartext one.
    Result<std::shared_ptr<TLSContext>> For(const Target& target);

 private:
    const bool verify_;
    const std::string ca_file_;
    const std::vector<std::string> alpn_;
    std::mutex mu_;
    std::optional<Result<std::shared_ptr<TLSContext>>> made_;  // Guarded by mu_.
};

// One open TCP connection, with TLS over it when the target asks for it. Not thread-safe: one
// thread uses a connection at a time; a pool hands it over between requests.
class Connection {
 public:
    // Resolves the host, connects to the first address that answers and completes the TLS
    // handshake (peer and host name checked unless the context says not to).
    static Result<std::unique_ptr<Connection>> Open(const Target& target, TLSContext* tls,
                                                    const Wait& wait);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status WriteAll(std::string_view data, const Wait& wait);
    // At least one byte, or 0 once the peer has closed its side.
    Result<size_t> Read(char* buffer, size_t size, const Wait& wait);
    // False when the peer closed the connection (or sent something unasked) while it was idle.
    bool StillOpen();
    // The protocol the TLS handshake agreed on through ALPN; empty without TLS or ALPN.
    std::string NegotiatedProtocol() const;
    const std::string& Key() const { return key_; }

 private:
    struct State;
    explicit Connection(std::unique_ptr<State> state, std::string key);

    std::unique_ptr<State> state_;
    std::string key_;
};

// The status line and the header fields of an answer.
struct ResponseHead {
    int status = 0;
    Headers headers;
};

// What to do with an answer as it arrives: on_head once the header is in (after any 1xx
// interim answers), on_body for each piece of the body. Either returns false to stop reading;
// the read then ends with an error of kind kOther, or what on_body's owner reports.
struct ResponseHandler {
    std::function<bool(const ResponseHead&)> on_head;
    std::function<bool(std::string_view)> on_body;
};

// Reads one HTTP/1.1 answer from conn: status, fields, then the body by Content-Length, chunks
// or the end of the connection. A HEAD request's answer has no body. Returns whether the
// connection may carry another request afterwards.
Result<bool> ReadResponse(Connection& conn, bool head_request, const Wait& wait,
                          const ResponseHandler& handler);

// The request line and header fields of a request to target, with Host, Content-Length when
// there is a body (or the method expects one), and the given fields.
std::string SerializeRequest(const Target& target, const ClientRequest& request);

// Idle connections by target, for the next requests to the same host. Thread-safe.
class Pool {
 public:
    explicit Pool(size_t max_idle_per_host) : max_idle_per_host_(max_idle_per_host) {}

    // An idle connection to the key that is still open, or null.
    std::unique_ptr<Connection> Take(const std::string& key);
    // Keeps the connection for a later request, or closes it when the host has enough.
    void Give(std::unique_ptr<Connection> conn);

 private:
    const size_t max_idle_per_host_;
    std::mutex mu_;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;  // Guarded by mu_.
};

}  // namespace trevask::http::transport
