#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/types.hpp"  // ClientRequest, ClientResponse, TransportError, Headers

namespace trevask::http {

namespace detail {
class ClientShared;
}  // namespace detail

struct ClientOptions {
    // Limit of a whole request, body included; zero for none. A deadline of the caller's
    // context applies as well, whichever comes first.
    Duration timeout = std::chrono::seconds(30);
    bool verify_tls = true;
    std::string ca_file;  // trust these certificates instead of the system's
    size_t max_response_bytes = 64 << 20;
    // Idle connections kept for the next requests, per host.
    long max_idle_connections = 64;
    // HTTP/2 only, as gRPC needs: with prior knowledge on http URLs, negotiated on https ones.
    bool http2 = false;
};

// An HTTP/1.1 client over our own connections (HTTP/2 for gRPC, when the options ask for it).
// A request runs on the thread that makes it; connections go back to a pool shared by the
// client's threads when their answer has been read whole, and the next request to the same host
// takes one from there (TLS sessions are resumed per host). No connection is used by two
// requests at once.
//
// Redirects are never followed: a 3xx answer is returned like any other status, so a
// credential sent with a request never reaches another host. Only http and https URLs are
// requested.
//
// Thread-safe; Do blocks its caller until the response, the timeout or the end of the caller's
// context, whichever comes first.
class Client {
 public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Any status is a response; only a request that got no response fails. Errors read like
    // `Get "http://host/health": <cause>` and wrap ErrCanceled or ErrDeadlineExceeded when the
    // context or the timeout ended the request.
    Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request) const;

    Result<ClientResponse> Get(const Context& ctx, const std::string& url,
                               Headers headers = {}) const;
    Result<ClientResponse> Post(const Context& ctx, const std::string& url, std::string body,
                                Headers headers = {}) const;
    Result<ClientResponse> Put(const Context& ctx, const std::string& url, std::string body,
                               Headers headers = {}) const;
    Result<ClientResponse> Delete(const Context& ctx, const std::string& url,
                                  Headers headers = {}) const;

    const ClientOptions& Options() const { return options_; }

 private:
    friend class ClientPeer;
    // Connections this client has opened so far (reused ones are not counted again).
    uint64_t connectionsOpened() const;

    ClientOptions options_;
    std::shared_ptr<detail::ClientShared> shared_;
};

}  // namespace trevask::http
