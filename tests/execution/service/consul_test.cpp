// The Consul monitor's watch against the Consul simulator: how it follows Consul's index, how
// often it asks, and what a scan cut short does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/core/tasks.hpp"
#include "execution/service/consul.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::service {
namespace {

using namespace std::chrono_literals;

// Runs the monitor with a real client against a simulated Consul. The two callbacks only note
// server names, so a test sees what the monitor announced without a service behind it.
class ConsulMonitorTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto client = consul::Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(client) << client.error().Text();
        client_ = std::move(*client);
    }

    // The default spawn runs a stop's publish inline, so stopped_ is filled when a scan returns.
    // The clock in the settings is overwritten with the fixture's. Both callbacks hold this, so
    // neither may run after the fixture is gone.
    std::unique_ptr<ConsulMonitor> monitor(ConsulMonitorSettings settings = {},
                                           Spawn spawn = RunInline()) {
        settings.clock = &clock_;
        return std::make_unique<ConsulMonitor>(
            client_, trevask::testing::CaptureLogger(log_),
            Consul{.Address = consul_.Address(), .MonitorInterval = 50ms},
            [this](std::shared_ptr<model::MCPInstance> instance) {
                std::lock_guard lock(mu_);
                added_.push_back(instance->ServerName);
            },
            [this](const Context&, const ServerStopEvent& event) -> Status {
                std::lock_guard lock(mu_);
                stopped_.push_back(event.Name);
                return Ok();
            },
            std::move(spawn), settings);
    }

    // The server_name in the meta data, "notes", is what the callbacks record, not the service
    // name "mcp-notes".
    void registerNotes(const std::string& id) {
        consul_.RegisterService({.id = id,
                                 .name = "mcp-notes",
                                 .tags = {"trevask-mcp-server"},
                                 .meta = {{"server_name", "notes"}, {"server_id", "s-notes"}},
                                 .port = 31001,
                                 .checks = {{.name = "http", .status = "passing"}}});
    }

    // The "index" each catalog query carried, in order; "" for a query that did not block.
    std::vector<std::string> catalogIndexes() {
        std::vector<std::string> out;
        for (const auto& r : consul_.Requests()) {
            if (r.target.starts_with("/v1/catalog/services")) {
                out.push_back(r.Query("index").value_or(""));
            }
        }
        return out;
    }

    size_t healthReads() {
        size_t n = 0;
        for (const auto& r : consul_.Requests()) {
            n += r.target.starts_with("/v1/health/service/") ? 1 : 0;
        }
        return n;
    }

    // Declared first and so destroyed last: the simulator is still there when the client goes.
    sim::ConsulSim consul_;
    std::shared_ptr<consul::Client> client_;
    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    ManualClock clock_;
    std::mutex mu_;
    std::vector<std::string> added_;    // Guarded by mu_.
    std::vector<std::string> stopped_;  // Guarded by mu_.
};

TEST_F(ConsulMonitorTest, FollowsTheIndexStartsOverWhenItGoesBackAndNeverBlocksOnZero) {
    auto m = monitor();
    const Context ctx = Context::Background();
    const struct {
        std::string name;
        // Optional because 0 is itself an index to set; nullopt leaves Consul's index as it is.
        std::optional<uint64_t> set_index;  // moved before the scan
        uint64_t want_last;
    } steps[] = {
        {"the first scan takes Consul's index", std::nullopt, 10},
        {"an index that went back starts over", 5, 0},
        {"with a query that does not block", std::nullopt, 5},
        {"an index of 0 goes back too", 0, 0},
        {"and a 0 that follows is taken as 1", std::nullopt, 1},
        {"from there on the index is followed again", 12, 12},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.set_index) {
            consul_.SetIndex(*step.set_index);
        }
        ASSERT_TRUE(m->checkServiceChanges(ctx));
        EXPECT_EQ(m->LastIndex(), step.want_last);
    }
    // Each query carries the last index of the step before, and an index of 0 is left out of the
    // query. So 10 is followed by an answer of 5, which resets to 0, and the next query carries
    // none.
    EXPECT_EQ(catalogIndexes(), (std::vector<std::string>{"", "10", "", "5", "", "1"}));
}

TEST_F(ConsulMonitorTest, AConsulThatAnswersAtOnceDoesNotDriveATightLoop) {
    auto m = monitor({.min_scan_interval = 100ms});
    // Every blocking query returns at once: the catalog changes all the time.
    std::atomic<bool> churn{true};
    std::thread churner([&] {
        for (int i = 0; churn; i++) {
            // The same id is registered again with a port that runs from 1 to 1000, so each round
            // changes the entry without adding services.
            consul_.RegisterService({.id = "busy", .name = "busy", .port = i % 1000 + 1});
            std::this_thread::sleep_for(1ms);
        }
    });
    LoopThread watch{"consul-watch"};
    watch.Start([&](const Context& ctx) { m->WatchChangesWithRestart(ctx); });
    std::this_thread::sleep_for(600ms);
    // The watch stops while the churn still runs, so the catalog keeps changing for the whole time
    // measured.
    watch.Stop();
    churn = false;
    churner.join();
    size_t scans = catalogIndexes().size();
    EXPECT_GE(scans, 2u);
    // In 600 ms there is room for one scan at the start and six more, 7 in all; the limit of 8
    // leaves one to spare.
    EXPECT_LE(scans, 8u) << "one scan per 100 ms at most";
}

TEST_F(ConsulMonitorTest, AScanCutShortComparesAndPublishesNothing) {
    registerNotes("svc-notes");
    auto m = monitor();
    ASSERT_TRUE(m->checkServiceChanges(Context::Background()));
    ASSERT_EQ(m->SnapshotSize(), 1u);

    // The next scan hangs in its health reads, and its context ends meanwhile.
    consul_.SetHealthDelay(5min);
    // The new service moves Consul's index, which ends the blocking catalog query and takes the
    // scan on to the health reads that hang.
    consul_.RegisterService({.id = "other", .name = "unrelated", .port = 1});
    auto [ctx, cancel] = WithCancel(Context::Background());
    const size_t before = healthReads();
    // Starts as true, so the false checked below can only come from the scan itself.
    std::atomic<bool> scanned{true};
    std::thread scan([&, ctx = ctx] { scanned = m->checkServiceChanges(ctx); });
    // Waits up to 2000 times 5 ms, about 10 s, for a health read to begin, so that the cancel
    // lands in the middle of the scan.
    for (int i = 0; i < 2000 && healthReads() == before; i++) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(healthReads(), before);
    cancel();
    scan.join();
    EXPECT_FALSE(scanned.load());
    // The snapshot is still the one from the first scan. Had the incomplete result been compared
    // with it, notes would look as if it had gone.
    EXPECT_EQ(m->SnapshotSize(), 1u);
    std::lock_guard lock(mu_);
    EXPECT_TRUE(stopped_.empty()) << "a stop for an instance that never went away";
    EXPECT_EQ(added_, std::vector<std::string>{"notes"});
}

// A stop is published from a task of its own, which may still run once the monitor is gone: it
// does when the service stops while a publish is on its way.
TEST_F(ConsulMonitorTest, AStopPublishedAfterTheMonitorIsGoneStillArrives) {
    registerNotes("svc-notes");
    std::vector<std::function<void()>> later;
    // Instead of running the task this spawn keeps it and reports it as accepted, which lets the
    // test choose when the publish happens.
    auto m = monitor({}, [&](std::string_view, std::function<void()> task) {
        later.push_back(std::move(task));
        return true;
    });
    ASSERT_TRUE(m->checkServiceChanges(Context::Background()));
    consul_.DeregisterService("svc-notes");
    ASSERT_TRUE(m->checkServiceChanges(Context::Background()));
    ASSERT_EQ(later.size(), 1u);

    // The monitor is destroyed before its task runs, so the task must hold all it needs by itself
    // and may not reach back into the monitor.
    m.reset();
    later.front()();
    std::lock_guard lock(mu_);
    EXPECT_EQ(stopped_, std::vector<std::string>{"notes"});
}

}  // namespace
}  // namespace trevask::execution::service
