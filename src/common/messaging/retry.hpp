#pragma once

#include <functional>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"

namespace trevask::messaging {

// How often and how patiently a failed Redis operation is repeated.
struct RetryPolicy {
    int MaxRetries = 0;  // the operation runs at most MaxRetries + 1 times
    Duration InitialBackoff{};
    Duration MaxBackoff{};  // cap of the delay, before jitter
    double BackoffMultiplier = 0;
    // Whether a failed attempt is repeated; a policy without one repeats nothing.
    std::function<bool(const trevask::Error&)> ShouldRetry;
};

// Three retries, 500 ms doubling to at most 30 s; temporary and connection failures and the
// messaging sentinels that mark transient trouble are retried.
RetryPolicy DefaultRetryPolicy();

bool IsRetryable(const trevask::Error& err, const RetryPolicy& policy);

// The delay before retry number attempt + 1: InitialBackoff grown attempt times, capped at
// MaxBackoff, then moved by up to 10 % either way.
Duration CalculateBackoff(int attempt, const RetryPolicy& policy);

using Operation = std::function<Status(const Context&)>;

// Runs the operation until it succeeds, fails in a way the policy does not retry, or has run
// MaxRetries + 1 times; then the last failure comes back wrapped in ErrRetryExhausted. Waits
// between attempts and returns early when ctx ends during a wait.
Status RunWithRetry(const Context& ctx, const Operation& operation, const RetryPolicy& policy);

}  // namespace trevask::messaging
