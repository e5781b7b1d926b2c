#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/auth/settings.hpp"
#include "common/config/sections.hpp"
#include "common/logger/config.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/registry/policy.hpp"
#include "common/telemetry/config.hpp"
#include "common/vault/config.hpp"

namespace trevask::execution {

// The nomad section and the text of the job template file.
struct Nomad {
    std::string Address;
    std::string Region;
    std::string Datacenter;
    std::string Namespace;
    std::string Token;             // never logged
    std::string ImagePullTimeout;  // duration text, handed to the template unchanged
    Duration StartupTimeout{};
    int64_t CPU = 0;
    int64_t Memory = 0;
    int64_t DiskSize = 0;
    std::string JobTemplate;
};

struct Consul {
    std::string Address;
    std::string Token;  // never logged
    Duration MonitorInterval{};
};

// How the replicas of the service share the singleton work through Consul.
struct Coordination {
    bool Enabled = false;
    Duration SessionTTL{};
    std::string KeyPrefix;
    std::string ReplicaID;  // defaults to the process's consumer name
    // Consumers of the registry topics idle this long, with nothing pending, are removed.
    Duration ConsumerIdleLimit{};
};

// The health section: how hosted instances are checked beyond Consul's checks.
struct Health {
    Duration MCPProbeInterval{};      // between MCP probes of one instance
    std::string MCPPath;              // appended to the instance's endpoint
    bool RequireMCP = false;          // launches wait for initialize; failing probes count
    Duration MCPTimeout{};            // one exchange of a probe
    int64_t MCPProbeConcurrency = 0;  // probes at once, at most
};

// Secret injection, from the vault section: a hosted server's secrets reach it through
// Nomad's Vault integration, read from <vault.secret_engine.path>/data/<SecretsPrefix>/<server
// ID>/<name>. Off while SecretsPrefix is empty.
struct VaultSecrets {
    std::string SecretsPrefix;  // vault.secrets_prefix, e.g. "trevask/servers"
    std::string TokenFile;      // vault.token_file: the service's token when VAULT_TOKEN is unset
    std::string NomadRole;      // vault.nomad_role: the role Nomad's vault block names
    std::vector<std::string> NomadPolicies;  // vault.nomad_policies
};

// The execution service's whole configuration, read once at start-up and shared read-only.
struct Config {
    std::string Environment;
    logger::Config Logging;
    config::Server Server;
    auth::IDP IDP;
    vault::Config Vault;
    messaging::RedisConfig Redis;
    telemetry::Config Telemetry;
    execution::Nomad Nomad;
    execution::Consul Consul;
    std::string RegistryURL;
    // Always positive: a missing or non-positive value becomes the default.
    Duration CleanupInterval{};
    // How long start-up waits for each dependency (Nomad, Consul, Vault, the registry, Redis).
    Duration ReadinessBudget{};
    // Server events kept for a later publish while Redis cannot take them.
    int64_t OutgoingQueueSize = 0;
    execution::Coordination Coordination;
    // This process's name in the registry topics' consumer group: "<host>-<pid>-<short id>".
    std::string ConsumerName;
    // server.logs_max_duration: how long one followed instance log streams at most.
    Duration LogsMaxDuration{};
    // server.max_log_streams: instance logs followed at once, at most.
    int64_t MaxLogStreams = 0;
    execution::Health Health;
    // The images section: which images may run, pinned to the digest that was checked.
    registry::ImagePolicyConfig Images;
    // Vault.Token holds the token read at start (VAULT_TOKEN, else vault.token_file).
    execution::VaultSecrets Secrets;
};

inline constexpr Duration kDefaultSessionTTL = std::chrono::seconds(15);
inline constexpr std::string_view kDefaultKeyPrefix = "trevask/execution";
inline constexpr Duration kDefaultConsumerIdleLimit = std::chrono::hours(1);

inline constexpr Duration kDefaultCleanupInterval = std::chrono::minutes(5);
inline constexpr Duration kDefaultReadinessBudget = std::chrono::minutes(3);
inline constexpr int64_t kDefaultOutgoingQueueSize = 1000;
inline constexpr Duration kDefaultLogsMaxDuration = std::chrono::hours(1);
inline constexpr int64_t kDefaultMaxLogStreams = 64;
inline constexpr Duration kDefaultMCPProbeInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultMCPTimeout = std::chrono::seconds(5);
inline constexpr int64_t kDefaultMCPProbeConcurrency = 16;
// With health.require_mcp, an instance whose probes failed this often in a row is unhealthy.
inline constexpr int kMCPFailuresUnhealthy = 3;

// The health section as the defaults of the configuration set it, for a Config made without
// LoadConfig.
Health DefaultHealth();

// Loads the configuration from configPath (or the example file) and the MCP_ environment,
// applies the defaults, reads the job template and validates the result.
Result<std::shared_ptr<const Config>> LoadConfig(const logger::Logger& log,
                                                 const std::string& configPath);

}  // namespace trevask::execution
