/*
 * Pins down how contexts end and what they carry. Cancellation and deadlines travel from a parent
 * to its descendants and not back up, and the first cause to end a context is the one its error
 * reports. The tests observe an end in three ways: by asking, by a wait that is cut short, and by
 * callbacks. Values are looked up through the chain of parents by the key object itself.
 */
#include "common/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trevask {
namespace {

const ContextKey<std::string> kUserKey("user");
const ContextKey<std::string> kOtherKey("user");  // same name, different key

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Done());
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Deadline());
    // WaitFor tells whether the context ended, so false means the millisecond ran out first.
    EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildren) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, child_cancel] = WithCancel(parent);
    // A context that only adds a value has no cancel function of its own; it must end through two
    // levels, parent to child to this one.
    Context valued = WithValue(child, kUserKey, std::string("alice"));
    cancel();
    EXPECT_TRUE(parent.Done());
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(valued.Done());
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    EXPECT_EQ(valued.Err().Text(), "context canceled");
    cancel();  // a second call changes nothing
    EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
    auto [parent, cancel] = WithCancel(Context::Background());
    cancel();
    auto [child, child_cancel] = WithTimeout(parent, 1h);
    EXPECT_TRUE(child.Done());
    // The child reports its parent's cancellation, not its own deadline, which is still an hour
    // away.
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, child_cancel] = WithCancel(parent);
    child_cancel();
    EXPECT_TRUE(child.Done());
    EXPECT_FALSE(parent.Done());
    cancel();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    // Calls cancel when the scope is left, including when the ASSERT below returns early.
    ScopedCancel release(cancel);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(ctx.WaitFor(5s));
    EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierParentDeadline) {
    auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
    auto [child, child_cancel] = WithTimeout(parent, 1h);
    // The child asks for an hour but its parent has 20ms, so it takes over the parent's deadline
    // exactly; the earlier of the two wins.
    EXPECT_EQ(child.Deadline(), parent.Deadline());
    EXPECT_TRUE(child.WaitFor(5s));
    EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
    cancel();
    child_cancel();
}

TEST(Context, ValuesAreFoundByKeyIdentity) {
    Context ctx = WithValue(Context::Background(), kUserKey, std::string("alice"));
    // Both keys are named "user". Were they matched by name, "bob" would hide "alice" in the inner
    // context.
    Context inner = WithValue(ctx, kOtherKey, std::string("bob"));
    ASSERT_NE(inner.Value(kUserKey), nullptr);
    EXPECT_EQ(*inner.Value(kUserKey), "alice");
    EXPECT_EQ(*inner.Value(kOtherKey), "bob");
    EXPECT_EQ(ctx.Value(kOtherKey), nullptr);
}

TEST(Context, SleepWakesOnCancel) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    auto start = SteadyClock::now();
    // False means the sleep was cut short, true that it ran its full length. The 30s limit below
    // leaves room for a slow machine yet is far from the hour asked for.
    EXPECT_FALSE(SleepFor(ctx, 1h));
    EXPECT_LT(SteadyClock::now() - start, 30s);
    canceller.join();
    EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::atomic<int> withdrawn_calls{0};
    CallbackHandle kept = ctx.OnDone([&] { calls++; });
    {
        // The registration lives as long as its handle, so leaving this scope withdraws the
        // callback before the context is cancelled.
        CallbackHandle dropped = ctx.OnDone([&] { withdrawn_calls++; });
    }
    cancel();
    cancel();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(withdrawn_calls.load(), 0);

    // Registering on an ended context runs the callback at once.
    CallbackHandle late = ctx.OnDone([&] { calls++; });
    // The count is read straight after registering, so the callback must have run inside OnDone
    // and not later on another thread.
    EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    std::atomic<bool> fired{false};
    CallbackHandle handle = ctx.OnDone([&] { fired = true; });
    // Watches only the flag, for up to 500 rounds of 10ms, and never asks the context. The
    // deadline must therefore fire by itself, not as a side effect of someone checking it.
    for (int i = 0; i < 500 && !fired; i++) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fired);
    cancel();
}

// A long-lived context (the service's lifetime) with many short children (its requests): each
// ends on its own, as cancelled, and the parent goes on and still ends the children it has.
TEST(Context, ManyShortChildrenEndOnTheirOwnUnderALongLivedParent) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    for (int i = 0; i < 10000; i++) {
        auto [child, child_cancel] = WithTimeout(parent, 1h);
        CallbackHandle done = child.OnDone([&] { ended++; });
        child_cancel();
        ASSERT_TRUE(Is(child.Err(), ErrCanceled)) << i;
    }
    // Each child's callback has run by the time its cancel returns, so the count is exact without
    // waiting. The late child then brings it to 10001 through the parent's cancel.
    EXPECT_EQ(ended.load(), 10000);
    EXPECT_FALSE(parent.Done());
    auto [late, late_cancel] = WithTimeout(parent, 1h);
    CallbackHandle late_done = late.OnDone([&] { ended++; });
    cancel();
    EXPECT_TRUE(Is(late.Err(), ErrCanceled));
    EXPECT_EQ(ended.load(), 10001);
}

}  // namespace
}  // namespace trevask
