/*
 * Checks that a task group waits for nested work and that a scheduler runs callbacks by due time,
 * skipping cancelled or stopped ones.
 */
#include "common/utils/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace trevask::utils {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
    std::atomic<int> done{0};
    TaskGroup group;
    for (int i = 0; i < 20; i++) {
        group.Go([&] {
            // fetch_add returns the old value, so exactly one of the 20 tasks sees 0 and starts
            // another: 21 in total. Wait must count that late arrival too.
            if (done.fetch_add(1) == 0) {
                group.Go([&] { done++; });
            }
        });
    }
    group.Wait();
    EXPECT_EQ(done.load(), 21);
    EXPECT_EQ(group.Running(), 0u);
}

TEST(Scheduler, FiresInOrderAndHonoursCancellation) {
    Scheduler scheduler;
    std::mutex mu;
    std::vector<int> fired;
    std::promise<void> last;
    auto record = [&](int n) {
        // n is copied because the parameter is gone once record returns.
        return [&, n] {
            std::lock_guard lock(mu);
            fired.push_back(n);
            // Callback 3 is due last, so its signal means the earlier ones have had their turn.
            if (n == 3) {
                last.set_value();
            }
        };
    };
    scheduler.After(std::chrono::milliseconds(30), record(3));
    auto cancelled = scheduler.After(std::chrono::milliseconds(10), record(99));
    scheduler.After(std::chrono::milliseconds(1), record(1));
    scheduler.After(std::chrono::milliseconds(20), record(2));
    EXPECT_TRUE(scheduler.Cancel(cancelled));
    EXPECT_FALSE(scheduler.Cancel(cancelled));
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mu);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, StopDropsWhatHasNotFired) {
    std::atomic<bool> fired{false};
    {
        Scheduler scheduler;
        scheduler.After(std::chrono::hours(1), [&] { fired = true; });
        // Stop must drop the pending callback and also refuse the one added after it.
        scheduler.Stop();
        scheduler.After(std::chrono::milliseconds(1), [&] { fired = true; });
    }
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace trevask::utils
