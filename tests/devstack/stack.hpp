#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/sim/idp.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/sim/vault_sim.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::devstack {

// What the written configuration says beyond the stand-ins' addresses.
struct ServiceSettings {
    int port = 8082;
    std::string environment = "development";
    std::string registry_url;    // empty: the registry stand-in
    std::string nomad_address;   // empty: the Nomad simulator
    std::string consul_address;  // empty: the Consul simulator
    std::string readiness_budget = "3m";
    bool tracing = false;
    std::string otlp_endpoint;
    std::string audience = "trevask-execution";
    std::string shutdown_grace = "10s";
    std::string log_level = "info";
    bool rate_limit = true;
    int requests_per_minute = 600;
    int burst_size = 60;
    std::vector<std::string> trusted_proxies;
    std::string nomad_token;
    std::string consul_token;
    std::string vault_address;  // empty: the Vault stand-in
    int max_connections = 0;    // 0: the service's default
    int io_threads = 0;         // 0: the service's default, one per core
    std::string key_refresh_interval = "10s";
    std::string key_download_timeout;  // empty: the service's default
    std::string cleanup_interval = "5m";
    std::string monitor_interval = "10s";  // the Consul watch's blocking wait
    // The coordination section; empty values are not written, leaving the service's defaults.
    std::string coordination_enabled;
    std::string session_ttl;
    std::string replica_id;
    std::string consumer_idle_limit;
    std::string logs_max_duration;  // empty: the service's default
    // The health section; empty or false: the service's defaults.
    std::string mcp_probe_interval;
    std::string mcp_timeout;
    bool require_mcp = false;
    // The images section's lines, indented by two; empty: no images section.
    std::string images_yaml;
    // Secret injection (vault.secrets_prefix and vault.nomad_role); empty: off.
    std::string secrets_prefix;
    std::string nomad_role;
};

// A local stand-in for the platform around one service process: a real Redis and simulators of
// Nomad (with Consul registrations), Consul, Vault, the identity provider and the registry, all
// on loopback. Not a cluster: it answers what the service asks and nothing more. Vault holds
// one secret of the example server (kExampleServerID): "api_key", whose value is
// "devstack-example-key"; Nomad reads secrets with its own token, and the service may list
// names with kVaultServiceToken.
class LocalStack {
 public:
    static constexpr std::string_view kExampleServerID = "srv-1";
    static constexpr std::string_view kVaultServiceToken = "devstack-service-token";
    static constexpr std::string_view kVaultNomadToken = "devstack-nomad-token";
    // The one secret the service's own token may read besides listing: image registry
    // credentials (as "<mount>/<path>"; the API path has "data/" after the mount).
    static constexpr std::string_view kRegistryCredentialsSecret = "secret/trevask/registry";

    static Result<std::unique_ptr<LocalStack>> Start();

    // Writes a configuration for the service into dir and returns its path.
    std::string WriteConfig(const std::string& dir, const std::string& repository_root,
                            const ServiceSettings& settings) const;
    // A bearer token the service accepts, valid for the given seconds.
    std::string Token(const std::string& audience = "trevask-execution",
                      int64_t valid_for = 12 * 3600) const;

    testing::RedisServer& Redis() { return *redis_; }
    sim::NomadSim& Nomad() { return *nomad_; }
    sim::ConsulSim& Consul() { return *consul_; }
    sim::IDPSimulator& IDP() { return *idp_; }
    sim::VaultSim& Vault() { return *vault_; }
    std::string VaultURL() const { return vault_->URL(); }
    std::string RegistryURL() const { return registry_->URL(); }

 private:
    LocalStack() = default;

    std::unique_ptr<testing::RedisServer> redis_;
    std::unique_ptr<sim::ConsulSim> consul_;
    std::unique_ptr<sim::VaultSim> vault_;  // before Nomad, which reads it until it stops
    std::unique_ptr<sim::NomadSim> nomad_;
    std::unique_ptr<sim::IDPSimulator> idp_;
    std::unique_ptr<sim::TestKey> key_;
    std::unique_ptr<testing::TestHTTPServer> registry_;
};

}  // namespace trevask::devstack
