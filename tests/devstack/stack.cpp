#include "tests/devstack/stack.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "common/core/clock.hpp"

namespace trevask::devstack {
namespace {

std::shared_ptr<http::Router> registryRouter() {
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    r->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
    return r;
}

// The service's own Vault token, in a file beside its configuration (vault.token_file), so that
// it never appears in the configuration or a command line.
std::string writeVaultToken(const std::string& dir) {
    const std::string path = dir + "/vault-token";
    std::ofstream(path) << LocalStack::kVaultServiceToken << "\n";
    return path;
}

}  // namespace

Result<std::unique_ptr<LocalStack>> LocalStack::Start() {
    std::unique_ptr<LocalStack> stack(new LocalStack());
    auto redis = testing::RedisServer::Start({.tls = false, .persistence = false});
    if (!redis) {
        return Wrap("cannot start redis-server", redis.error());
    }
    stack->redis_ = std::move(*redis);
    // Sessions as short as a second, so that tests of replicas run in seconds.
    stack->consul_ = std::make_unique<sim::ConsulSim>(
        sim::ConsulSim::Options{.min_session_ttl = std::chrono::seconds(1)});
    stack->vault_ = std::make_unique<sim::VaultSim>(
        sim::VaultSim::Options{.token = std::string(kVaultNomadToken),
                               .list_token = std::string(kVaultServiceToken),
                               .list_token_reads = {std::string(kRegistryCredentialsSecret)}});
    stack->vault_->Put(fmt::format("secret/trevask/servers/{}/api_key", kExampleServerID),
                       {{"value", "devstack-example-key"}});
    stack->nomad_ = std::make_unique<sim::NomadSim>(
        sim::NomadSim::Options{.consul = stack->consul_.get(),
                               .vault = stack->vault_.get(),
                               .vault_token = std::string(kVaultNomadToken)});
    stack->nomad_->SetDefaultPlan({.pending_for = std::chrono::seconds(1)});
    stack->idp_ = std::make_unique<sim::IDPSimulator>();
    stack->key_ = std::make_unique<sim::TestKey>(sim::TestKey::RSA("devstack-key"));
    stack->idp_->SetKeys({*stack->key_});
    stack->registry_ = std::make_unique<testing::TestHTTPServer>(registryRouter());
    return stack;
}

std::string LocalStack::WriteConfig(const std::string& dir, const std::string& repository_root,
                                    const ServiceSettings& s) const {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/execution.yaml";
    std::ofstream out(path);
    out << "# Written for the local stand-ins. Do not edit.\n"
        << "environment: " << s.environment << "\n"
        << "registry_url: " << (s.registry_url.empty() ? RegistryURL() : s.registry_url) << "\n"
        << "cleanup_interval: " << s.cleanup_interval << "\n"
        << "readiness_budget: " << s.readiness_budget << "\n"
        << "logging:\n  level: " << s.log_level << "\n  output: [stdout]\n"
        << "server:\n  host: 127.0.0.1\n  port: " << s.port << "\n"
        << "  shutdown_grace: " << s.shutdown_grace << "\n"
        << "  rate_limit:\n    enabled: " << (s.rate_limit ? "true" : "false")
        << "\n    requests_per_minute: " << s.requests_per_minute
        << "\n    burst_size: " << s.burst_size << "\n";
    if (!s.trusted_proxies.empty()) {
        out << "  trusted_proxies: [";
        for (size_t i = 0; i < s.trusted_proxies.size(); i++) {
            out << (i == 0 ? "" : ", ") << s.trusted_proxies[i];
        }
        out << "]\n";
    }
    if (s.max_connections > 0) {
        out << "  max_connections: " << s.max_connections << "\n";
    }
    if (s.io_threads > 0) {
        out << "  io_threads: " << s.io_threads << "\n";
    }
    if (!s.logs_max_duration.empty()) {
        out << "  logs_max_duration: " << s.logs_max_duration << "\n";
    }
    out << "auth:\n  provider: devstack\n  issuer: " << idp_->Issuer() << "\n"
        << "  audience: [" << s.audience << "]\n  cache_ttl: 1h\n"
        << "  key_refresh_interval: " << s.key_refresh_interval << "\n";
    if (!s.key_download_timeout.empty()) {
        out << "  key_download_timeout: " << s.key_download_timeout << "\n";
    }
    out << "vault:\n  address: " << (s.vault_address.empty() ? VaultURL() : s.vault_address)
        << "\n  namespace: devstack\n  token_file: " << writeVaultToken(dir) << "\n";
    if (!s.secrets_prefix.empty()) {
        out << "  secrets_prefix: " << s.secrets_prefix << "\n  nomad_role: " << s.nomad_role
            << "\n";
    }
    out << "redis:\n  address: " << redis_->Address() << "\n  password: " << redis_->Password()
        << "\n"
        << "telemetry:\n  metrics_enabled: true\n  tracing_enabled: "
        << (s.tracing ? "true" : "false") << "\n";
    if (!s.otlp_endpoint.empty()) {
        out << "  otlp_endpoint: " << s.otlp_endpoint << "\n";
    }
    out << "nomad:\n  address: " << (s.nomad_address.empty() ? nomad_->URL() : s.nomad_address)
        << "\n  datacenter: dc1\n  startup_timeout: 30s\n"
        << "  token: \"" << s.nomad_token << "\"\n"
        << "  job_template_path: " << repository_root << "/deploy/nomad/mcp-server.nomad.tmpl\n"
        << "consul:\n  address: "
        << (s.consul_address.empty() ? consul_->Address() : s.consul_address) << "\n"
        << "  token: \"" << s.consul_token << "\"\n"
        << "  monitor_interval: " << s.monitor_interval << "\n";
    const std::pair<std::string_view, const std::string&> coordination[] = {
        {"enabled", s.coordination_enabled},
        {"session_ttl", s.session_ttl},
        {"replica_id", s.replica_id},
        {"consumer_idle_limit", s.consumer_idle_limit},
    };
    bool section = false;
    for (const auto& [key, value] : coordination) {
        if (value.empty()) {
            continue;
        }
        out << (section ? "" : "coordination:\n") << "  " << key << ": " << value << "\n";
        section = true;
    }
    out << "health:\n  require_mcp: " << (s.require_mcp ? "true" : "false") << "\n";
    if (!s.mcp_probe_interval.empty()) {
        out << "  mcp_probe_interval: " << s.mcp_probe_interval << "\n";
    }
    if (!s.mcp_timeout.empty()) {
        out << "  mcp_timeout: " << s.mcp_timeout << "\n";
    }
    if (!s.images_yaml.empty()) {
        out << "images:\n" << s.images_yaml;
    }
    return path;
}

std::string LocalStack::Token(const std::string& audience, int64_t valid_for) const {
    int64_t now = SystemClock().Now().Unix();
    return key_->Sign({{"iss", idp_->Issuer()},
                       {"aud", audience},
                       {"sub", "dev-user"},
                       {"preferred_username", "developer"},
                       {"email", "developer@example.com"},
                       {"iat", now},
                       {"exp", now + valid_for}});
}

}  // namespace trevask::devstack
