/*
 * Exercises the helpers that run work on other threads: groups of one-off tasks, a restartable
 * loop, the guard that reports exceptions, and timers driven by a clock. Most tests hold a task at
 * a known point with a promise or a context, act on its owner, and then check that stopping or
 * waiting has really joined it. Reports and timer callbacks arrive on other threads, so two small
 * collectors gather them under a lock and let a test wait for a given number. Manual clocks make
 * the timer order independent of the machine's pace.
 */
#include "common/core/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "tests/support/eventually.hpp"

namespace trevask {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
    std::atomic<int> done{0};
    TaskGroup group;
    for (int i = 0; i < 20; i++) {
        group.Go("t", [&] {
            // fetch_add returns the old value, so exactly one task sees 0 and starts another: 20 +
            // 1 = 21. It does so while still running itself, so Wait must also cover tasks added
            // after it began.
            if (done.fetch_add(1) == 0) {
                group.Go("t", [&] { done++; });
            }
        });
    }
    group.Wait();
    EXPECT_EQ(done.load(), 21);
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, ABurstOfTasksLeavesNoMoreThanOneThreadToJoin) {
    TaskGroup group;
    // Holds all 50 tasks until the last is started, so they end in a burst with no later Go to
    // clean up after them.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> ended{0};
    for (int i = 0; i < 50; i++) {
        group.Go("t", [released, &ended] {
            released.wait();
            ended++;
        });
    }
    go.set_value();
    // Each task that ends joins those that ended before it: with no new task and no Wait, only
    // the last one's thread is left to join.
    ASSERT_TRUE(trevask::testing::Eventually([&] {
        // Both conditions are needed: a task counts itself as ended before its thread has
        // finished, so Running can still be higher at that moment.
        return ended.load() == 50 && group.Running() <= 1;
    })) << group.Running()
        << " to join";
    group.Wait();
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, AClosedGroupRefusesOrRunsInline) {
    TaskGroup group;
    group.Close();
    std::atomic<bool> ran{false};
    EXPECT_FALSE(group.Go("t", [&] { ran = true; }));
    EXPECT_FALSE(ran.load());
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // GoOrRun never drops the task: on a closed group it runs it on the caller's thread before
    // returning, which is why a plain variable is enough here.
    group.GoOrRun("t", [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, caller);
    group.Close();  // twice
    group.Wait();
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, ATaskMayDestroyTheGroupsOwner) {
    // The owner's last reference is released by the task itself: the group is destroyed on the
    // task's thread and must not join that thread.
    struct Owner {
        TaskGroup tasks;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> released;
    // The lambda is mutable so that the task can reset its own captured reference; the promise is
    // set only after that reset has returned.
    owner->tasks.Go("t", [owner_ref = owner, &released]() mutable {
        owner_ref.reset();
        released.set_value();
    });
    // Observes the owner without keeping it alive, so its expiry shows that the last reference is
    // gone.
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 1000 && !weak.expired(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(weak.expired());
}

TEST(LoopThread, StartsStopsAndRestartsInAnyOrder) {
    LoopThread loop{"loop"};
    loop.Stop();  // before starting
    EXPECT_FALSE(loop.Running());

    std::atomic<int> runs{0};
    std::atomic<bool> saw_end{false};
    // Blocks until the loop is told to stop, then records that its context ended by cancellation.
    auto body = [&](const Context& ctx) {
        runs++;
        ctx.Wait();
        saw_end = Is(ctx.Err(), ErrCanceled);
    };
    ASSERT_TRUE(loop.Start(body));
    EXPECT_FALSE(loop.Start(body)) << "a second start while running";
    EXPECT_TRUE(loop.Running());
    loop.Stop();
    loop.Stop();
    EXPECT_FALSE(loop.Running());
    EXPECT_TRUE(saw_end.load());

    ASSERT_TRUE(loop.Start(body));  // again after a stop
    // RequestStop only asks; the Stop after it waits for the thread to end.
    loop.RequestStop();
    loop.Stop();
    // Two accepted starts give two runs, and the refused start adds none. The body must run even
    // when the stop arrives before the thread gets going.
    EXPECT_EQ(runs.load(), 2);
}

TEST(LoopThread, StopFromTheLoopItselfOnlyAsksAndTheOwnerJoins) {
    LoopThread loop{"loop"};
    std::atomic<bool> on_loop{false};
    std::promise<void> asked;
    loop.Start([&](const Context& ctx) {
        on_loop = loop.OnLoopThread();
        loop.Stop();  // must not join itself
        // Reached only if the Stop above came back on the loop's own thread. The context has been
        // cancelled by then, so the Wait below returns and the owner's Stop can join.
        asked.set_value();
        ctx.Wait();
    });
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    loop.Stop();
    EXPECT_TRUE(on_loop.load());
    EXPECT_FALSE(loop.OnLoopThread());
}

TEST(LoopThread, DestructionStopsAndJoins) {
    std::atomic<bool> returned{false};
    {
        LoopThread loop{"loop"};
        loop.Start([&](const Context& ctx) {
            ctx.Wait();
            returned = true;
        });
    }
    // Set only after the context ended, so seeing it here proves that the destructor both
    // cancelled the loop and waited for it.
    EXPECT_TRUE(returned.load());
}

// Collects the failures reported while it lives, and puts the default reporter back after.
class ReportedFailures {
 public:
    // The reporter is shared by the whole process and captures this object, so only one may live
    // at a time, and it must outlive the tasks whose failures it collects.
    ReportedFailures() {
        SetTaskFailureReporter([this](std::string_view task, std::string_view what) {
            std::lock_guard lock(mu_);
            failures_.emplace_back(std::string(task) + ": " + std::string(what));
            cv_.notify_all();
        });
    }
    ~ReportedFailures() { SetTaskFailureReporter(nullptr); }

    // Waits for at least n failures and returns false if they have not arrived within 30 seconds.
    bool Await(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return failures_.size() >= n; });
    }
    std::vector<std::string> All() {
        std::lock_guard lock(mu_);
        return failures_;
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> failures_;
};

TEST(RunGuarded, ATaskThatThrowsIsReportedByNameAndTheThreadGoesOn) {
    ReportedFailures reported;
    EXPECT_TRUE(RunGuarded("quiet", [] {}));
    EXPECT_FALSE(RunGuarded("typed", [] { throw std::runtime_error("bad member"); }));
    // An int is not a std::exception and has no message, so the report falls back to a fixed text.
    EXPECT_FALSE(RunGuarded("untyped", [] { throw 42; }));

    // A one-off task ends; the group and its other tasks go on.
    TaskGroup group;
    std::atomic<bool> other{false};
    ASSERT_TRUE(group.Go("launch", [] { throw std::logic_error("type must be string"); }));
    ASSERT_TRUE(group.Go("publish", [&] { other = true; }));
    group.Wait();
    EXPECT_TRUE(other.load());

    // A loop runs again after its back-off, until it returns.
    std::atomic<int> runs{0};
    LoopThread loop("probe", std::chrono::milliseconds(1));
    std::promise<void> recovered;
    loop.Start([&](const Context&) {
        // Rounds 1 and 2 throw and are each followed by the 1ms back-off; round 3 returns
        // normally, which ends the loop.
        if (++runs < 3) {
            throw std::runtime_error("round " + std::to_string(runs.load()));
        }
        recovered.set_value();
    });
    ASSERT_EQ(recovered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    loop.Stop();
    EXPECT_EQ(runs.load(), 3);

    ASSERT_TRUE(reported.Await(5));
    // The order is fixed because each stage ends before the next begins: the guarded calls run in
    // turn, the group is waited for, and only then does the loop start. Tasks that did not throw
    // leave no entry.
    EXPECT_EQ(reported.All(), (std::vector<std::string>{
                                  "typed: bad member",
                                  "untyped: unknown exception",
                                  "launch: type must be string",
                                  "probe: round 1",
                                  "probe: round 2",
                              }));
}

TEST(LoopThread, AFailedLoopStopsDuringItsBackOff) {
    ReportedFailures reported;
    // With an hour's back-off, a Stop that waited it out would hang the test, and a second round
    // cannot add another report. The collector is declared first so that it outlives the loop.
    LoopThread loop("failing", std::chrono::hours(1));
    loop.Start([](const Context&) { throw std::runtime_error("always"); });
    ASSERT_TRUE(reported.Await(1));
    loop.Stop();  // returns at once: the back-off ends with the loop's context
    EXPECT_EQ(reported.All().size(), 1u);
}

// Records the order in which timers fire and lets the test wait for a count.
struct Fired {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;

    // The callback keeps a pointer to this object, which must outlive every timer that can still
    // fire.
    std::function<void()> Record(int n) {
        return [this, n] {
            std::lock_guard lock(mu);
            order.push_back(n);
            cv.notify_all();
        };
    }
    bool Await(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= n; });
    }
    std::vector<int> Order() {
        std::lock_guard lock(mu);
        return order;
    }
};

TEST(Scheduler, FiresInOrderOfTheClockAndHonoursCancellation) {
    ManualClock clock;
    Scheduler scheduler(clock);
    Fired fired;
    scheduler.After(std::chrono::seconds(30), fired.Record(3));
    auto cancelled = scheduler.After(std::chrono::seconds(10), fired.Record(99));
    scheduler.After(std::chrono::seconds(1), fired.Record(1));
    scheduler.After(std::chrono::seconds(20), fired.Record(2));
    // Cancel tells whether there was a pending timer to remove, so the second call returns false.
    EXPECT_TRUE(scheduler.Cancel(cancelled));
    EXPECT_FALSE(scheduler.Cancel(cancelled));

    // Makes the timers at 1s and 20s due in one step; they must still fire by due time, not in the
    // order they were set. The next step reaches 20 + 10 = 30s and the last one.
    clock.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(fired.Await(2));
    EXPECT_EQ(fired.Order(), (std::vector<int>{1, 2}));
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(fired.Await(3));
    EXPECT_EQ(fired.Order(), (std::vector<int>{1, 2, 3}));
}

// The order is the manual clock's test: on a busy machine the first timer may fire before the
// second is set, so here both firing is what counts.
TEST(Scheduler, RunsOnTheRealClockToo) {
    Scheduler scheduler;
    Fired fired;
    scheduler.After(std::chrono::milliseconds(2), fired.Record(2));
    scheduler.After(std::chrono::milliseconds(1), fired.Record(1));
    ASSERT_TRUE(fired.Await(2));
    auto order = fired.Order();
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Scheduler, StopDropsWhatHasNotFired) {
    ManualClock clock;
    std::atomic<bool> fired{false};
    {
        Scheduler scheduler(clock);
        scheduler.After(std::chrono::hours(1), [&] { fired = true; });
        scheduler.Stop();
        scheduler.Stop();
        // Setting a timer after Stop is allowed but has no effect. The clock then moves two hours,
        // past both this timer and the earlier one.
        scheduler.After(std::chrono::milliseconds(1), [&] { fired = true; });
        clock.Advance(std::chrono::hours(2));
    }
    clock.Advance(std::chrono::hours(2));  // the scheduler no longer watches the clock
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace trevask
