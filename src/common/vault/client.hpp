#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/http/client.hpp"
#include "common/vault/config.hpp"

namespace trevask::vault {

// What Vault's health endpoint reports.
struct HealthResponse {
    bool initialized = false;
    bool sealed = false;
    bool standby = false;
    bool performance_standby = false;
    std::string replication_performance_mode;
    std::string replication_dr_mode;
    int64_t server_time_utc = 0;
    std::string version;
    std::string cluster_name;
    std::string cluster_id;
};

// A client of the platform's secret store. It holds its settings and an HTTP client; building it
// sends nothing. Every request carries the namespace as X-Vault-Namespace when one is set, and a
// request that fails on the way or with a server error is repeated up to MaxRetries times.
// Thread-safe; requests block up to the configured timeout.
class Client {
 public:
    Client(const Config& config, std::unique_ptr<http::Client> http);

    // Asks /v1/sys/health to answer 200 or 299 in every state, so that a sealed, standby or
    // uninitialised node is reported in the body rather than as an error.
    Result<HealthResponse> Health(const Context& ctx) const;

    const Config& GetConfig() const { return config_; }
    const http::ClientOptions& HTTPOptions() const { return http_->Options(); }

 private:
    Result<http::ClientResponse> get(const Context& ctx, const std::string& path_and_query) const;

    Config config_;
    std::unique_ptr<http::Client> http_;
};

// Builds a client from the settings: address, retries, timeout, certificate verification off
// only when TLSInsecure is set, and the namespace.
Result<std::unique_ptr<Client>> NewClient(const Config& config);

}  // namespace trevask::vault
