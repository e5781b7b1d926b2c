#include "tests/devstack/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "common/http/client.hpp"

namespace trevask::devstack {

int FreePort() {
    // The socket stays bound, never listening, until this process ends: a port given back at
    // once could be taken by any connect() of the tests or the stand-ins before the service
    // binds it. The service binds beside it (both allow reuse); no one else gets it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    const LocalStack& stack, const std::string& binary, const std::string& dir,
    const std::string& repository_root, ServiceSettings settings, std::chrono::milliseconds limit) {
    std::unique_ptr<ServiceProcess> service(new ServiceProcess());
    service->port_ = settings.port = FreePort();
    std::string config = stack.WriteConfig(dir, repository_root, settings);
    testing::ProcessOptions options;
    options.args = {"-config", config};
    options.working_dir = dir;
    service->process_ = testing::Process::Start(binary, options);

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
        if (auto ended = process.Wait(std::chrono::milliseconds(0))) {
            return Error::New(fmt::format("the service ended with status {} (signal {}): {}{}",
                                          ended->code, ended->signal, process.Stdout(),
                                          process.Stderr()));
        }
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
        if (size_t at = output.find(marker); at != std::string_view::npos) {
            return std::string(output.substr(at, 4000));
        }
    }
    return {};
}

}  // namespace trevask::devstack
