/*
 * Repeats a failing operation under a policy that decides which errors deserve another try and how
 * long to wait in between. RunWithRetry drives the loop: it asks IsRetryable after a failure and
 * sleeps for CalculateBackoff's delay before the next attempt. Callers share the jitter generator,
 * which a mutex guards.
 */
#include "common/messaging/retry.hpp"

#include <mutex>
#include <random>

#include "common/messaging/errors.hpp"

namespace trevask::messaging {

namespace {

bool defaultShouldRetry(const trevask::Error& err) {
    // A messaging Error found here settles the answer by itself; the sentinels below are tried
    // just for errors without one.
    if (const auto* record = As<Error>(err)) {
        return record->IsTemporary() || record->IsConnection();
    }
    for (const trevask::Error* sentinel :
         {&ErrConnectionFailed, &ErrPublishFailed, &ErrSubscribeFailed, &ErrAcknowledgeFailed,
          &ErrTimeout, &ErrConsumerGroupFailed}) {
        if (Is(err, *sentinel)) {
            return true;
        }
    }
    return false;
}

// Uniform in [0, 1) from one process-wide generator.
double jitterDraw() {
    static std::mutex mu;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
    return RetryPolicy{
        .MaxRetries = 3,
        .InitialBackoff = std::chrono::milliseconds(500),
        .MaxBackoff = std::chrono::seconds(30),
        .BackoffMultiplier = 2.0,
        .ShouldRetry = defaultShouldRetry,
    };
}

bool IsRetryable(const trevask::Error& err, const RetryPolicy& policy) {
    return policy.ShouldRetry && policy.ShouldRetry(err);
}

Duration CalculateBackoff(int attempt, const RetryPolicy& policy) {
    double backoff = static_cast<double>(policy.InitialBackoff.count());
    for (int i = 0; i < attempt; ++i) {
        backoff *= policy.BackoffMultiplier;
    }
    double cap = static_cast<double>(policy.MaxBackoff.count());
    if (backoff > cap) {
        backoff = cap;
    }
    // Jitter comes after the cap, so a wait can exceed MaxBackoff: with the defaults, attempt 6
    // gives 500 * 64 = 32000 ms, is cut to 30000 and ends between 27000 and 33000.
    double jittered = backoff + (0.5 - jitterDraw()) * 0.2 * backoff;
    return Duration(static_cast<Duration::rep>(jittered));
}

Status RunWithRetry(const Context& ctx, const Operation& operation, const RetryPolicy& policy) {
    trevask::Error last;
    for (int attempt = 0; attempt <= policy.MaxRetries; ++attempt) {
        // The first attempt runs at once; attempt 1 passes 0 here, so the first retry waits about
        // InitialBackoff.
        if (attempt > 0 && !SleepFor(ctx, CalculateBackoff(attempt - 1, policy))) {
            return Errorf("operation cancelled during retry: {}", ctx.Err());
        }
        Status status = operation(ctx);
        if (status) {
            return Ok();
        }
        // Returned unwrapped, so ErrRetryExhausted marks just the case where the retries ran out.
        if (!IsRetryable(status.error(), policy)) {
            return status.error();
        }
        last = status.error();
    }
    return Errorf("{}: {}", ErrRetryExhausted, last);
}

}  // namespace trevask::messaging
