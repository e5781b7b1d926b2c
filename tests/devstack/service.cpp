/*
 * Runs the service binary as a child process for tests: picks a loopback port, has the LocalStack
 * write a configuration naming it, starts the binary on that file and polls /health until it
 * answers. AwaitServing takes a plain process and port, so it also serves callers that start the
 * binary themselves.
 */
#include "tests/devstack/service.hpp"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "common/http/client.hpp"

namespace trevask::devstack {

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    const LocalStack& stack, const std::string& binary, const std::string& dir,
    const std::string& repository_root, ServiceSettings settings, std::chrono::milliseconds limit) {
    std::unique_ptr<ServiceProcess> service(new ServiceProcess());
    auto port = testing::FreeLoopbackPort();
    if (!port) {
        return port.error();
    }
    // The chosen port replaces whatever the caller set, so the configuration, the health poll and
    // URL() agree on one number.
    service->port_ = settings.port = *port;
    std::string config = stack.WriteConfig(dir, repository_root, settings);
    testing::ProcessOptions options;
    options.args = {"-config", config};
    options.working_dir = dir;
    service->process_ = testing::Process::Start(binary, options);

    // On failure the process's output is already copied into the error, so dropping the
    // half-started object here loses nothing.
    if (Status serving = AwaitServing(*service->process_, service->port_, limit); !serving) {
        return serving.error();
    }
    return service;
}

Status AwaitServing(testing::Process& process, int port, std::chrono::milliseconds limit) {
    http::Client client({.timeout = std::chrono::seconds(2)});
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // A zero wait only polls; checking before each request reports an early exit at once
        // instead of using up the limit.
        if (auto ended = process.Wait(std::chrono::milliseconds(0))) {
            return Error::New(fmt::format("the service ended with status {} (signal {}): {}{}",
                                          ended->code, ended->signal, process.Stdout(),
                                          process.Stderr()));
        }
        // A failed request is expected until the service listens, so it only leads to another try.
        auto answer = client.Get(Context::Background(), health);
        if (answer && answer->status == 200) {
            return Ok();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Error::New("the service never answered /health: " + process.Stdout() + process.Stderr());
}

std::string ServiceProcess::URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::optional<testing::ExitStatus> ServiceProcess::Stop(std::chrono::milliseconds limit) {
    process_->Signal(SIGTERM);
    return process_->Wait(limit);
}

std::string SanitizerReport(std::string_view output) {
    for (std::string_view marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                    "ERROR: LeakSanitizer", "runtime error:"}) {
        // Markers are tried in list order; substr stops at the end, so a match at 100 in 600
        // characters yields 500.
        if (size_t at = output.find(marker); at != std::string_view::npos) {
            return std::string(output.substr(at, 4000));
        }
    }
    return {};
}

}  // namespace trevask::devstack
