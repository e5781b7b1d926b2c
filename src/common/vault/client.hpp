#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Whether text may be one component of a secret's path: 1 to 128 of A-Z, a-z, 0-9, "_", "." and
// "-", and neither "." nor "..". Secret names and server IDs become such components.
bool IsPathComponent(std::string_view text);

// Whether text is a path of such components joined by single "/" (a mount, a prefix).
bool IsComponentPath(std::string_view text);

// A client of the platform's secret store. It holds its settings and an HTTP client; building it
// sends nothing. Every request carries the namespace as X-Vault-Namespace when one is set and the
// token as X-Vault-Token when one is set, and a request that fails on the way or with a server
// error is repeated up to MaxRetries times. The token is never logged nor put in an error.
// Thread-safe; requests block up to the configured timeout.
class Client {
 public:
    Client(const Config& config, std::unique_ptr<http::Client> http);

    // Asks /v1/sys/health to answer 200 or 299 in every state, so that a sealed, standby or
    // uninitialised node is reported in the body rather than as an error.
    Result<HealthResponse> Health(const Context& ctx) const;

    // The names under <mount>/metadata/<path> of a KV version 2 engine, as Vault lists them
    // (a folder ends in "/"); never a value. Nothing there (404) is an empty list; 403 is an
    // error saying permission denied. Mount and path must be IsComponentPath, so that nothing
    // from outside can reach another path.
    Result<std::vector<std::string>> ListSecrets(const Context& ctx, std::string_view mount,
                                                 std::string_view path) const;

    // The text field of the secret at path as the API names it ("kv/data/trevask/registry" for
    // KV version 2, whose fields are under data.data; version 1 keeps them under data). Only
    // for the service's own settings: the value is the caller's to keep out of logs, and no
    // error carries it. Path must be IsComponentPath.
    Result<std::string> ReadSecretField(const Context& ctx, std::string_view path,
                                        std::string_view field) const;

    const Config& GetConfig() const { return config_; }
    const http::ClientOptions& HTTPOptions() const { return http_->Options(); }

 private:
    Result<http::ClientResponse> get(const Context& ctx, const std::string& path_and_query) const;

    Config config_;
    std::unique_ptr<http::Client> http_;
};

// The token to send to Vault: VAULT_TOKEN from the environment when set and not empty, as
// Vault's own clients read it; else the content of token_file, without surrounding whitespace,
// when a file is given; else empty. Fails only when the file cannot be read.
Result<std::string> ReadToken(const std::string& token_file);

// Builds a client from the settings: address, retries, timeout, certificate verification off
// only when TLSInsecure is set, and the namespace.
Result<std::unique_ptr<Client>> NewClient(const Config& config);

}  // namespace trevask::vault
