/*
 * Builds one read-only configuration object from the loaded store, the job template file and the
 * Vault token. Values are copied section by section and missing ones replaced by defaults along
 * the way, so the final check judges the values the process will run with. Some sections are
 * filled whole by shared helpers and then adjusted member by member, which makes the order of
 * those assignments matter. The first failure ends the load with an error, and no partly filled
 * configuration is handed out.
 */
#include "execution/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/config/loader.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/vault/client.hpp"

namespace trevask::execution {
namespace {

using config::DurationOr;
using config::IntOr;
using config::StringOr;
using config::StringsOr;

// Reads the whole file in chunks of up to 8192 bytes, through raw calls so that errno can go into
// the error. The path is normalised as text only ("a/../b" becomes "b"); the error gives the
// configured spelling first and the normalised one with the failed operation.
Result<std::string> readTemplate(const std::string& configured) {
    const std::string path = std::filesystem::path(configured).lexically_normal().string();
    // Reads errno at the moment it is called, so no other system call may come between the failure
    // and this call.
    auto failure = [&](std::string_view operation) {
        return Errorf("failed to read nomad job template from {}: {}", configured,
                      Error::New(fmt::format("{} {}: {}", operation, path, std::strerror(errno))));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failure("open");
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A signal that interrupts the read before any data arrives is no failure; the same read
        // is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The error is built before close, which may overwrite errno.
            Error err = failure("read");  // a directory opens, and fails here
            ::close(fd);
            return err;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// A list of sections, each with text members (images.trusted_keys, images.credentials).
Result<std::vector<std::map<std::string, std::string>>> textSections(const config::Config& store,
                                                                     std::string_view key) {
    std::vector<std::map<std::string, std::string>> out;
    auto value = store.Get(key);
    // An absent or null key means an empty list, not an error; a key present with another type is
    // refused below.
    if (!value || value->IsNull()) {
        return out;
    }
    const auto* list = value->As<config::Value::List>();
    if (list == nullptr) {
        return Errorf("{} must be a list", key);
    }
    for (size_t i = 0; i < list->size(); i++) {
        const auto* section = (*list)[i].As<config::Value::Map>();
        if (section == nullptr) {
            return Errorf("{}[{}] must be a section", key, i);
        }
        auto& entry = out.emplace_back();
        for (const auto& [name, member] : *section) {
            const auto* text = member.As<std::string>();
            // Nothing is converted: a number or a nested section here rejects the whole list, with
            // an error such as "images.credentials[1].username must be text", counting from 0.
            if (text == nullptr) {
                return Errorf("{}[{}].{} must be text", key, i, name);
            }
            entry.emplace(name, *text);
        }
    }
    return out;
}

// Starts from the defaults of ImagePolicyConfig and overwrites them only where the store gives a
// usable value. Member names inside trusted_keys and credentials are not checked, so an unknown
// one is dropped without an error.
Result<registry::ImagePolicyConfig> imagesConfig(const config::Config& store) {
    registry::ImagePolicyConfig images;
    images.pin_digests = BoolOr(store, "images.pin_digests");
    // An empty or missing value keeps the default already held by the struct, as does a
    // registry_timeout of zero or less below.
    if (std::string verify = StringOr(store, "images.verify"); !verify.empty()) {
        images.verify = std::move(verify);
    }
    images.allowed_registries = StringsOr(store, "images.allowed_registries");
    images.insecure_registries = StringsOr(store, "images.insecure_registries");
    if (Duration d = DurationOr(store, "images.registry_timeout"); d > Duration::zero()) {
        images.registry_timeout = d;
    }
    // IsSet tells an explicit zero from an absent key: absent keeps the default, "0s" is stored as
    // zero, and a negative duration is raised to zero.
    if (store.IsSet("images.cache_ttl")) {
        images.cache_ttl = std::max(DurationOr(store, "images.cache_ttl"), Duration::zero());
    }
    auto keys = textSections(store, "images.trusted_keys");
    if (!keys) {
        return keys.error();
    }
    // The loop variable is not const because operator[] inserts an empty string for a member that
    // is missing, so an omitted prefix arrives as "".
    for (auto& key : *keys) {
        images.trusted_keys.push_back({.key = key["key"], .prefix = key["prefix"]});
    }
    auto credentials = textSections(store, "images.credentials");
    if (!credentials) {
        return credentials.error();
    }
    for (auto& c : *credentials) {
        // The two sources of a password exclude each other, so that neither silently takes
        // precedence. An entry with neither is accepted and keeps both fields empty.
        if (!c["password_vault_path"].empty() && !c["password"].empty()) {
            return Errorf(
                "images.credentials: {} has both a password and a password_vault_path; give one",
                c["registry"]);
        }
        images.credentials.push_back({.registry = c["registry"],
                                      .username = c["username"],
                                      .password = c["password"],
                                      .password_vault_path = c["password_vault_path"]});
    }
    return images;
}

// Expects a configuration whose defaults are already filled in, and changes nothing. It returns at
// the first broken rule, so a file with several mistakes reveals them one start at a time.
Status validateConfig(const Config& cfg) {
    if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
        return Error::New(fmt::format("invalid server port: {}", cfg.Server.Port));
    }
    if (cfg.RegistryURL.empty()) {
        return Error::New("registry_url is required");
    }
    if (cfg.Redis.Address.empty() || cfg.Redis.Password.empty()) {
        return Error::New("invalid redis config, address and password required");
    }
    if (cfg.Vault.Address.empty() || cfg.Vault.Namespace.empty()) {
        return Error::New("invalid config, vault address and namespace are required");
    }
    // Durations the service waits or ticks by: a negative one breaks it, and so does one too
    // short to mean anything (a bare number counts nanoseconds: "30" is 30 ns). An absent or
    // zero key has taken its default by now.
    constexpr Duration kShortest = std::chrono::milliseconds(1);
    // Pairs each duration with its key so that the error can name the setting to correct. A new
    // duration must be added here to be checked; being filled in by LoadConfig is not enough.
    const struct {
        std::string_view key;
        Duration value;
    } durations[] = {
        {"cleanup_interval", cfg.CleanupInterval},
        {"server.read_timeout", cfg.Server.ReadTimeout},
        {"server.write_timeout", cfg.Server.WriteTimeout},
        {"server.shutdown_grace", cfg.Server.ShutdownGrace},
        {"auth.cache_ttl", cfg.IDP.CacheTTL},
        {"auth.key_refresh_interval", cfg.IDP.KeyRefreshInterval},
        {"auth.key_download_timeout", cfg.IDP.KeyDownloadTimeout},
        {"vault.timeout", cfg.Vault.Timeout},
        {"redis.dial_timeout", cfg.Redis.DialTimeout},
        {"redis.read_timeout", cfg.Redis.ReadTimeout},
        {"redis.write_timeout", cfg.Redis.WriteTimeout},
        {"nomad.startup_timeout", cfg.Nomad.StartupTimeout},
        {"consul.monitor_interval", cfg.Consul.MonitorInterval},
        {"coordination.session_ttl", cfg.Coordination.SessionTTL},
        {"coordination.consumer_idle_limit", cfg.Coordination.ConsumerIdleLimit},
    };
    for (const auto& d : durations) {
        if (d.value < kShortest) {
            return Errorf("invalid {}: must be at least {}, got {}", d.key,
                          FormatDuration(kShortest), FormatDuration(d.value));
        }
    }
    return Ok();
}

}  // namespace

// Reads, completes and checks the configuration in a single pass. Errors about the template file
// are returned as they are, while those from the images section, the token and the final check
// share one prefix.
Result<std::shared_ptr<const Config>> LoadConfig(const logger::Logger& log,
                                                 const std::string& configPath) {
    auto loaded = config::NewConfigLoader("execution", log).Load(configPath);
    if (!loaded) {
        return Wrap("failed to load execution configuration", loaded.error());
    }
    // The first dereference opens the Result and the second its pointer; store refers into loaded,
    // which therefore has to stay alive until the end of the function.
    const config::Config& store = **loaded;

    auto cfg = std::make_shared<Config>();
    std::string environment = StringOr(store, "environment");
    cfg->Environment = environment.empty() ? "production" : environment;
    cfg->RegistryURL = StringOr(store, "registry_url");
    cfg->CleanupInterval = DurationOr(store, "cleanup_interval");
    // Covers negative values as well as missing ones, so only a positive interval below one
    // millisecond is left for validateConfig to refuse. Unlike the other defaults set here, this
    // one is logged.
    if (cfg->CleanupInterval <= Duration::zero()) {
        log.Warn(
            "cleanup_interval is missing or not positive, using the default",
            {{"cleanup_interval", cfg->CleanupInterval}, {"default", kDefaultCleanupInterval}});
        cfg->CleanupInterval = kDefaultCleanupInterval;
    }
    cfg->ReadinessBudget = DurationOr(store, "readiness_budget");
    if (cfg->ReadinessBudget <= Duration::zero()) {
        cfg->ReadinessBudget = kDefaultReadinessBudget;
    }
    cfg->Logging.Level = StringOr(store, "logging.level");
    cfg->Logging.Format = StringOr(store, "logging.format");
    cfg->Logging.Output = StringsOr(store, "logging.output");

    Nomad& nomad = cfg->Nomad;
    nomad.Address = StringOr(store, "nomad.address");
    nomad.Region = StringOr(store, "nomad.region");
    nomad.Datacenter = StringOr(store, "nomad.datacenter");
    nomad.Namespace = StringOr(store, "nomad.namespace");
    nomad.Token = StringOr(store, "nomad.token");
    nomad.CPU = IntOr(store, "nomad.cpu");
    nomad.Memory = IntOr(store, "nomad.memory");
    nomad.DiskSize = IntOr(store, "nomad.disk_size");
    nomad.ImagePullTimeout = StringOr(store, "nomad.image_pull_timeout");
    nomad.StartupTimeout = DurationOr(store, "nomad.startup_timeout");

    std::string template_path = StringOr(store, "nomad.job_template_path");
    if (template_path.empty()) {
        return Error::New("nomad.job_template_path is required");
    }
    // The text is read once and kept in the configuration, so later edits to the file have no
    // effect on this object, and an unreadable path fails the load.
    auto text = readTemplate(template_path);
    if (!text) {
        return text.error();
    }
    if (text->empty()) {
        return Error::New("nomad job template is empty");
    }
    nomad.JobTemplate = std::move(*text);

    if (nomad.CPU == 0) {
        nomad.CPU = 100;
    }
    if (nomad.Memory == 0) {
        nomad.Memory = 128;
    }
    if (nomad.DiskSize == 0) {
        nomad.DiskSize = 256;
    }
    // Only an exact zero takes the default. A negative value such as "-5s" is kept on purpose for
    // validateConfig to reject by name; the Consul interval and the coordination durations below
    // work the same way.
    if (nomad.StartupTimeout == Duration::zero()) {
        nomad.StartupTimeout = 30s;
    }
    if (nomad.ImagePullTimeout.empty()) {
        nomad.ImagePullTimeout = "5m";
    }

    cfg->Consul.Address = StringOr(store, "consul.address");
    cfg->Consul.Token = StringOr(store, "consul.token");
    cfg->Consul.MonitorInterval = DurationOr(store, "consul.monitor_interval");
    if (cfg->Consul.Address.empty()) {
        cfg->Consul.Address = "127.0.0.1:8500";
    }
    if (cfg->Consul.MonitorInterval == Duration::zero()) {
        cfg->Consul.MonitorInterval = 30s;
    }

    // Set before the coordination section, because ReplicaID falls back to this name when none is
    // configured.
    cfg->ConsumerName = messaging::NewConsumerName();
    Coordination& coordination = cfg->Coordination;
    // Consul always has an address (its default at least), so replicas coordinate unless told
    // not to.
    coordination.Enabled = store.IsSet("coordination.enabled")
                               ? config::BoolOr(store, "coordination.enabled")
                               : !cfg->Consul.Address.empty();
    coordination.SessionTTL = DurationOr(store, "coordination.session_ttl");
    if (coordination.SessionTTL == Duration::zero()) {
        coordination.SessionTTL = kDefaultSessionTTL;
    }
    coordination.KeyPrefix = StringOr(store, "coordination.key_prefix");
    // Keys are written without a leading or trailing "/": "trevask/execution/leader".
    while (coordination.KeyPrefix.starts_with('/')) {
        // Strips every slash at both ends and leaves inner ones: "//trevask/execution/" becomes
        // "trevask/execution". A prefix of "/" alone ends up empty and takes the default, so this
        // has to run before the test for empty.
        coordination.KeyPrefix.erase(0, 1);
    }
    while (coordination.KeyPrefix.ends_with('/')) {
        coordination.KeyPrefix.pop_back();
    }
    if (coordination.KeyPrefix.empty()) {
        coordination.KeyPrefix = kDefaultKeyPrefix;
    }
    coordination.ConsumerIdleLimit = DurationOr(store, "coordination.consumer_idle_limit");
    if (coordination.ConsumerIdleLimit == Duration::zero()) {
        coordination.ConsumerIdleLimit = kDefaultConsumerIdleLimit;
    }
    coordination.ReplicaID = StringOr(store, "coordination.replica_id");
    if (coordination.ReplicaID.empty()) {
        coordination.ReplicaID = cfg->ConsumerName;
    }

    cfg->Server = config::ServerConfig(store);
    cfg->IDP = config::IDPConfig(store);
    // Replaces the whole Redis section, so MaxDeliveries must be set after it or the value would
    // be lost.
    cfg->Redis = config::RedisConfig(store);
    int64_t max_deliveries = IntOr(store, "redis.max_deliveries");
    // The cap comes before the narrowing cast: 3000000000 becomes 2147483647, where a bare cast to
    // a 32-bit int would give -1294967296. Zero and negative values take the default.
    cfg->Redis.MaxDeliveries = max_deliveries > 0
                                   ? static_cast<int>(std::min<int64_t>(max_deliveries, INT32_MAX))
                                   : messaging::kDefaultMaxDeliveries;
    cfg->OutgoingQueueSize = IntOr(store, "redis.outgoing_queue_size");
    if (cfg->OutgoingQueueSize <= 0) {
        cfg->OutgoingQueueSize = kDefaultOutgoingQueueSize;
    }
    cfg->LogsMaxDuration = DurationOr(store, "server.logs_max_duration");
    if (cfg->LogsMaxDuration <= Duration::zero()) {
        cfg->LogsMaxDuration = kDefaultLogsMaxDuration;
    }
    cfg->MaxLogStreams = IntOr(store, "server.max_log_streams");
    if (cfg->MaxLogStreams <= 0) {
        cfg->MaxLogStreams = kDefaultMaxLogStreams;
    }
    Health& health = cfg->Health;
    health.MCPProbeInterval = DurationOr(store, "health.mcp_probe_interval");
    if (health.MCPProbeInterval <= Duration::zero()) {
        health.MCPProbeInterval = kDefaultMCPProbeInterval;
    }
    health.MCPTimeout = DurationOr(store, "health.mcp_timeout");
    if (health.MCPTimeout <= Duration::zero()) {
        health.MCPTimeout = kDefaultMCPTimeout;
    }
    health.MCPPath = StringOr(store, "health.mcp_path");
    if (health.MCPPath.empty()) {
        // The stored path begins with a slash either way: an empty setting becomes "/mcp",
        // "api/mcp" becomes "/api/mcp", and a path that already has its slash is left alone.
        health.MCPPath = "/mcp";
    } else if (!health.MCPPath.starts_with("/")) {
        health.MCPPath.insert(0, "/");
    }
    health.RequireMCP = BoolOr(store, "health.require_mcp");
    health.MCPProbeConcurrency = IntOr(store, "health.mcp_probe_concurrency");
    if (health.MCPProbeConcurrency <= 0) {
        health.MCPProbeConcurrency = kDefaultMCPProbeConcurrency;
    }
    auto images = imagesConfig(store);
    if (!images) {
        // Wrapped like the errors of validateConfig, since a malformed images section is a mistake
        // in the settings too, though it is found while reading them.
        return Wrap("execution config validation failed", images.error());
    }
    cfg->Images = std::move(*images);
    // Assigns the whole Vault section, so it has to precede the token, which is stored into the
    // same struct further down.
    cfg->Vault = config::VaultConfig(store);
    cfg->Secrets = {.SecretsPrefix = StringOr(store, "vault.secrets_prefix"),
                    .TokenFile = StringOr(store, "vault.token_file"),
                    .NomadRole = StringOr(store, "vault.nomad_role"),
                    .NomadPolicies = StringsOr(store, "vault.nomad_policies")};
    // Needs Secrets to be filled in first for the token's path. A failure here stops the load
    // before validateConfig runs, so a token error hides any invalid setting.
    auto token = vault::ReadToken(cfg->Secrets.TokenFile);
    if (!token) {
        return Wrap("execution config validation failed", token.error());
    }
    cfg->Vault.Token = std::move(*token);
    cfg->Telemetry = config::TelemetryConfig(store, "execution");

    // Runs last because it reads the Server, IDP, Redis and Vault sections as well as the defaults
    // set above.
    if (auto valid = validateConfig(*cfg); !valid) {
        return Wrap("execution config validation failed", valid.error());
    }
    // Gives up the only mutable pointer: from here on the object can be shared between components
    // without one changing it under another.
    return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace trevask::execution
