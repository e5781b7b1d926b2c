#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/core/clock.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/config.hpp"

namespace trevask::middleware {

// A token bucket: holds up to burst tokens, starts full and gains limit tokens per second.
// Tokens may be reserved ahead of time, which drives the count below zero, and a reservation can
// be cancelled to give its token back. Thread-safe; never blocks beyond its own lock.
class TokenBucket {
 public:
    struct Reservation {
        bool ok = false;
        double tokens = 0;
        Time time_to_act;
    };

    TokenBucket(double limit, int burst, Time now);

    // Takes one token when there is one at now.
    bool AllowAt(Time now);
    // Takes one token, now or in the future; time_to_act is when it becomes available.
    Reservation ReserveAt(Time now);
    // Gives a reservation's token back, as far as later reservations allow.
    void CancelAt(const Reservation& r, Time now);

 private:
    // Tokens at t, and the time they were counted at.
    std::pair<Time, double> advance(Time t) const;
    Duration durationFromTokens(double tokens) const;
    double tokensFromDuration(Duration d) const;

    const double limit_;
    const int burst_;
    std::mutex mu_;
    double tokens_;    // Guarded by mu_.
    Time last_;        // Guarded by mu_.
    Time last_event_;  // Guarded by mu_.
};

// Limits each client address to RequestsPerMinute with bursts of BurstSize, one token bucket per
// address. The bucket table holds at most 1000 addresses and is emptied when it is full. Shared by
// every request; thread-safe.
class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
    RateLimiter(const RateLimiterConfig& config, logger::Logger logger,
                const Clock& clock = SystemClock());

    // The stage: answers 429 {"error": "rate limit exceeded", "retry_after": "<seconds>",
    // "success": false} when the client's bucket is empty.
    http::Handler Middleware();

 private:
    std::shared_ptr<TokenBucket> getLimiter(const std::string& key);
    std::string calculateRetryAfter(TokenBucket& bucket) const;

    std::unordered_map<std::string, std::shared_ptr<TokenBucket>> limiters_;  // Guarded by mu_.
    std::shared_mutex mu_;
    const double limit_;  // tokens per second
    const int burst_;
    const logger::Logger logger_;
    const std::unordered_set<std::string> skipMap_;
    const size_t maxIPs_ = 1000;
    const Clock& clock_;
};

// RequestsPerMinute 0 means 60, BurstSize 0 means 15, no SkipPaths means "/health".
std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger logger,
                                            const Clock& clock = SystemClock());

}  // namespace trevask::middleware
