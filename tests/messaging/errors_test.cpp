/*
 * Pins the texts, chains and retry behaviour of messaging errors, with no server involved. The
 * constructors wrap a common cause into a record whose type (temporary, permanent or connection)
 * is what the default policy looks at first, and RunWithRetry uses that verdict to repeat an
 * operation or give up. Waits are cut to milliseconds, or stretched to an hour where a
 * cancellation has to land during one. The waits themselves are random, so they are checked by
 * sampling.
 */
#include "common/messaging/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/messaging/retry.hpp"

namespace trevask::messaging {
namespace {

using namespace std::chrono_literals;

// The trevask:: prefix is needed because plain Error here names the messaging record, the type
// that As<Error> looks for.
const trevask::Error kCause = trevask::Error::New("dial tcp 127.0.0.1:1: connection refused");

// The expected text is built as operation, sentinel text, cause, then the topic in brackets, which
// is left out when the topic is empty. The flag passed to a constructor picks temporary or
// permanent.
TEST(MessagingError, TextsAndChains) {
    const struct {
        const char* name;
        trevask::Error err;
        std::string text;
        const trevask::Error* sentinel;
        std::string operation;
        ErrorType type;
    } cases[] = {
        {"publish", NewPublishError(kCause, "execution.server.stopped", true),
         "publish: failed to publish message: dial tcp 127.0.0.1:1: connection refused "
         "(topic: execution.server.stopped)",
         &ErrPublishFailed, "publish", ErrorTypeTemporary},
        {"no topic", NewAcknowledgeError(kCause, "", false),
         "acknowledge: failed to acknowledge message: dial tcp 127.0.0.1:1: connection refused",
         &ErrAcknowledgeFailed, "acknowledge", ErrorTypePermanent},
        {"three topics", NewSubscribeError(kCause, {"a", "b", "c"}, true),
         "subscribe: failed to subscribe to topic: dial tcp 127.0.0.1:1: connection refused "
         "(topic: a (+2 more))",
         &ErrSubscribeFailed, "subscribe", ErrorTypeTemporary},
        {"no topics", NewSubscribeError(kCause, {}, false),
         "subscribe: failed to subscribe to topic: dial tcp 127.0.0.1:1: connection refused",
         &ErrSubscribeFailed, "subscribe", ErrorTypePermanent},
        {"group", NewConsumerGroupError(kCause, "t", true),
         "consumer_group: consumer group operation failed: dial tcp 127.0.0.1:1: connection "
         "refused (topic: t)",
         &ErrConsumerGroupFailed, "consumer_group", ErrorTypeTemporary},
        {"stream", NewStreamError(kCause, "t", true),
         "stream: stream operation failed: dial tcp 127.0.0.1:1: connection refused (topic: t)",
         nullptr, "stream", ErrorTypeTemporary},
        {"connect", NewConnectionError(kCause, 1s),
         "connect: connection to messaging platform failed: dial tcp 127.0.0.1:1: connection "
         "refused",
         &ErrConnectionFailed, "connect", ErrorTypeConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err.Text(), c.text);
        EXPECT_TRUE(Is(c.err, kCause));
        if (c.sentinel != nullptr) {
            EXPECT_TRUE(Is(c.err, *c.sentinel));
        }
        const auto* record = As<Error>(c.err);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->Operation, c.operation);
        EXPECT_EQ(record->Type, c.type);
        EXPECT_EQ(record->Text(), c.text);
        EXPECT_TRUE(Is(record->Unwrap(), kCause));
    }
    EXPECT_EQ(As<Error>(NewConnectionError(kCause, 1s))->RetryAfter, 1s);
    EXPECT_EQ(As<Error>(NewPublishError(kCause, "t", true))->RetryAfter, Duration::zero());
    // The record stores the shortened form, not the list: with three topics, the first is named
    // and 3 - 1 = 2 are counted.
    EXPECT_EQ(As<Error>(NewSubscribeError(kCause, {"a", "b", "c"}, true))->Topic, "a (+2 more)");
}

TEST(MessageBusConnectionError, Texts) {
    auto with = NewMessageBusConnectionError(kCause, "addresses=127.0.0.1:1");
    EXPECT_EQ(with.Text(),
              "failed to connect to message bus: dial tcp 127.0.0.1:1: connection refused "
              "(addresses=127.0.0.1:1)");
    EXPECT_TRUE(Is(with, kCause));
    ASSERT_NE(As<MessageBusConnectionError>(with), nullptr);
    EXPECT_EQ(As<MessageBusConnectionError>(with)->Details, "addresses=127.0.0.1:1");
    EXPECT_EQ(NewMessageBusConnectionError(kCause, "").Text(),
              "failed to connect to message bus: dial tcp 127.0.0.1:1: connection refused");
}

// The default decision with waits short enough for a unit test.
RetryPolicy quickPolicy(int retries = 3) {
    // Starts from the default policy to keep its decision on what to retry; a policy built from
    // nothing has none and would never retry.
    RetryPolicy policy = DefaultRetryPolicy();
    policy.MaxRetries = retries;
    policy.InitialBackoff = 1ms;
    policy.MaxBackoff = 4ms;
    return policy;
}

// The record's type outranks the sentinels in the chain, and a sentinel such as ErrTimeout counts
// where there is no record. An error with neither, like kCause, is not retried.
TEST(RetryPolicy, DefaultDecision) {
    const struct {
        const char* name;
        trevask::Error err;
        bool retry;
    } cases[] = {
        {"temporary", NewPublishError(kCause, "t", true), true},
        {"permanent", NewPublishError(kCause, "t", false), false},
        {"connection", NewConnectionError(kCause, 0s), true},
        {"wrapped permanent wins over sentinel", Wrap("x", NewPublishError(kCause, "t", false)),
         false},
        {"timeout sentinel", Wrap("waiting", ErrTimeout), true},
        {"bus closed", ErrMessageBusClosed, false},
        {"plain", kCause, false},
    };
    RetryPolicy policy = DefaultRetryPolicy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsRetryable(c.err, policy), c.retry);
    }
    EXPECT_FALSE(IsRetryable(kCause, RetryPolicy{}));  // no decision: nothing is retried
}

// The first run is not a retry, so three retries make 3 + 1 = 4 runs and zero retries still make
// one. A permanent failure ends the loop at once and is handed back unwrapped, without the
// exhausted sentinel.
TEST(RunWithRetry, RunsUntilTheRetriesAreSpent) {
    const struct {
        const char* name;
        int max_retries;
        trevask::Error failure;
        int want_runs;
        bool exhausted;
    } cases[] = {
        {"temporary", 3, NewPublishError(kCause, "t", true), 4, true},
        {"permanent", 3, NewPublishError(kCause, "t", false), 1, false},
        {"no retries", 0, NewPublishError(kCause, "t", true), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        Status status = RunWithRetry(
            Context::Background(),
            [&](const Context&) -> Status {
                ++runs;
                return c.failure;
            },
            quickPolicy(c.max_retries));
        ASSERT_FALSE(status);
        EXPECT_EQ(runs, c.want_runs);
        EXPECT_EQ(Is(status.error(), ErrRetryExhausted), c.exhausted);
        EXPECT_TRUE(Is(status.error(), c.failure));
        if (c.exhausted) {
            EXPECT_EQ(status.error().Text(), "retry attempts exhausted: " + c.failure.Text());
        } else {
            EXPECT_TRUE(status.error().SameAs(c.failure));
        }
    }

    int runs = 0;
    EXPECT_TRUE(RunWithRetry(
        Context::Background(),
        [&](const Context&) -> Status {
            return ++runs < 3 ? Status(NewPublishError(kCause, "t", true)) : Ok();
        },
        quickPolicy()));
    EXPECT_EQ(runs, 3);
}

TEST(RunWithRetry, CancellationDuringAWaitEndsIt) {
    RetryPolicy policy = DefaultRetryPolicy();
    policy.InitialBackoff = 1h;
    policy.MaxBackoff = 1h;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs = 0;
    // The init-capture gives the thread its own copy of cancel and avoids capturing a structured
    // binding directly, which some compilers reject.
    std::thread canceller([&, cancel = cancel] {
        // Waiting for the first run keeps the cancellation from arriving before the operation has
        // been tried, which would upset the expected count of 1.
        while (runs.load() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        cancel();
    });
    Status status = RunWithRetry(
        ctx,
        [&](const Context&) -> Status {
            ++runs;
            return NewPublishError(kCause, "t", true);
        },
        policy);
    // Joined before the assertions, because ASSERT returns early and destroying a joinable thread
    // ends the program.
    canceller.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(status.error().Text(), "operation cancelled during retry: context canceled");
    EXPECT_TRUE(Is(status.error(), ErrCanceled));
    // Cancellation replaces the last failure instead of wrapping it.
    EXPECT_FALSE(Is(status.error(), kCause));
}

// Attempts count from 0 and the base doubles from 500 ms: attempt 2 gives 500 * 4 = 2000 ms.
// Attempt 6 would give 500 * 64 = 32 s and is held at 30 s.
TEST(CalculateBackoff, GrowsCapsAndJitters) {
    RetryPolicy policy = DefaultRetryPolicy();
    const struct {
        int attempt;
        Duration base;
    } cases[] = {{0, 500ms}, {1, 1s}, {2, 2s}, {6, 30s}, {10, 30s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        // Both start at the base, so a side that no draw reached stays there and fails the last
        // two checks.
        Duration low = c.base, high = c.base;
        for (int i = 0; i < 2000; ++i) {
            Duration d = CalculateBackoff(c.attempt, policy);
            low = std::min(low, d);
            high = std::max(high, d);
        }
        EXPECT_GE(low, c.base * 9 / 10);
        // The jitter is applied after the cap: a base of 30 s may range from 27 s to 33 s, past
        // the 30 s limit. Multiplying before dividing keeps the integer arithmetic exact.
        EXPECT_LE(high, c.base * 11 / 10);
        EXPECT_LT(low, c.base * 99 / 100);  // the jitter moves both ways
        EXPECT_GT(high, c.base * 101 / 100);
    }
}

}  // namespace
}  // namespace trevask::messaging
