/*
 * Runs a real docker-registry process for tests. Start writes an htpasswd file when a username is
 * given, then has LaunchOnFreePort call launch() with a port; launch() writes config.yml, starts
 * the program and polls it over HTTP until it answers. The port and the process are members that
 * launch() and the accessors share, so the port must be set before launch() runs. A launch that
 * fails resets the process before it returns its error.
 */
#include "tests/support/registry_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/http/client.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::testing {

using namespace std::chrono_literals;

std::optional<std::string> MissingProgram(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!FindProgram(name)) {
            return name;
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<RegistryServer>> RegistryServer::Start(Options options) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<RegistryServer> server(new RegistryServer(std::move(options)));
    const auto& o = server->options_;
    if (!o.username.empty()) {
        auto made = RunCommand({"htpasswd", "-Bbn", o.username, o.password});
        if (!made) {
            return made.error();
        }
        if (made->status != 0) {
            return Errorf("htpasswd exited with status {}: {}", made->status, made->error_output);
        }
        // Written before the first launch, because the config that launch() builds names this file
        // by its path.
        server->dir_.Write("htpasswd", made->output);
    }
    auto port = LaunchOnFreePort([&](int port) {
        // Host() reads port_ for both the listen address in the config and the URL that launch()
        // polls.
        server->port_ = port;
        return server->launch();
    });
    if (!port) {
        return port.error();
    }
    return server;
}

RegistryServer::~RegistryServer() {
    if (process_) {
        process_->Signal(SIGTERM);
        if (!process_->Wait(10s)) {
            process_->Signal(SIGKILL);
            (void)process_->Wait(10s);
        }
    }
}

std::string RegistryServer::Host() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::string RegistryServer::URL() const {
    return "http://" + Host();
}

std::string RegistryServer::Log() const {
    return process_ ? process_->Stdout() + process_->Stderr() : std::string();
}

Status RegistryServer::launch() {
    auto program = FindProgram("docker-registry");
    if (!program) {
        return program.error();
    }
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n"
        "  level: warn\n"
        "storage:\n"
        "  filesystem:\n"
        "    rootdirectory: {}\n"
        "  maintenance:\n"
        "    uploadpurging:\n"
        "      enabled: false\n"
        "http:\n"
        "  addr: {}\n",
        (dir_.Path() / "storage").string(), Host());
    if (!options_.username.empty()) {
        config += fmt::format(
            "auth:\n"
            "  htpasswd:\n"
            "    realm: trevask-test\n"
            "    path: {}\n",
            (dir_.Path() / "htpasswd").string());
    }
    std::string config_path = dir_.Write("config.yml", config);
    process_ = Process::Start(*program, {.args = {"serve", config_path}});

    http::Client client({.timeout = 1s});
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        auto resp = client.Get(Context::Background(), URL() + "/v2/");
        // With htpasswd configured, the poll sends no credentials and gets 401, which proves as
        // well as 200 that the registry is up.
        if (resp && (resp->status == 200 || resp->status == 401)) {
            return Ok();
        }
        // Looks for an exit without waiting, so a process that dies early is reported at once and
        // not after the full 30 seconds.
        if (auto exited = process_->Wait(0ms)) {
            // Taken before the reset, since Log() returns an empty string once process_ is null.
            std::string log = Log();
            process_.reset();
            return Errorf("docker-registry exited at start: {}", log);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::string log = Log();
    process_.reset();
    return Errorf("docker-registry did not answer within 30s: {}", log);
}

}  // namespace trevask::testing
