#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.hpp"
#include "tests/devstack/stack.hpp"
#include "tests/support/process.hpp"

namespace trevask::devstack {

// Waits until the service process answers GET /health on the port (it catches its signals from
// then on); fails with its output when it ends first or the limit passes.
Status AwaitServing(testing::Process& process, int port, std::chrono::milliseconds limit);

// The built service binary, run against a LocalStack with a configuration written for it into
// dir, until the object goes (then killed if still running). For end-to-end tests and load runs.
class ServiceProcess {
 public:
    // Starts the binary and waits until it serves /health, up to limit.
    static Result<std::unique_ptr<ServiceProcess>> Start(const LocalStack& stack,
                                                         const std::string& binary,
                                                         const std::string& dir,
                                                         const std::string& repository_root,
                                                         ServiceSettings settings,
                                                         std::chrono::milliseconds limit);

    int Port() const { return port_; }
    std::string URL(std::string_view path) const;
    testing::Process& Process() { return *process_; }

    // Sends SIGTERM and waits for the end, up to limit; empty when it did not end.
    std::optional<testing::ExitStatus> Stop(std::chrono::milliseconds limit);

 private:
    ServiceProcess() = default;
    int port_ = 0;
    std::unique_ptr<testing::Process> process_;
};

// The first report of a sanitizer in a process's output, or empty.
std::string SanitizerReport(std::string_view output);

}  // namespace trevask::devstack
