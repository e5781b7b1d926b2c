// The runtime over a fake bus: the threads that drive the rules, started and stopped, and the
// queue of server events that Redis could not take.
#include "execution/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/execution/runtime/peers.hpp"
#include "tests/execution/service/fakes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::runtime {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using service::testing::FakeBus;
using service::testing::FakeContainer;
using service::testing::FakeSink;
using trevask::testing::LogCapture;

// The runtime over a fake bus: the threads that drive the rules, started and stopped.
class ExecutionRuntimeTest : public ::testing::Test {
 protected:
    // The settings carry a plain pointer to clock_, so a runtime must not outlive the fixture;
    // each test keeps its runtime in a local, which goes first. With no subscribe delay and
    // back-offs between 5 and 20 ms, a few steps of the clock get through the retries.
    void SetUp() override {
        config_ = service::testing::TestConfig();
        settings_.subscribe_delay = Duration::zero();
        settings_.subscribe_backoff = std::chrono::milliseconds(5);
        settings_.max_subscribe_backoff = std::chrono::milliseconds(20);
        settings_.clock = &clock_;
    }

    // Hands the fixture's own bus, container and log to the runtime, so a test can script a
    // failure beforehand and read what happened afterwards, even after Shutdown. A null config
    // means config_; a test that needs other values passes a changed copy.
    std::shared_ptr<ExecutionRuntime> runtime(std::shared_ptr<const Config> config = nullptr) {
        return std::make_shared<ExecutionRuntime>(config ? config : config_,
                                                  trevask::testing::CaptureLogger(log_), bus_,
                                                  container_, nullptr, settings_);
    }

    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
    std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
    std::shared_ptr<FakeContainer> container_ = std::make_shared<FakeContainer>();
    // The runtime's timed waits run on this clock, so a back-off or a cleanup interval ends when a
    // test calls Advance and not when real time passes.
    ManualClock clock_{Time::FromUnix(1'714'566'605)};
    RuntimeSettings settings_;
    std::shared_ptr<const Config> config_;
};

TEST_F(ExecutionRuntimeTest, SubscribesToBothRegistryTopicsRetryingUntilItSucceeds) {
    {
        std::lock_guard lock(bus_->mu);
        // Three failures over two topics: the first round fails for both, the second for one of
        // them, and the attempts after that succeed. Three failures and two successes make the 5
        // attempts checked below.
        bus_->subscribe_failures = 3;
    }
    auto r = runtime();
    EXPECT_EQ(r->PendingSubscriptions(),
              (std::vector<std::string>{"registry.server.updated", "registry.server.deleted"}));
    // Start returns while the bus still refuses. The retries go on in the background, and the test
    // follows them through PendingSubscriptions.
    r->Start();
    // Each round that failed waits its back-off on the clock.
    ASSERT_TRUE(Eventually([&] { return r->PendingSubscriptions().empty(); },
                           [&] { clock_.Advance(settings_.max_subscribe_backoff); }));
    {
        // The runtime's threads use the fake's fields too, so they are read under its mutex. The
        // scope gives the mutex up again before Shutdown goes to the bus.
        std::lock_guard lock(bus_->mu);
        EXPECT_EQ(bus_->groups["registry.server.updated"], "mcp-execution");
        EXPECT_EQ(bus_->groups["registry.server.deleted"], "mcp-execution");
        EXPECT_EQ(bus_->subscribe_attempts, 5);
    }
    EXPECT_EQ(log_->WithMessage("event handling started").size(), 1u);
    std::vector<std::string> retries;
    for (const auto& failed : log_->WithMessage("Failed to subscribe to event")) {
        retries.push_back(failed["retry_in"].get<std::string>());
    }
    // The two 5ms entries belong to one round, one for each topic; the next round doubles the wait
    // to 10ms. The loop above advances by the 20 ms limit, so a single step covers whichever
    // back-off is pending.
    EXPECT_EQ(retries, (std::vector<std::string>{"5ms", "5ms", "10ms"}));
    r->Shutdown(Context::Background());
    std::lock_guard lock(bus_->mu);
    // One drain for each of the two topics, and no handler left behind that could still be called.
    EXPECT_EQ(bus_->drained, 2);
    EXPECT_TRUE(bus_->handlers.empty());
}

TEST_F(ExecutionRuntimeTest, StartingAndStoppingTwiceOrInTheWrongOrderIsSafe) {
    auto r = runtime();
    r->StopBackgroundGroup(Context::Background());  // before anything started
    r->Start();
    r->Start();
    r->StartBackgroundGroup();  // already running
    EXPECT_EQ(log_->WithMessage("Started execution service background tasks").size(), 1u);
    // The monitor serves as the sign that the group runs: it is set while the group is up and null
    // once the group has stopped.
    EXPECT_NE(ExecutionRuntimePeer::Monitor(*r), nullptr);
    r->StopBackgroundGroup(Context::Background());
    r->StopBackgroundGroup(Context::Background());
    EXPECT_EQ(ExecutionRuntimePeer::Monitor(*r), nullptr);
    r->StartBackgroundGroup();  // the group again, the subscriptions untouched
    EXPECT_NE(ExecutionRuntimePeer::Monitor(*r), nullptr);
    // Subscribing happens beside the test, so it waits for both handlers before Shutdown;
    // otherwise the shutdown could overtake the subscriptions.
    ASSERT_TRUE(bus_->AwaitHandlers(2));
    r->Shutdown(Context::Background());
    r->Shutdown(Context::Background());
    r->Start();  // after shutdown nothing starts
    r->StartBackgroundGroup();
    EXPECT_EQ(ExecutionRuntimePeer::Monitor(*r), nullptr);
    // One record from the first Start and one from the restart of the group. The repeated calls
    // and the two after shutdown add none.
    EXPECT_EQ(log_->WithMessage("Started execution service background tasks").size(), 2u);
    EXPECT_EQ(log_->WithMessage("Execution service stopped").size(), 1u);
    EXPECT_FALSE(
        r->SharedService()
            ->StartInstance(Context::Background(),
                            {.ServerID = "s", .ServerName = "late", .IsTrevaskInstance = true})
            .has_value())
        << "a launch after shutdown is refused, not lost silently";
}

TEST_F(ExecutionRuntimeTest, TheCleanupTicksWithTheGroupAndStopsWithIt) {
    // A copy, because the fixture's config is shared as const and the runtime is to see a
    // different interval.
    auto cfg = std::make_shared<Config>(*config_);
    cfg->CleanupInterval = std::chrono::milliseconds(20);
    // A dead job created at Unix time 0, long before the time the manual clock starts at, gives
    // the cleanup an old job to look at.
    container_->jobs["mcp-trevask-a-deadjobs"] = {
        {.ID = "mcp-trevask-a-deadjobs"},
        {.ID = "mcp-trevask-a-deadjobs", .Status = "dead", .CreatedAt = Time::FromUnix(0)},
        false};
    auto r = runtime(cfg);
    r->Start();
    // The first cleanup runs one interval of the clock after the group started.
    ASSERT_TRUE(Eventually([&] { return !log_->WithMessage("Cleanup completed").empty(); },
                           [&] { clock_.Advance(cfg->CleanupInterval); }));
    r->StopBackgroundGroup(Context::Background());
    EXPECT_EQ(log_->WithMessage("Started background cleanup task")[0]["interval"], "20ms");
    EXPECT_EQ(log_->WithMessage("Stopping background tasks").size(), 1u);
    // The steps above may have run a second cleanup before the stop; none runs after it.
    const size_t cleanups = log_->WithMessage("Cleanup completed").size();
    // Five intervals, 100 ms on the clock, would wake a cleanup that was still waiting. The count
    // must stay what it was when the group stopped.
    clock_.Advance(cfg->CleanupInterval * 5);
    r->Shutdown(Context::Background());
    EXPECT_EQ(log_->WithMessage("Cleanup completed").size(), cleanups);
}

TEST_F(ExecutionRuntimeTest, ShutdownPublishesOpenWindowsAndQueuedEvents) {
    auto r = runtime();
    r->Start();
    {
        std::lock_guard lock(bus_->mu);
        // From here on a publish fails, which is what sends the deletion's stop event to the
        // outbox.
        bus_->publish_error = Error::New("redis: connection refused");
    }
    // A remote server waits in its window; a deletion's stop event fails and is queued.
    ASSERT_TRUE(r->SharedService()->StartInstance(
        Context::Background(),
        {.ServerID = "s-1", .ServerName = "remote", .RemoteURL = "https://r"}));
    // The handler is called directly, without the bus. It reports success although the publish
    // fails, since the event is kept in the queue for later.
    ASSERT_TRUE(r->SharedService()->handleServerDeletedEvent(
        Context::Background(),
        *messaging::NewMessage(
            "registry.server.deleted",
            nlohmann::ordered_json{{"server", {{"server_id", "s-2"}, {"server_name", "gone"}}}})));
    // Only the stop event is queued. The start of the remote server is still held in its window
    // and has not been tried on the bus.
    EXPECT_EQ(ExecutionRuntimePeer::Events(*r).Pending(), 1u);
    {
        std::lock_guard lock(bus_->mu);
        // The bus has to work again before Shutdown, so that both the queue and the open window
        // can be published on the way out.
        bus_->publish_error = Error();
    }
    r->Shutdown(Context::Background());
    EXPECT_EQ(bus_->On("execution.server.stopped").size(), 1u);
    ASSERT_EQ(bus_->On("execution.server.started").size(), 1u);
    EXPECT_EQ(bus_->On("execution.server.started")[0].payload["server"]["name"], "remote");
    EXPECT_EQ(ExecutionRuntimePeer::Events(*r).Pending(), 0u);
}

TEST(Outbox, KeepsFailedEventsInOrderBoundedAndCountsWhatItDrops) {
    auto bus = std::make_shared<FakeBus>();
    auto log = std::make_shared<LogCapture>();
    std::atomic<int> dropped = 0;
    // The outbox is not started yet, so nothing retries in the background while the test fills the
    // queue and counts. The callback runs once for each event dropped.
    Outbox outbox(bus, trevask::testing::CaptureLogger(log), {.capacity = 2}, [&] { dropped++; });
    auto event = [](int n) {
        return *messaging::NewMessage("execution.server.stopped", nlohmann::ordered_json{{"n", n}});
    };
    {
        std::lock_guard lock(bus->mu);
        bus->publish_error = Error::New("redis: connection refused");
    }
    // Publish returns false both for an event it queues and for one it drops; Pending and the drop
    // count tell the two apart.
    EXPECT_FALSE(outbox.Publish(Context::Background(), event(1)));
    {
        std::lock_guard lock(bus->mu);
        bus->publish_error = Error();
    }
    // Behind an event that waits, a later one waits too, even with Redis back.
    EXPECT_FALSE(outbox.Publish(Context::Background(), event(2)));
    // With room for two, the queue goes from 1 and 2 to 2 and 3: event 1 is dropped and event 3
    // takes the last place.
    EXPECT_FALSE(outbox.Publish(Context::Background(), event(3)));  // the oldest goes
    EXPECT_EQ(outbox.Pending(), 2u);
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_EQ(log->WithMessage("Dropped unpublished server event").size(), 1u);
    EXPECT_TRUE(bus->On("execution.server.stopped").empty());

    outbox.Start();
    ASSERT_TRUE(bus->AwaitPublished("execution.server.stopped", 2));
    auto published = bus->On("execution.server.stopped");
    EXPECT_EQ(published[0].payload["n"], 2);
    EXPECT_EQ(published[1].payload["n"], 3);

    // Once flushed, an event that cannot go out at once is dropped, not kept.
    outbox.Flush(Context::Background());
    {
        std::lock_guard lock(bus->mu);
        bus->publish_error = Error::New("redis: connection refused");
    }
    EXPECT_FALSE(outbox.Publish(Context::Background(), event(4)));
    EXPECT_EQ(outbox.Pending(), 0u);
    EXPECT_EQ(dropped.load(), 2);
}

}  // namespace
}  // namespace trevask::execution::runtime
