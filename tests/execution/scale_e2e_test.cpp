// The built binary with many instances: what a listing and the health view cost Nomad and
// Consul, and that a call the caller no longer waits for is released.
#include <algorithm>
#include <future>

#include "tests/execution/stack_fixture.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Measures cost by the request logs of the simulated Nomad and Consul: what a step cost is
// whatever was added to a log between a count taken before it and a look afterwards. Traffic that
// runs on its own schedule has to be filtered out or kept quiet, or it would be charged to the
// step.
class ScaleTest : public StackTest {
 protected:
    static constexpr std::string_view kLeaderPing = "/v1/status/leader";
    // The calls a request made: to Nomad, and to Consul but for the watch's own blocking query
    // and the leader's session, which run beside it. The dependency checks' pings of each
    // leader run on their own schedule, so they are left out too.
    struct Calls {
        size_t nomad = 0;
        size_t consul = 0;
        // Kept next to the counts so that a failed comparison can print which calls were made.
        std::vector<std::string> targets;
    };
    // Notes the length of both logs, runs the request to its end and counts the entries from there
    // on. This relies on the logs only growing, and on the request being finished when it returns,
    // as a call made later would be missed.
    Calls callsDuring(const std::function<void()>& request) {
        const size_t nomad_before = stack_->Nomad().Requests().size();
        const size_t consul_before = stack_->Consul().Requests().size();
        request();
        Calls calls;
        auto nomad = stack_->Nomad().Requests();
        for (size_t i = nomad_before; i < nomad.size(); i++) {
            if (nomad[i].target == kLeaderPing) {
                continue;
            }
            calls.nomad++;
            calls.targets.push_back("nomad " + nomad[i].method + " " + nomad[i].target);
        }
        auto consul = stack_->Consul().Requests();
        for (size_t i = consul_before; i < consul.size(); i++) {
            const std::string& target = consul[i].target;
            // Reads of single services under /v1/health/service/ pass this filter and are counted,
            // so a view that asked Consul once per instance would show up here.
            if (!target.starts_with("/v1/health/state/") && !target.starts_with("/v1/session/") &&
                !target.starts_with("/v1/kv/") && target != kLeaderPing) {
                calls.consul++;
                calls.targets.push_back("consul " + consul[i].method + " " + target);
            }
        }
        return calls;
    }

    // Returns a null value when the request fails, which callers that poll must check. The failed
    // expectation marks the test as failed even if a later poll succeeds, so call this only once
    // the service is ready.
    json data(const std::string& path) {
        auto resp = client_.Get(Context::Background(), url(path), bearer());
        EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().Text());
        return resp && resp->status == 200 ? json::parse(resp->body)["data"] : json();
    }
};

TEST_F(ScaleTest, ListingAndTheHealthViewCostTheSameCallsForFewAndManyInstances) {
    // The test polls often, hence no rate limit. An hour between MCP probes keeps repeated probes
    // out of the measurements.
    auto service = startService({.rate_limit = false, .mcp_probe_interval = "1h"});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    std::map<size_t, std::pair<Calls, Calls>> cost;  // by instances: list, health view
    int made = 0;
    // The numbers are totals, not batch sizes: made remembers what already runs, so the first pass
    // starts 5 jobs and the second 400 - 5 = 395.
    for (const auto& [want, name] : {std::pair{5, "few"}, std::pair{400, "many"}}) {
        SCOPED_TRACE(want);
        // Each batch under its own server names, so that its numbers are new ones.
        std::string job(sim::kQuietJobTemplate);
        // The search resumes where the last replacement was put. Neither new name contains
        // "quiet", so the loop comes to an end.
        for (size_t at = job.find("quiet"); at != std::string::npos; at = job.find("quiet", at)) {
            job.replace(at, 5, name);
        }
        auto jobs = stack_->Nomad().RunQuietJobs(job, want - made);
        ASSERT_TRUE(jobs) << jobs.error().Text();
        made = want;
        // Once the watch has every instance, the health view shows each one's endpoint.
        ASSERT_TRUE(eventually(
            [&] {
                json health = data("/v1/admin/instances/health");
                if (health.is_null() || health["total_count"] != want) {
                    return false;
                }
                for (const json& entry : health["instances"]) {
                    // A missing endpoint counts as an empty one, so the wait goes on until the
                    // watch has delivered every instance. Measuring earlier would mix the watch's
                    // first reads into the cost.
                    if (entry.value("endpoint_url", "").empty()) {
                        return false;
                    }
                }
                return true;
            },
            250ms));

        json list;
        Calls list_calls = callsDuring([&] { list = data("/v1/instances"); });
        ASSERT_EQ(list.size(), static_cast<size_t>(want));
        for (const json& instance : list) {
            const std::string server = instance["server_name"].get<std::string>();
            // The id and server_id are both built from the server's name: for a server named few3
            // they are mcp-trevask-few3-qqqqqqqq and s-few3.
            EXPECT_EQ(instance["id"], "mcp-trevask-" + server + "-qqqqqqqq");
            EXPECT_EQ(instance["server_id"], "s-" + server);
            EXPECT_EQ(instance["status"], "running");
            EXPECT_EQ(instance["health_status"], "healthy");
            EXPECT_EQ(instance["groups"], json::array({"eng"}));
            EXPECT_EQ(instance["is_trevask_instance"], true);
            // The plain listing leaves the endpoint out, although the health view polled above
            // shows it for the same instances.
            EXPECT_FALSE(instance.contains("endpoint_url")) << instance.dump();
        }
        Calls health_calls = callsDuring([&] { data("/v1/admin/instances/health"); });
        cost[static_cast<size_t>(want)] = {list_calls, health_calls};
        // These limits hold for each size by itself; the comparison after the loop catches a cost
        // that grows with the number of instances but stays below them.
        EXPECT_LE(list_calls.nomad, 3u);
        EXPECT_LE(list_calls.consul, 2u);
        EXPECT_LE(health_calls.nomad, 3u);
        EXPECT_LE(health_calls.consul, 2u);
    }
    const auto few = ::testing::PrintToString(cost[5].first.targets) +
                     ::testing::PrintToString(cost[5].second.targets);
    const auto many = ::testing::PrintToString(cost[400].first.targets) +
                      ::testing::PrintToString(cost[400].second.targets);
    // Equal counts at 5 and at 400 instances show that neither view makes a call per instance. On
    // a mismatch the message lists the calls of both sizes.
    EXPECT_EQ(cost[5].first.nomad, cost[400].first.nomad) << few << "\n" << many;
    EXPECT_EQ(cost[5].first.consul, cost[400].first.consul) << few << "\n" << many;
    EXPECT_EQ(cost[5].second.nomad, cost[400].second.nomad) << few << "\n" << many;
    EXPECT_EQ(cost[5].second.consul, cost[400].second.consul) << few << "\n" << many;
    terminate(*service);
}

TEST_F(ScaleTest, OneCheckChangingAmongThreeHundredServicesCostsAHandfulOfConsulCalls) {
    auto service = startService({.rate_limit = false, .mcp_probe_interval = "1h"});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    ASSERT_TRUE(stack_->Nomad().RunQuietJobs(std::string(sim::kQuietJobTemplate), 300));
    auto reads_of = [&](std::string_view prefix) {
        size_t n = 0;
        for (const auto& r : stack_->Consul().Requests()) {
            n += r.target.starts_with(prefix) ? 1 : 0;
        }
        return n;
    };
    // The watch has read every service once.
    ASSERT_TRUE(eventually([&] { return reads_of("/v1/health/service/") >= 300; }, 250ms));
    const std::vector<std::string> services = [&] {
        std::vector<std::string> ids;
        for (const auto& s : stack_->Consul().Services()) {
            if (s.name == "mcp-quiet7") {
                ids.push_back(s.id);
            }
        }
        return ids;
    }();
    // The job template gives one service of this name, and its id is what SetCheckStatus needs.
    ASSERT_EQ(services.size(), 1u);
    // Settled: the watch blocks on the current index.
    ASSERT_TRUE(eventually([&] {
        // A state query that carries Consul's present index has nothing newer to fetch, so it
        // stays open until something changes.
        const std::string current = "index=" + std::to_string(stack_->Consul().Index());
        for (const auto& r : stack_->Consul().Requests()) {
            if (r.target.starts_with("/v1/health/state/") &&
                r.target.find(current) != std::string::npos) {
                return true;
            }
        }
        return false;
    }));

    const size_t before = stack_->Consul().Requests().size();
    const size_t state_before = reads_of("/v1/health/state/");
    stack_->Consul().SetCheckStatus(services[0], "critical");
    // The watch wakes, reads the one service, and blocks again.
    ASSERT_TRUE(eventually([&] { return reads_of("/v1/health/state/") >= state_before + 2; }));
    auto requests = stack_->Consul().Requests();
    std::vector<std::string> reads;
    for (size_t i = before; i < requests.size(); i++) {
        if (!requests[i].target.starts_with("/v1/session/") &&
            !requests[i].target.starts_with("/v1/kv/")) {
            // The query string is cut off so that paths can be compared exactly. Without a '?'
            // find returns npos and substr keeps the whole target.
            reads.push_back(requests[i].target.substr(0, requests[i].target.find('?')));
        }
    }
    // Two of these are the state queries awaited above and one is the read of the changed service.
    // That leaves room for one more, such as a leader ping, which this filter lets through.
    EXPECT_LE(reads.size(), 4u) << ::testing::PrintToString(reads);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "/v1/health/service/mcp-quiet7"), 1)
        << ::testing::PrintToString(reads);
    terminate(*service);
}

// A list left waiting on a Nomad that answers in 5 minutes.
class SlowNomadTest : public ScaleTest {
 protected:
    // The list calls made so far, of jobs or of allocations.
    size_t lists() {
        size_t n = 0;
        for (const auto& r : stack_->Nomad().Requests()) {
            // The '?' in the prefixes limits the count to list queries; a read of a single job has
            // a different path and is left out.
            n += r.target.starts_with("/v1/jobs?") || r.target.starts_with("/v1/allocations?") ? 1
                                                                                               : 0;
        }
        return n;
    }
    // Written out by hand for a raw socket, so that a test can hold the connection open or drop it
    // while the answer is pending.
    std::string listRequest() const {
        return "GET /v1/instances HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + stack_->Token() +
               "\r\n\r\n";
    }
};

TEST_F(SlowNomadTest, AClientThatLeavesReleasesTheCallItWaitedOn) {
    auto service = startService({.rate_limit = false});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    // Set only after the service is ready, so that the delay does not hold up its start.
    stack_->Nomad().SetListDelay(5min);
    const size_t before = lists();
    {
        RawSocket client(port_);
        ASSERT_TRUE(client.Connected() && client.Send(listRequest()));
        // The client may leave only once the list call has reached Nomad; before that there would
        // be no call to release. The end of the scope closes its socket.
        ASSERT_TRUE(eventually([&] { return lists() > before; }));
    }
    // The service closes its call, which Nomad sees as a connection gone.
    EXPECT_TRUE(eventually([&] { return stack_->Nomad().AbandonedLists() == 1; }));
    stack_->Nomad().SetListDelay({});
    // With the delay gone, a new connection shows that the service still answers after the
    // abandoned call.
    EXPECT_TRUE(healthOnFreshConnection());
    terminate(*service);
}

TEST_F(SlowNomadTest, AShutdownDuringAListingEndsWithinTheGracePeriod) {
    auto service = startService({.shutdown_grace = "2s", .rate_limit = false});
    ASSERT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
    stack_->Nomad().SetListDelay(5min);
    const size_t before = lists();
    // Unlike in the test above, this client stays connected to the end, so it is the shutdown and
    // not a lost client that ends the call.
    RawSocket client(port_);
    ASSERT_TRUE(client.Connected() && client.Send(listRequest()));
    ASSERT_TRUE(eventually([&] { return lists() > before; }));
    ASSERT_TRUE(service->Signal(SIGTERM));
    // Far sooner than Nomad would answer: the grace period ends the call.
    auto status = service->Wait(kStackLimit);
    ASSERT_TRUE(status) << "the service waited for Nomad";
    // A stop that had to cut off a running request counts as an error: the process exits with 1
    // and logs why, instead of ending with 0.
    EXPECT_TRUE(status->Exited(1)) << service->Stdout();
    EXPECT_FALSE(consoleRecord(service->Stdout(), "Error stopping execution server").is_null());
    EXPECT_TRUE(eventually([&] { return stack_->Nomad().AbandonedLists() == 1; }));
}

}  // namespace
}  // namespace trevask::testing
