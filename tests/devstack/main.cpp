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

#include "tests/devstack/stack.hpp"
#include "tests/support/oci_push.hpp"
#include "tests/support/registry_server.hpp"

extern char** environ;

namespace {

using namespace trevask;

struct Options {
    std::string binary;
    std::string root;  // the repository, where the job template lives
    std::string state_dir;
    // Secrets reach the example server from the Vault stand-in, which holds its api_key.
    devstack::ServiceSettings service{
        .port = 8082, .secrets_prefix = "trevask/servers", .nomad_role = "mcp-servers"};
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
            o.service.port = std::stoi(value);
        } else if (arg == "--nomad-address" && next(o.service.nomad_address)) {
        } else if (arg == "--log-level" && next(o.service.log_level)) {
        } else if (arg == "--rate-limit" && next(value) && (value == "on" || value == "off")) {
            o.service.rate_limit = value == "on";
        } else {
            std::cerr << "usage: trevask-devstack --binary PATH --root REPO --state-dir DIR "
                         "[--port N]\n"
                         "       [--nomad-address URL] [--log-level LEVEL] [--rate-limit on|off]\n"
                         "  --nomad-address points the service at another Nomad stand-in "
                         "(benchmarks)\n";
            return false;
        }
    }
    return !o.binary.empty() && !o.root.empty() && !o.state_dir.empty();
}

pid_t spawnService(const Options& o, const std::string& config_path) {
    std::vector<std::string> args = {o.binary, "-config", config_path};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The service starts as if from a shell: no signal blocked and every disposition at its
    // default, whatever this process set up for its own signal handling.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, o.binary.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return failed == 0 ? pid : -1;
}

// The example server's image in a real registry on loopback, pushed and signed by a key made
// here, which the service trusts with images.verify "enforce": an inspect then shows the image
// pinned to its verified digest. Without docker-registry the example names an image elsewhere
// and the service checks no image.
struct ExampleImage {
    std::unique_ptr<testing::RegistryServer> registry;
    std::string reference = "ghcr.io/acme/weather:1.2.3";
    std::string note = "not checked: docker-registry is not installed";
};

ExampleImage startImageRegistry(devstack::ServiceSettings& service) {
    ExampleImage example;
    if (auto missing = testing::MissingProgram({"docker-registry"})) {
        return example;
    }
    auto registry = testing::RegistryServer::Start();
    if (!registry) {
        example.note = "not checked: " + registry.error().Text();
        return example;
    }
    const testing::SigningKey key = testing::SigningKey::Generate();
    const std::string host = (*registry)->Host();
    testing::OCIPusher pusher((*registry)->URL());
    if (auto pushed = pusher.PushSignedImage("acme/weather", "1.2.3", host, &key); !pushed) {
        example.note = "not checked: " + pushed.error().Text();
        return example;
    }
    service.images_yaml = testing::ImagesSectionYAML("enforce", host, &key, "", "10m");
    example.reference = host + "/acme/weather:1.2.3";
    example.note = "signed, verified under images.verify: enforce";
    example.registry = std::move(*registry);
    return example;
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

    auto started = devstack::LocalStack::Start();
    if (!started) {
        std::cerr << "devstack: " << started.error().Text() << "\n";
        return 1;
    }
    devstack::LocalStack& stack = **started;
    ExampleImage image = startImageRegistry(o.service);
    std::string config_path = stack.WriteConfig(o.state_dir, o.root, o.service);
    std::string token = stack.Token();
    testing::RedisServer& redis_server = stack.Redis();
    std::string base = "http://127.0.0.1:" + std::to_string(o.service.port);
    std::string redis_cli = "redis-cli -p " + std::to_string(redis_server.Port()) + " -a '" +
                            redis_server.Password() + "' --no-auth-warning";
    std::printf(
        "\n=== Local stand-ins (not a real cluster) ===\n"
        "  Redis     %s\n  Nomad     %s\n  Consul    http://%s\n  Vault     %s\n"
        "  Registry  %s\n  Issuer    %s\n  Config    %s\n"
        "  Image     %s (%s)\n\n"
        "=== Try it ===\n"
        "  export TOKEN='%s'\n"
        "  curl -s -X POST %s/v1/instances -H \"Authorization: Bearer $TOKEN\" \\\n"
        "       -H 'Content-Type: application/json' \\\n"
        "       -d "
        "'{\"server_id\":\"srv-1\",\"server_name\":\"weather\",\"is_trevask_instance\":true,"
        "\"config\":{\"identifier\":\"%s\"},\"secret_template\":{\"server_id\":\"srv-1\","
        "\"secrets\":[{\"name\":\"api_key\",\"required\":true,"
        "\"injection\":{\"method\":\"env\",\"env_name\":\"API_KEY\"}}]}}'\n"
        "  curl -s %s/v1/instances -H \"Authorization: Bearer $TOKEN\"\n"
        "  curl -s %s/v1/admin/instances/health -H \"Authorization: Bearer $TOKEN\"\n"
        "  ID=$(curl -s %s/v1/instances -H \"Authorization: Bearer $TOKEN\" \\\n"
        "       | sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
        "  curl -s %s/v1/instances/$ID -H \"Authorization: Bearer $TOKEN\""
        "    # \"mcp\": what its MCP server answered; \"image_digest\": what runs;\n"
        "       # \"secrets\": api_key found in Vault, given to it as API_KEY\n"
        "  curl -s \"%s/v1/instances/$ID/logs?tail=20\" -H \"Authorization: Bearer $TOKEN\"\n"
        "  curl -sN \"%s/v1/instances/$ID/logs?follow=true\" -H \"Authorization: Bearer $TOKEN\""
        "    # Ctrl-C ends it\n"
        "  curl -s -X POST %s/v1/instances/$ID/restart -H \"Authorization: Bearer $TOKEN\"\n"
        "  %s XRANGE execution.server.started - +    # about 30 s after the instance runs\n"
        "  API browser: %s/swagger/index.html   metrics: %s/metrics\n"
        "Ctrl-C stops the service and every stand-in.\n\n",
        redis_server.Address().c_str(),
        o.service.nomad_address.empty() ? stack.Nomad().URL().c_str()
                                        : o.service.nomad_address.c_str(),
        stack.Consul().Address().c_str(), stack.VaultURL().c_str(), stack.RegistryURL().c_str(),
        stack.IDP().Issuer().c_str(), config_path.c_str(), image.reference.c_str(),
        image.note.c_str(), token.c_str(), base.c_str(), image.reference.c_str(), base.c_str(),
        base.c_str(), base.c_str(), base.c_str(), base.c_str(), base.c_str(), base.c_str(),
        redis_cli.c_str(), base.c_str(), base.c_str());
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
