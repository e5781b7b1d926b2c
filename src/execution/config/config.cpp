#include "execution/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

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

// The images section's lists; its scalar keys are in kDefaults.
Status readImageLists(const config::Config& store, registry::ImagePolicyConfig& images) {
    images.pin_digests = BoolOr(store, "images.pin_digests");
    images.allowed_registries = StringsOr(store, "images.allowed_registries");
    images.insecure_registries = StringsOr(store, "images.insecure_registries");
    auto keys = textSections(store, "images.trusted_keys");
    if (!keys) {
        return keys.error();
    }
    for (auto& key : *keys) {
        images.trusted_keys.push_back({.key = key["key"], .prefix = key["prefix"]});
    }
    auto credentials = textSections(store, "images.credentials");
    if (!credentials) {
        return credentials.error();
    }
    for (auto& c : *credentials) {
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
    return Ok();
}

// --- keys with a default ---

// When a key's own value stands, and when its default takes over.
enum class Rule {
    kPositive,      // zero or less, or absent, takes the default
    kNonZero,       // zero, or absent, takes the default; any other value stands (a duration
                    // must then pass validateConfig)
    kNotNegative,   // absent takes the default; below zero counts as zero
    kText,          // empty, or absent, takes the default
    kPath,          // as kText; a "/" is put in front of a path without one
    kSlashTrimmed,  // leading and trailing "/" are dropped, then as kText
};

// Where a key's value lands in Config.
template <class T>
using Member = T& (*)(Config&);

// The member Config.<path...>, as a Member: a fold of ".*" over the path.
template <auto... path>
constexpr decltype(auto) at(Config& cfg) {
    return (cfg.*....*path);
}

// The default is the one the member's record declares (registry::ImagePolicyConfig's).
struct RecordDefault {};

// One key as the file names it (its MCP_ environment variable is derived from it by the
// store), its default and its rule. A key whose default is taken with warn set is logged.
struct Defaulted {
    std::string_view key;
    Rule rule;
    std::variant<Duration, int64_t, std::string_view, RecordDefault> fallback;
    std::variant<Member<Duration>, Member<int64_t>, Member<int>, Member<std::string>> member;
    bool warn = false;
};

// The type of the default of a member of type T.
template <class T>
using FallbackOf =
    std::conditional_t<std::is_same_v<T, std::string>, std::string_view,
                       std::conditional_t<std::is_same_v<T, Duration>, Duration, int64_t>>;

using enum Rule;

constexpr Defaulted kDefaults[] = {
    {"environment", kText, "production", at<&Config::Environment>},
    {"cleanup_interval", kPositive, kDefaultCleanupInterval, at<&Config::CleanupInterval>, true},
    {"readiness_budget", kPositive, kDefaultReadinessBudget, at<&Config::ReadinessBudget>},
    {"nomad.cpu", kNonZero, int64_t{100}, at<&Config::Nomad, &Nomad::CPU>},
    {"nomad.memory", kNonZero, int64_t{128}, at<&Config::Nomad, &Nomad::Memory>},
    {"nomad.disk_size", kNonZero, int64_t{256}, at<&Config::Nomad, &Nomad::DiskSize>},
    {"nomad.startup_timeout", kNonZero, 30s, at<&Config::Nomad, &Nomad::StartupTimeout>},
    {"nomad.image_pull_timeout", kText, "5m", at<&Config::Nomad, &Nomad::ImagePullTimeout>},
    {"consul.address", kText, "127.0.0.1:8500", at<&Config::Consul, &Consul::Address>},
    {"consul.monitor_interval", kNonZero, 30s, at<&Config::Consul, &Consul::MonitorInterval>},
    {"coordination.session_ttl", kNonZero, kDefaultSessionTTL,
     at<&Config::Coordination, &Coordination::SessionTTL>},
    {"coordination.key_prefix", kSlashTrimmed, kDefaultKeyPrefix,
     at<&Config::Coordination, &Coordination::KeyPrefix>},
    {"coordination.consumer_idle_limit", kNonZero, kDefaultConsumerIdleLimit,
     at<&Config::Coordination, &Coordination::ConsumerIdleLimit>},
    {"redis.max_deliveries", kPositive, int64_t{messaging::kDefaultMaxDeliveries},
     at<&Config::Redis, &messaging::RedisConfig::MaxDeliveries>},
    {"redis.outgoing_queue_size", kPositive, kDefaultOutgoingQueueSize,
     at<&Config::OutgoingQueueSize>},
    {"server.logs_max_duration", kPositive, kDefaultLogsMaxDuration, at<&Config::LogsMaxDuration>},
    {"server.max_log_streams", kPositive, kDefaultMaxLogStreams, at<&Config::MaxLogStreams>},
    {"health.mcp_probe_interval", kPositive, kDefaultMCPProbeInterval,
     at<&Config::Health, &Health::MCPProbeInterval>},
    {"health.mcp_timeout", kPositive, kDefaultMCPTimeout, at<&Config::Health, &Health::MCPTimeout>},
    {"health.mcp_path", kPath, "/mcp", at<&Config::Health, &Health::MCPPath>},
    {"health.mcp_probe_concurrency", kPositive, kDefaultMCPProbeConcurrency,
     at<&Config::Health, &Health::MCPProbeConcurrency>},
    {"images.verify", kText, RecordDefault{},
     at<&Config::Images, &registry::ImagePolicyConfig::verify>},
    {"images.registry_timeout", kPositive, RecordDefault{},
     at<&Config::Images, &registry::ImagePolicyConfig::registry_timeout>},
    {"images.cache_ttl", kNotNegative, RecordDefault{},
     at<&Config::Images, &registry::ImagePolicyConfig::cache_ttl>},
};

// Each row's default has its member's type, text rules go with text members, and only
// kPositive rows warn (the warning says "not positive").
constexpr bool wellFormed(const Defaulted& d) {
    return std::visit(
        [&]<class T>(Member<T>) {
            const bool text_rule = d.rule == kText || d.rule == kPath || d.rule == kSlashTrimmed;
            return (std::holds_alternative<FallbackOf<T>>(d.fallback) ||
                    std::holds_alternative<RecordDefault>(d.fallback)) &&
                   text_rule == std::is_same_v<T, std::string> && (!d.warn || d.rule == kPositive);
        },
        d.member);
}
static_assert(std::ranges::all_of(kDefaults, wellFormed));

// A text's value by its row's rule; record is what the member holds before.
std::string textByRule(const Defaulted& d, std::string read, const std::string& record);

// The default of a row for a member that holds record.
template <class T>
T defaultOf(const Defaulted& d, const T& record) {
    if constexpr (std::is_same_v<T, std::string>) {
        return textByRule(d, "", record);
    } else {
        return std::holds_alternative<RecordDefault>(d.fallback)
                   ? record
                   : static_cast<T>(std::get<FallbackOf<T>>(d.fallback));
    }
}

// A number's value by its row's rule; record is what the member holds before.
template <class T>
T numberByRule(const config::Config& store, const Defaulted& d, T read, T record,
               const logger::Logger& log) {
    const T fallback = defaultOf(d, record);
    if (d.rule == kNotNegative) {
        return store.IsSet(d.key) ? std::max(read, T{}) : fallback;
    }
    if (d.rule == kPositive ? read > T{} : read != T{}) {
        return read;
    }
    if (d.warn) {
        log.Warn(fmt::format("{} is missing or not positive, using the default", d.key),
                 {{d.key, read}, {"default", fallback}});
    }
    return fallback;
}

std::string textByRule(const Defaulted& d, std::string read, const std::string& record) {
    if (d.rule == kSlashTrimmed) {
        // Keys are written without a leading or trailing "/": "trevask/execution/leader".
        while (read.starts_with('/')) {
            read.erase(0, 1);
        }
        while (read.ends_with('/')) {
            read.pop_back();
        }
    }
    if (read.empty()) {
        return std::holds_alternative<RecordDefault>(d.fallback)
                   ? record
                   : std::string(std::get<std::string_view>(d.fallback));
    }
    if (d.rule == kPath && !read.starts_with('/')) {
        // Not insert(0, "/"), on which GCC 12 at -O3 warns falsely (-Wrestrict).
        read.insert(read.begin(), '/');
    }
    return read;
}

// Sets every member of kDefaults from the store, or to its default by the row's rule.
void applyDefaults(const config::Config& store, Config& cfg, const logger::Logger& log) {
    for (const Defaulted& d : kDefaults) {
        std::visit(
            [&]<class T>(Member<T> member) {
                T& value = member(cfg);
                if constexpr (std::is_same_v<T, std::string>) {
                    value = textByRule(d, StringOr(store, d.key), value);
                } else if constexpr (std::is_same_v<T, Duration>) {
                    value = numberByRule(store, d, DurationOr(store, d.key), value, log);
                } else {  // read wide, then held to the member's range
                    const int64_t wide =
                        numberByRule<int64_t>(store, d, IntOr(store, d.key), value, log);
                    value = static_cast<T>(std::clamp<int64_t>(wide, std::numeric_limits<T>::min(),
                                                               std::numeric_limits<T>::max()));
                }
            },
            d.member);
    }
}

// The keys read as written, without a default.
void readPlainKeys(const config::Config& store, Config& cfg) {
    cfg.RegistryURL = StringOr(store, "registry_url");
    cfg.Logging.Level = StringOr(store, "logging.level");
    cfg.Logging.Format = StringOr(store, "logging.format");
    cfg.Logging.Output = StringsOr(store, "logging.output");
    cfg.Nomad.Address = StringOr(store, "nomad.address");
    cfg.Nomad.Region = StringOr(store, "nomad.region");
    cfg.Nomad.Datacenter = StringOr(store, "nomad.datacenter");
    cfg.Nomad.Namespace = StringOr(store, "nomad.namespace");
    cfg.Nomad.Token = StringOr(store, "nomad.token");
    cfg.Consul.Token = StringOr(store, "consul.token");
    cfg.Coordination.ReplicaID = StringOr(store, "coordination.replica_id");
    cfg.Health.RequireMCP = BoolOr(store, "health.require_mcp");
    cfg.Secrets = {.SecretsPrefix = StringOr(store, "vault.secrets_prefix"),
                   .TokenFile = StringOr(store, "vault.token_file"),
                   .NomadRole = StringOr(store, "vault.nomad_role"),
                   .NomadPolicies = StringsOr(store, "vault.nomad_policies")};
}

// The text of the file nomad.job_template_path names, which must not be empty.
Result<std::string> jobTemplate(const config::Config& store) {
    std::string path = StringOr(store, "nomad.job_template_path");
    if (path.empty()) {
        return Error::New("nomad.job_template_path is required");
    }
    auto text = readTemplate(path);
    if (!text) {
        return text.error();
    }
    if (text->empty()) {
        return Error::New("nomad job template is empty");
    }
    return text;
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

Health DefaultHealth() {
    Config cfg;
    for (const Defaulted& d : kDefaults) {
        if (d.key.starts_with("health.")) {
            std::visit(
                [&]<class T>(Member<T> member) {
                    T& value = member(cfg);
                    value = defaultOf(d, value);
                },
                d.member);
        }
    }
    return cfg.Health;
}

Result<std::shared_ptr<const Config>> LoadConfig(const logger::Logger& log,
                                                 const std::string& configPath) {
    auto loaded = config::NewConfigLoader("execution", log).Load(configPath);
    if (!loaded) {
        return Wrap("failed to load execution configuration", loaded.error());
    }
    const config::Config& store = **loaded;

    auto cfg = std::make_shared<Config>();
    // The shared sections first: kDefaults sets members of some of them.
    cfg->Server = config::ServerConfig(store);
    cfg->IDP = config::IDPConfig(store);
    cfg->Redis = config::RedisConfig(store);
    cfg->Vault = config::VaultConfig(store);
    cfg->Telemetry = config::TelemetryConfig(store, "execution");
    cfg->ConsumerName = messaging::NewConsumerName();
    readPlainKeys(store, *cfg);
    applyDefaults(store, *cfg, log);
    // Two defaults that are other values. Consul always has an address (its default at
    // least), so replicas coordinate unless told not to.
    Coordination& coordination = cfg->Coordination;
    coordination.Enabled = store.IsSet("coordination.enabled")
                               ? config::BoolOr(store, "coordination.enabled")
                               : !cfg->Consul.Address.empty();
    if (coordination.ReplicaID.empty()) {
        coordination.ReplicaID = cfg->ConsumerName;
    }

    auto text = jobTemplate(store);
    if (!text) {
        return text.error();
    }
    cfg->Nomad.JobTemplate = std::move(*text);
    if (auto images = readImageLists(store, cfg->Images); !images) {
        return Wrap("execution config validation failed", images.error());
    }
    auto token = vault::ReadToken(cfg->Secrets.TokenFile);
    if (!token) {
        return Wrap("execution config validation failed", token.error());
    }
    cfg->Vault.Token = std::move(*token);

    if (auto valid = validateConfig(*cfg); !valid) {
        return Wrap("execution config validation failed", valid.error());
    }
    return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace trevask::execution
