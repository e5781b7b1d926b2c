// The real binary under keep-alive load through its whole request chain: 64 connections for
// about ten seconds, mixing valid tokens, malformed tokens and no token at all, with the Nomad
// simulator behind the list. Every valid request must be answered 200, every refusal 401, and
// the process must end cleanly with nothing from the sanitizers it was built with. In the
// sanitizer builds this is the test that catches a request changed by another under load.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/devstack/service.hpp"
#include "tests/support/load_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // the sanitizer builds start and stop slowly

std::chrono::milliseconds loadDuration() {
    const char* seconds = std::getenv("TREVASK_LOAD_SECONDS");
    return std::chrono::milliseconds(seconds != nullptr ? std::atoi(seconds) * 1000 : 10000);
}

// The binary under test: this build's, unless TREVASK_BINARY names another (to run the same
// load against an older build).
std::string binary() {
    const char* other = std::getenv("TREVASK_BINARY");
    return other != nullptr ? other : TREVASK_EXECUTION_BINARY;
}

std::string get(std::string_view path, std::string_view authorization = {}) {
    std::string wire = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) {
        wire += "Authorization: " + std::string(authorization) + "\r\n";
    }
    return wire + "\r\n";
}

TEST(ChainLoad, EveryValidRequestIsAnsweredAndRefusalsStayRefusals) {
    auto stack = devstack::LocalStack::Start();
    ASSERT_TRUE(stack) << stack.error().Text();
    TempDir dir;
    auto service =
        devstack::ServiceProcess::Start(**stack, binary(), dir.Path().string(), TREVASK_SOURCE_DIR,
                                        {.log_level = "warn", .rate_limit = false}, kLimit);
    ASSERT_TRUE(service) << service.error().Text();

    const std::string token = (*stack)->Token();
    // The forged token differs from the valid one in one byte of its signature: a server that
    // mixed up the bytes of concurrent requests would let one pass for the other.
    std::string malformed = token;
    char& flipped = malformed[malformed.size() - 10];
    flipped = flipped == 'A' ? 'B' : 'A';
    const std::vector<LoadRequest> kinds = {
        {"valid", get("/v1/instances", "Bearer " + token), 200},
        {"bad signature", get("/v1/instances", "Bearer " + malformed), 401},
        {"valid", get("/v1/instances", "Bearer " + token), 200},
        {"malformed", get("/v1/instances", "Bearer abc.def.ghi"), 401},
        {"no token", get("/v1/instances"), 401},
        {"health", get("/health"), 200},
    };
    LoadReport report =
        RunLoad({.port = (*service)->Port(), .connections = 64, .duration = loadDuration()}, kinds);

    for (const auto& [name, kind] : report.kinds) {
        SCOPED_TRACE(name);
        EXPECT_GT(kind.answered, 0u);
        EXPECT_EQ(kind.unexpected, 0u) << kind.first_unexpected;
    }
    std::cout << "answered " << report.Answered() << " requests; valid p99 "
              << report.kinds["valid"].Percentile(99) / 1000 << " ms, max "
              << report.kinds["valid"].Percentile(100) / 1000 << " ms\n";

    auto status = (*service)->Stop(kLimit);
    std::string output = (*service)->Process().Stdout() + (*service)->Process().Stderr();
    ASSERT_TRUE(status) << "the service did not stop\n"
                        << output.substr(output.size() > 8000 ? output.size() - 8000 : 0);
    EXPECT_TRUE(status->Exited(0))
        << "exit " << status->code << " signal " << status->signal << "\n"
        << output.substr(output.size() > 8000 ? output.size() - 8000 : 0);
    EXPECT_EQ(devstack::SanitizerReport(output), "");
}

}  // namespace
}  // namespace trevask::testing
