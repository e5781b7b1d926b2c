#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/types.hpp"

namespace trevask::http {

struct ClientOptions {
    // Limit of a whole request, redirects and body included; zero for none. A deadline of the
    // caller's context applies as well, whichever comes first.
    Duration timeout = std::chrono::seconds(30);
    bool verify_tls = true;
    std::string ca_file;  // trust these certificates instead of the system's
    bool follow_redirects = true;
    int max_redirects = 10;
    size_t max_response_bytes = 64 << 20;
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

// An HTTP client over libcurl. Connections, DNS answers and TLS sessions are reused across
// requests and threads. Thread-safe; Do blocks until the response, the timeout or the end of the
// caller's context, whichever comes first. Only http and https URLs are followed.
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
    struct Shared;
    ClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace trevask::http
