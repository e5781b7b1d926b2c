// The Consul watch against the Consul simulator (how it follows Consul's index, what it reads
// again, what a scan cut short does) and the leader's rules over its snapshots. No test sleeps:
// pauses run on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/core/tasks.hpp"
#include "execution/adapters/consul.hpp"
#include "tests/execution/adapters/peers.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::adapters {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using namespace std::chrono_literals;

class ConsulWatchTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto client = consul::Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(client) << client.error().Text();
        client_ = std::move(*client);
    }

    std::unique_ptr<ConsulWatch> watch(ConsulMonitorSettings settings = {}) {
        settings.clock = &clock_;
        return std::make_unique<ConsulWatch>(
            client_, trevask::testing::CaptureLogger(log_),
            Consul{.Address = consul_.Address(), .MonitorInterval = 50ms}, settings);
    }

    std::unique_ptr<ConsulMonitor> monitor(service::Spawn spawn = service::RunInline()) {
        return std::make_unique<ConsulMonitor>(
            trevask::testing::CaptureLogger(log_),
            [this](std::shared_ptr<model::MCPInstance> instance) {
                std::lock_guard lock(mu_);
                added_.push_back(instance->ServerName);
            },
            [this](const Context&, const model::ServerStopEvent& event) -> Status {
                std::lock_guard lock(mu_);
                stopped_.push_back(event.Name);
                return Ok();
            },
            std::move(spawn), ConsulMonitorSettings{.clock = &clock_});
    }

    void registerServer(const std::string& id, const std::string& server,
                        const std::string& status = "passing") {
        consul_.RegisterService({.id = id,
                                 .name = "mcp-" + server,
                                 .tags = {"trevask-mcp-server"},
                                 .meta = {{"server_name", server}, {"server_id", "s-" + server}},
                                 .port = 31001,
                                 .checks = {{.name = "http", .status = status}}});
    }

    // The requests to a path since the last call, by kind: "state" (with the index each
    // carried) and "health".
    struct Calls {
        std::vector<std::string> state_indexes;
        size_t health = 0;
    };
    Calls callsSince() {
        Calls calls;
        auto requests = consul_.Requests();
        for (size_t i = seen_; i < requests.size(); i++) {
            const auto& r = requests[i];
            if (r.target.starts_with("/v1/health/state/")) {
                calls.state_indexes.push_back(r.Query("index").value_or(""));
            } else if (r.target.starts_with("/v1/health/service/")) {
                calls.health++;
            }
        }
        seen_ = requests.size();
        return calls;
    }

    sim::ConsulSim consul_;
    std::shared_ptr<consul::Client> client_;
    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    ManualClock clock_;
    size_t seen_ = 0;
    std::mutex mu_;
    std::vector<std::string> added_;    // Guarded by mu_.
    std::vector<std::string> stopped_;  // Guarded by mu_.
};

TEST_F(ConsulWatchTest, ReadsOnlyTheServicesWhoseChecksChanged) {
    for (int i = 0; i < 300; i++) {
        registerServer(fmt::format("svc-{}", i), fmt::format("server-{}", i));
    }
    consul_.RegisterService({.id = "untagged", .name = "redis", .port = 6379});
    auto w = watch();
    const Context ctx = Context::Background();

    // The first scan reads every tagged service once.
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
    Calls first = callsSince();
    EXPECT_EQ(first.state_indexes, std::vector<std::string>{""});
    EXPECT_EQ(first.health, 300u);
    EXPECT_EQ(ConsulWatchPeer::Current(*w)->size(), 300u);

    // Nothing changes: the blocking query runs out and nothing is read.
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
    Calls quiet = callsSince();
    EXPECT_EQ(quiet.state_indexes.size(), 1u);
    EXPECT_EQ(quiet.health, 0u);

    // One check changes among 300: one service is read again.
    consul_.SetCheckStatus("svc-7", "critical");
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
    Calls one = callsSince();
    EXPECT_EQ(one.state_indexes.size(), 1u);
    EXPECT_EQ(one.health, 1u);
    const auto snapshot = ConsulWatchPeer::Current(*w);
    auto entry = std::find_if(snapshot->begin(), snapshot->end(),
                              [](const auto& e) { return e.second->ServiceID() == "svc-7"; });
    ASSERT_NE(entry, snapshot->end());
    EXPECT_FALSE(entry->second->Healthy());

    // An instance that is gone leaves the snapshot without a read.
    consul_.DeregisterService("svc-8");
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
    EXPECT_EQ(callsSince().health, 0u);
    EXPECT_EQ(ConsulWatchPeer::Current(*w)->size(), 299u);
}

TEST_F(ConsulWatchTest, FollowsTheIndexStartsOverWhenItGoesBackAndNeverBlocksOnZero) {
    registerServer("svc-notes", "notes");
    auto w = watch();
    const Context ctx = Context::Background();
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
    const uint64_t first = ConsulWatchPeer::LastIndex(*w);
    ASSERT_GT(first, 0u);
    callsSince();
    const struct {
        std::string name;
        std::optional<uint64_t> set_index;  // moved before the scan
        uint64_t want_last;
        std::string want_sent;  // the index the scan's query carried
    } steps[] = {
        {"an index that went back starts over", 1, 0, std::to_string(first)},
        {"with a query that does not block", std::nullopt, 1, ""},
        {"an index of 0 goes back too", 0, 0, "1"},
        {"and a 0 that follows is taken as 1", std::nullopt, 1, ""},
        {"from there on the index is followed again", first + 5, first + 5, "1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.set_index) {
            consul_.SetIndex(*step.set_index);
        }
        ASSERT_TRUE(ConsulWatchPeer::Scan(*w, ctx));
        EXPECT_EQ(ConsulWatchPeer::LastIndex(*w), step.want_last);
        EXPECT_EQ(callsSince().state_indexes, std::vector<std::string>{step.want_sent});
    }
}

TEST_F(ConsulWatchTest, AScanCutShortChangesNothing) {
    registerServer("svc-notes", "notes");
    auto w = watch();
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));
    ASSERT_EQ(ConsulWatchPeer::Current(*w)->size(), 1u);
    callsSince();

    // The next scan hangs in its read of a changed service, and its context ends meanwhile.
    consul_.SetHealthDelay(5min);
    consul_.SetCheckStatus("svc-notes", "critical");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> scanned{true};
    std::thread scan([&, ctx = ctx] { scanned = ConsulWatchPeer::Scan(*w, ctx); });
    // Until the read is on its way.
    ASSERT_TRUE(Eventually([&] { return consul_.Requests().size() >= seen_ + 2; }));
    cancel();
    scan.join();
    EXPECT_FALSE(scanned.load());
    ASSERT_EQ(ConsulWatchPeer::Current(*w)->size(), 1u);
    EXPECT_TRUE(ConsulWatchPeer::Current(*w)->begin()->second->Healthy());
}

TEST_F(ConsulWatchTest, AFailingConsulIsAskedAgainAfterAGrowingPause) {
    auto w = watch({.failure_backoff = 1s, .max_failure_backoff = 4s});
    consul_.SetUnreachable(1h);
    LoopThread loop{"consul-watch"};
    loop.Start([&](const Context& ctx) { w->Run(ctx); });
    auto queries = [&] {
        size_t n = 0;
        for (const auto& r : consul_.Requests()) {
            n += r.target.starts_with("/v1/health/state/") ? 1 : 0;
        }
        return n;
    };
    // Until the loop has asked n times and waits on the clock again.
    auto await = [&](size_t n) {
        ASSERT_TRUE(Eventually([&] { return queries() >= n && clock_.Watchers() > 0; }));
    };
    // The pauses are 1 s, 2 s, 4 s and 4 s of the clock, which only the test moves.
    await(1);
    for (Duration pause : {1s, 2s, 4s, 4s}) {
        const size_t before = queries();
        clock_.Advance(pause - 1ms);
        EXPECT_EQ(queries(), before) << "asked again before the pause was over";
        clock_.Advance(1ms);
        await(before + 1);
    }
    loop.Stop();
}

TEST_F(ConsulWatchTest, TheMonitorAnnouncesWhatStartsAndStopsPassing) {
    registerServer("svc-a", "alpha");
    registerServer("svc-b", "beta", "critical");
    auto w = watch();
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));

    // Attached to a watch that has a snapshot, the monitor starts from it: every healthy
    // instance is announced once.
    auto m = monitor();
    w->Listen([&](const ConsulSnapshot& snapshot) { m->Observe(snapshot); });
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(added_, std::vector<std::string>{"alpha"});
    }
    consul_.SetCheckStatus("svc-b", "passing");
    consul_.SetCheckStatus("svc-a", "critical");
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(added_, (std::vector<std::string>{"alpha", "beta"}));
        EXPECT_EQ(stopped_, std::vector<std::string>{"alpha"});
    }
    EXPECT_EQ(m->HealthyInstances().size(), 1u);

    // Detached, it sees nothing more.
    w->Listen(nullptr);
    consul_.DeregisterService("svc-b");
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));
    std::lock_guard lock(mu_);
    EXPECT_EQ(stopped_, std::vector<std::string>{"alpha"});
}

// A stop is published from a task of its own, which may still run once the monitor is gone: it
// does when the service stops while a publish is on its way.
TEST_F(ConsulWatchTest, AStopPublishedAfterTheMonitorIsGoneStillArrives) {
    registerServer("svc-notes", "notes");
    std::vector<std::function<void()>> later;
    auto m = monitor([&](std::string_view, std::function<void()> task) {
        later.push_back(std::move(task));
        return true;
    });
    auto w = watch();
    w->Listen([&](const ConsulSnapshot& snapshot) { m->Observe(snapshot); });
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));
    consul_.DeregisterService("svc-notes");
    ASSERT_TRUE(ConsulWatchPeer::Scan(*w, Context::Background()));
    ASSERT_EQ(later.size(), 1u);
    w->Listen(nullptr);

    m.reset();
    later.front()();
    std::lock_guard lock(mu_);
    EXPECT_EQ(stopped_, std::vector<std::string>{"notes"});
}

// Instances by job ID, found in any order, at the cursor of listings that walk jobs in ID order
// and with no endpoint for jobs Consul does not know; of two entries of one job, the first by
// key counts.
TEST(EndpointIndex, FindsEveryJobInOrderOrNot) {
    ConsulSnapshot snapshot;
    auto add = [&](std::string service_id, std::string job_id, int port) {
        consul::ServiceEntry entry;
        entry.Node = {.Node = "n1", .Address = "10.0.0.1"};
        entry.Service = {.ID = std::move(service_id), .Service = "mcp-x", .Port = port};
        if (!job_id.empty()) {
            entry.Service.Meta["job_id"] = std::move(job_id);
        }
        auto instance = std::make_shared<const ConsulInstance>(entry);
        snapshot.emplace(instance->Key(), std::move(instance));
    };
    for (int i = 0; i < 40; i += 2) {
        add(fmt::format("s{:02}", i), fmt::format("job-{:02}", i), 20000 + i);
    }
    add("a-first", "job-10", 1);  // the first by key of job-10
    add("untagged", "", 2);       // no job_id: known by its service ID
    const EndpointIndex index(snapshot);
    EXPECT_EQ(EndpointIndexPeer::Size(index), 21u);

    const struct {
        std::vector<std::string> asked;
    } walks[] = {
        {{"job-00", "job-02", "job-03", "job-10", "job-38", "job-39", "untagged"}},
        {{"untagged", "job-30", "job-04", "job-04", "job-99", "job-00", "job-10"}},
    };
    for (const auto& walk : walks) {
        size_t cursor = 0;
        for (const std::string& job : walk.asked) {
            SCOPED_TRACE(job);
            const std::string_view found = index.Find(job, cursor);
            if (job == "untagged") {
                EXPECT_EQ(found, "http://10.0.0.1:2");
            } else if (job == "job-10") {
                EXPECT_EQ(found, "http://10.0.0.1:1");
            } else if (const int n = std::stoi(job.substr(4)); n % 2 == 0 && n < 40) {
                EXPECT_EQ(found, fmt::format("http://10.0.0.1:{}", 20000 + n));
            } else {
                EXPECT_EQ(found, "");
            }
        }
    }
}

}  // namespace
}  // namespace trevask::execution::adapters
