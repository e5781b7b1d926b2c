// A local stand-in for the platform, for trying the service on one machine: a real Redis, and
// simulators of Nomad, Consul, Vault, the identity provider and the registry service on
// loopback. It writes a configuration pointing the service at them, starts the service, prints
// a token and example requests, and stops everything on Ctrl-C. Production points the
// configuration at real clusters instead.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/sim/idp.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/redis_server.hpp"

extern char** environ;

namespace {

using namespace trevask;

struct Options {
    std::string binary;
    std::string root;  // the repository, where the job template lives
    std::string state_dir;
    int port = 8082;
    std::string audience = "trevask-execution";
};

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string value;
        if (arg == "--binary" && next(o.binary)) {
        } else if (arg == "--root" && next(o.root)) {
        } else if (arg == "--state-dir" && next(o.state_dir)) {
        } else if (arg == "--port" && next(value)) {
            o.port = std::stoi(value);
        } else {
            std::cerr
                << "usage: trevask-devstack --binary PATH --root REPO --state-dir DIR [--port N]\n";
            return false;
        }
    }
    return !o.binary.empty() && !o.root.empty() && !o.state_dir.empty();
}

std::shared_ptr<http::Router> vaultRouter() {
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    r->GET("/v1/sys/health", [](http::RequestContext& c) {
        c.JSON(200, nlohmann::json{{"initialized", true},
                                   {"sealed", false},
                                   {"standby", false},
                                   {"performance_standby", false},
                                   {"replication_performance_mode", "disabled"},
                                   {"replication_dr_mode", "disabled"},
                                   {"server_time_utc", std::time(nullptr)},
                                   {"version", "local-stand-in"},
                                   {"cluster_name", "devstack"},
                                   {"cluster_id", "devstack"}});
    });
    return r;
}

std::shared_ptr<http::Router> registryRouter() {
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    r->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
    return r;
}

std::string writeConfig(const Options& o, const testing::RedisServer& redis,
                        const sim::NomadSim& nomad, const sim::ConsulSim& consul,
                        const sim::IDPSimulator& idp, const std::string& vault_url,
                        const std::string& registry_url) {
    std::filesystem::create_directories(o.state_dir);
    std::string path = o.state_dir + "/execution.yaml";
    std::string template_path = o.root + "/deploy/nomad/mcp-server.nomad.tmpl";
    std::ofstream out(path);
    out << "# Written by trevask-devstack for the local stand-ins it runs. Do not edit.\n"
        << "environment: development\n"
        << "registry_url: " << registry_url << "\n"
        << "cleanup_interval: 5m\n"
        << "logging:\n  level: info\n  output: [stdout]\n"
        << "server:\n  host: 127.0.0.1\n  port: " << o.port << "\n"
        << "  shutdown_grace: 10s\n"
        << "  rate_limit:\n    requests_per_minute: 600\n    burst_size: 60\n"
        << "auth:\n  provider: devstack\n  issuer: " << idp.Issuer() << "\n"
        << "  audience: [" << o.audience << "]\n  cache_ttl: 1h\n"
        << "vault:\n  address: " << vault_url << "\n  namespace: devstack\n"
        << "redis:\n  address: " << redis.Address() << "\n  password: " << redis.Password() << "\n"
        << "telemetry:\n  metrics_enabled: true\n  tracing_enabled: false\n"
        << "nomad:\n  address: " << nomad.URL() << "\n  datacenter: dc1\n"
        << "  startup_timeout: 30s\n  job_template_path: " << template_path << "\n"
        << "consul:\n  address: " << consul.Address() << "\n  monitor_interval: 10s\n";
    return path;
}

pid_t spawnService(const Options& o, const std::string& config_path) {
    std::vector<std::string> args = {o.binary, "-config", config_path};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, o.binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        return 2;
    }
    // Signals are waited for below; the simulators' threads must not take them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto redis = testing::RedisServer::Start({.tls = false, .persistence = false});
    if (!redis) {
        std::cerr << "devstack: cannot start redis-server: " << redis.error().Text() << "\n";
        return 1;
    }
    sim::ConsulSim consul;
    sim::NomadSim nomad({.consul = &consul});
    nomad.SetDefaultPlan({.pending_for = std::chrono::seconds(1)});
    sim::IDPSimulator idp;
    sim::TestKey key = sim::TestKey::RSA("devstack-key");
    idp.SetKeys({key});
    testing::TestHTTPServer vault(vaultRouter());
    testing::TestHTTPServer registry(registryRouter());

    std::string config_path =
        writeConfig(o, **redis, nomad, consul, idp, vault.URL(), registry.URL());

    int64_t now = SystemClock().Now().Unix();
    std::string token = key.Sign({{"iss", idp.Issuer()},
                                  {"aud", o.audience},
                                  {"sub", "dev-user"},
                                  {"preferred_username", "developer"},
                                  {"email", "developer@example.com"},
                                  {"iat", now},
                                  {"exp", now + 12 * 3600}});
    std::string base = "http://127.0.0.1:" + std::to_string(o.port);
    std::string redis_cli = "redis-cli -p " + std::to_string((*redis)->Port()) + " -a '" +
                            (*redis)->Password() + "' --no-auth-warning";
    std::printf(
        "\n=== Local stand-ins (not a real cluster) ===\n"
        "  Redis     %s\n  Nomad     %s\n  Consul    http://%s\n  Vault     %s\n"
        "  Registry  %s\n  Issuer    %s\n  Config    %s\n\n"
        "=== Try it ===\n"
        "  export TOKEN='%s'\n"
        "  curl -s -X POST %s/v1/instances -H \"Authorization: Bearer $TOKEN\" \\\n"
        "       -H 'Content-Type: application/json' \\\n"
        "       -d "
        "'{\"server_id\":\"srv-1\",\"server_name\":\"weather\",\"is_trevask_instance\":true,"
        "\"config\":{\"identifier\":\"ghcr.io/acme/weather:1.2.3\"}}'\n"
        "  curl -s %s/v1/instances -H \"Authorization: Bearer $TOKEN\"\n"
        "  curl -s %s/v1/admin/instances/health -H \"Authorization: Bearer $TOKEN\"\n"
        "  %s XRANGE execution.server.started - +    # about 30 s after the instance runs\n"
        "  API browser: %s/swagger/index.html   metrics: %s/metrics\n"
        "Ctrl-C stops the service and every stand-in.\n\n",
        (*redis)->Address().c_str(), nomad.URL().c_str(), consul.Address().c_str(),
        vault.URL().c_str(), registry.URL().c_str(), idp.Issuer().c_str(), config_path.c_str(),
        token.c_str(), base.c_str(), base.c_str(), base.c_str(), redis_cli.c_str(), base.c_str(),
        base.c_str());
    std::fflush(stdout);

    pid_t service = spawnService(o, config_path);
    if (service < 0) {
        std::cerr << "devstack: cannot start " << o.binary << "\n";
        return 1;
    }

    int status = 0;
    bool service_ended = false;
    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig == SIGCHLD) {
            if (waitpid(service, &status, WNOHANG) == service) {
                service_ended = true;
                break;
            }
            continue;
        }
        break;
    }
    if (!service_ended) {
        kill(service, SIGTERM);
        waitpid(service, &status, 0);
    }
    std::printf("\ndevstack: service ended (%s %d); stopping the stand-ins\n",
                WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
