// The local stack as an operator runs it: trevask-devstack starts the stand-ins and the
// service; Ctrl-C in the terminal (SIGINT to the whole foreground process group) stops all of
// it, leaving nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "tests/devstack/service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
constexpr auto kShutdownGrace = 10s;  // what the devstack writes into the configuration

// The processes of a process group, from /proc.
std::vector<int> groupMembers(int pgid) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...: the fields after the command's closing parenthesis.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        int ppid = 0;
        int pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != "Z") {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// A port handed to a service stays out of everyone else's reach until the service listens on
// it: a connect() of the tests could otherwise take it as its local port first.
TEST(DevStack, AFreePortIsKeptForTheServiceThatListensOnIt) {
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().Text();
    EXPECT_FALSE(LoopbackPortFree(*port));
    EXPECT_NE(FreeLoopbackPort().value_or(0), *port);
    http::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = *port;
    http::Server service(settings, std::make_shared<http::Router>(), logger::NewNop());
    ASSERT_TRUE(service.Listen());
    EXPECT_TRUE(RawSocket(*port).Connected());
}

TEST(DevStack, CtrlCStopsTheServiceAndEveryStandIn) {
    TempDir dir;
    auto free = FreeLoopbackPort();
    ASSERT_TRUE(free) << free.error().Text();
    const int port = *free;
    ProcessOptions options;
    options.args = {"--binary",    TREVASK_EXECUTION_BINARY, "--root", TREVASK_SOURCE_DIR,
                    "--state-dir", dir.Path().string(),      "--port", std::to_string(port)};
    options.new_process_group = true;
    auto stack = Process::Start(TREVASK_DEVSTACK_BINARY, options);
    ASSERT_TRUE(stack);
    auto serving = devstack::AwaitServing(*stack, port, kLimit);
    ASSERT_TRUE(serving) << serving.error().Text();
    // The devstack, the service and Redis at least.
    EXPECT_GE(groupMembers(stack->Pid()).size(), 3u);

    ASSERT_TRUE(stack->SignalGroup(SIGINT));
    auto status = stack->Wait(kShutdownGrace + 5s);
    ASSERT_TRUE(status) << "the devstack still runs\n" << stack->Stdout() << stack->Stderr();
    EXPECT_TRUE(status->Exited(0)) << stack->Stdout() << stack->Stderr();
    EXPECT_NE(stack->Stdout().find("Execution application shut down successfully"),
              std::string::npos)
        << stack->Stdout();
    // Whatever it started has gone with it.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!groupMembers(stack->Pid()).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(groupMembers(stack->Pid()).empty());
}

// A launcher that leaves SIGINT and SIGTERM blocked and ignored does not stop the service from
// shutting down cleanly on SIGTERM.
TEST(DevStack, TheServiceCatchesSignalsWhateverItInherits) {
    auto stack = devstack::LocalStack::Start();
    ASSERT_TRUE(stack) << stack.error().Text();
    TempDir dir;
    devstack::ServiceSettings settings;
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().Text();
    settings.port = *port;
    ProcessOptions options;
    options.args = {"-config",
                    (*stack)->WriteConfig(dir.Path().string(), TREVASK_SOURCE_DIR, settings)};
    options.blocked_signals = {SIGINT, SIGTERM};
    auto service = Process::Start(TREVASK_EXECUTION_BINARY, options);
    auto serving = devstack::AwaitServing(*service, settings.port, kLimit);
    ASSERT_TRUE(serving) << serving.error().Text();
    ASSERT_TRUE(service->Signal(SIGTERM));
    auto status = service->Wait(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(0)) << service->Stdout();
}

}  // namespace
}  // namespace trevask::testing
