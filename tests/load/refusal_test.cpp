// Refusals cost no more than answers: 10,000 refused requests in a row, of each kind the
// service refuses, are each answered as they should be and leave the resident size of the real
// binary where it was. Each kind's 99th percentile round trip is printed for bench/README.md;
// a timing on a shared machine is not a pass or fail.
#include <gtest/gtest.h>

#include "tests/devstack/service.hpp"
#include "tests/support/load_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;
constexpr uint64_t kRefusals = 10000;
constexpr uint64_t kMiB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;  // sanitizers keep freed memory in quarantine
#else
constexpr bool kMeasured = true;
#endif

struct Refusal {
    LoadRequest request;
    uint64_t count = kRefusals;
};

class RefusalTest : public ::testing::Test {
 protected:
    void SetUp() override {
        if (!kMeasured) {
            GTEST_SKIP() << "the resident size is measured on the release binary";
        }
        auto stack = devstack::LocalStack::Start();
        ASSERT_TRUE(stack) << stack.error().Text();
        stack_ = std::move(*stack);
    }

    void start(devstack::ServiceSettings settings) {
        auto service =
            devstack::ServiceProcess::Start(*stack_, TREVASK_EXECUTION_BINARY, dir_.Path().string(),
                                            TREVASK_SOURCE_DIR, std::move(settings), kLimit);
        ASSERT_TRUE(service) << service.error().Text();
        service_ = std::move(*service);
    }

    // Sends the refusals one after another on one connection (a new one when the server
    // closes it), after a warm-up of a tenth as many, and checks the answers and the resident
    // size across the measured ones.
    void expectCheap(const Refusal& refusal) {
        SCOPED_TRACE(refusal.request.name);
        const int pid = service_->Process().Pid();
        LoadOptions options{.port = service_->Port(), .connections = 1, .duration = 300s};
        options.max_requests = std::max<uint64_t>(refusal.count / 10, 10);
        RunLoad(options, {refusal.request});

        const uint64_t before = ResidentBytes(pid);
        options.max_requests = refusal.count;
        LoadReport report = RunLoad(options, {refusal.request});
        const uint64_t after = ResidentBytes(pid);

        const LoadKindReport& kind = report.kinds[refusal.request.name];
        EXPECT_EQ(kind.answered, refusal.count);
        EXPECT_EQ(kind.unexpected, 0u) << kind.first_unexpected;
        EXPECT_LE(after, before + 2 * kMiB) << "resident " << before << " -> " << after;
        std::cout << refusal.request.name << ": " << kind.answered << " refused, p99 "
                  << kind.Percentile(99) / 1000 << " ms, resident " << before / 1024 << " -> "
                  << after / 1024 << " KiB\n";
    }

    std::unique_ptr<devstack::LocalStack> stack_;
    TempDir dir_;
    std::unique_ptr<devstack::ServiceProcess> service_;
};

std::string request(std::string_view method, std::string_view path, std::string_view extra = {}) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extra) + "\r\n";
}

TEST_F(RefusalTest, RefusalsOfEveryKindAreCheap) {
    // Each I/O thread keeps the buffers of its largest request for the next one, and a refusal
    // that closes its connection moves on to the next thread: two of them, whatever the machine's
    // cores, so that the warm-up has been on each of them.
    start({.rate_limit = false, .io_threads = 2});
    const Refusal refusals[] = {
        {{"401 malformed token", request("GET", "/v1/instances", "Authorization: Bearer a.b.c\r\n"),
          401}},
        {{"401 no token", request("GET", "/v1/instances"), 401}},
        {{"404 unknown path", request("GET", "/nope"), 404}},
        {{"404 unknown method", request("PUT", "/v1/instances", "Content-Length: 0\r\n"), 404}},
        // The announced body is over the limit: refused before any of it is read.
        {{"413 body too large",
          request("POST", "/v1/instances",
                  "Content-Length: 2000000\r\nAuthorization: Bearer x\r\n"),
          413}},
        // A header block over 1 MiB is a megabyte on the wire each time: fewer of them.
        {{"431 header block too large",
          request("GET", "/v1/instances", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"), 431},
         200},
    };
    for (const Refusal& refusal : refusals) {
        expectCheap(refusal);
    }
}

TEST_F(RefusalTest, RateLimitedRequestsAreCheap) {
    start({.rate_limit = true, .requests_per_minute = 1, .burst_size = 1});
    expectCheap({{"429 rate limited", request("GET", "/v1/instances"), 429}});
}

}  // namespace
}  // namespace trevask::testing
