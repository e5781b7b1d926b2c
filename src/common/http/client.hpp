#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/types.hpp"

namespace trevask::http {

namespace detail {
class ClientEngine;
}  // namespace detail

struct ClientOptions {
    // Limit of a whole request, body included; zero for none. A deadline of the caller's
    // context applies as well, whichever comes first.
    Duration timeout = std::chrono::seconds(30);
    bool verify_tls = true;
    std::string ca_file;  // trust these certificates instead of the system's
    size_t max_response_bytes = 64 << 20;
    // Open connections kept for reuse once their request is done; one per concurrent caller
    // is what avoids a new connection (and a TLS handshake) per request.
    long max_idle_connections = 64;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// Why a request got no response; carried as a payload of the returned Error.
struct TransportError {
    enum class Kind { kConnect, kTimeout, kCanceled, kTooLarge, kOther };
    Kind kind = Kind::kOther;
};

// An HTTP client over libcurl. Every transfer of one client runs on the client's own thread,
// which drives one curl multi handle: connections, DNS answers and TLS sessions are kept there
// and reused by later requests, and no curl handle is ever touched by two threads at once. The
// thread starts with the first request and ends with the client.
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

    // Connections this client has opened so far (reused ones are not counted again).
    uint64_t ConnectionsOpened() const;

 private:
    ClientOptions options_;
    std::shared_ptr<detail::ClientEngine> engine_;
};

}  // namespace trevask::http
