/*
 * Gives each client address a token bucket and answers 429 when that bucket holds less than one
 * token. The stage finds or creates the bucket under the table's lock, then asks for a token under
 * the bucket's own lock, so the table is not locked while tokens are counted. Buckets have no
 * timer: tokens are worked out from the time passed since the last stored count. After a refusal a
 * reservation is made and cancelled just to learn the waiting time.
 */
#include "common/middleware/rate_limiter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace trevask::middleware {
namespace {

std::unordered_set<std::string> skipPaths(const RateLimiterConfig& config) {
    if (config.SkipPaths.empty()) {
        return {"/health"};
    }
    return {config.SkipPaths.begin(), config.SkipPaths.end()};
}

}  // namespace

// --- TokenBucket ---

TokenBucket::TokenBucket(double limit, int burst, Time now)
    : limit_(limit), burst_(burst), tokens_(burst), last_(now) {}

// Only computes: the caller must hold mu_ and decides whether to store the result. With limit 1,
// burst 15 and 3.5 tokens, 4 seconds later gives 7.5, and 20 seconds later gives 23.5, cut to 15.
std::pair<Time, double> TokenBucket::advance(Time t) const {
    Time last = last_;
    if (t.Before(last)) {
        last = t;  // the clock went back: count no time
    }
    double tokens = tokens_ + tokensFromDuration(t.Sub(last));
    return {t, std::min(tokens, static_cast<double>(burst_))};
}

Duration TokenBucket::durationFromTokens(double tokens) const {
    if (limit_ <= 0) {
        return Duration::max();
    }
    double seconds = tokens / limit_;
    // Casting a double beyond the int64_t range is undefined, so waits of about 292 years or more
    // become Duration::max(), which ReserveAt takes as never.
    if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9) {
        return Duration::max();
    }
    return Duration(static_cast<int64_t>(seconds * 1e9));
}

double TokenBucket::tokensFromDuration(Duration d) const {
    if (limit_ <= 0) {
        return 0;
    }
    return std::chrono::duration<double>(d).count() * limit_;
}

bool TokenBucket::AllowAt(Time now) {
    std::lock_guard lock(mu_);
    auto [t, tokens] = advance(now);
    // A refusal stores nothing, so the time since last_ still counts in full at the next call.
    if (tokens < 1) {
        return false;
    }
    last_ = t;
    tokens_ = tokens - 1;
    last_event_ = t;
    return true;
}

TokenBucket::Reservation TokenBucket::ReserveAt(Time now) {
    std::lock_guard lock(mu_);
    auto [t, tokens] = advance(now);
    tokens -= 1;
    // With limit 1 and 0.25 tokens, taking one leaves -0.75 and a wait of 0.75 seconds. The debt
    // is stored, so another reservation at the same moment waits 1.75 seconds.
    Duration wait = tokens < 0 ? durationFromTokens(-tokens) : Duration::zero();
    Reservation r;
    r.ok = burst_ >= 1 && wait != Duration::max();
    if (!r.ok) {
        return r;
    }
    r.tokens = 1;
    r.time_to_act = t.Add(wait);
    last_ = t;
    tokens_ = tokens;
    last_event_ = r.time_to_act;
    return r;
}

void TokenBucket::CancelAt(const Reservation& r, Time now) {
    std::lock_guard lock(mu_);
    if (!r.ok || r.tokens == 0 || r.time_to_act.Before(now)) {
        return;
    }
    // Tokens reserved after this one keep their place: give back only what they leave.
    double restore = r.tokens - tokensFromDuration(last_event_.Sub(r.time_to_act));
    // With limit 1, a later reservation due one second after this one gives 1 - 1 = 0, so nothing
    // is returned.
    if (restore <= 0) {
        return;
    }
    auto [t, tokens] = advance(now);
    last_ = t;
    tokens_ = std::min(tokens + restore, static_cast<double>(burst_));
    if (r.time_to_act == last_event_) {
        Time previous = r.time_to_act.Add(-durationFromTokens(r.tokens));
        if (!previous.Before(now)) {
            last_event_ = previous;
        }
    }
}

// --- RateLimiter ---

RateLimiter::RateLimiter(const RateLimiterConfig& config, logger::Logger logger, const Clock& clock)
    : limit_(static_cast<double>(config.RequestsPerMinute > 0 ? config.RequestsPerMinute : 60) /
             60.0),
      burst_(static_cast<int>(config.BurstSize > 0 ? config.BurstSize : 15)),
      logger_(std::move(logger)),
      skipMap_(skipPaths(config)),
      clock_(clock) {}

// Shared ownership is required, because Middleware calls shared_from_this. The clock is kept by
// reference and must outlive the limiter.
std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger logger,
                                            const Clock& clock) {
    return std::make_shared<RateLimiter>(config, std::move(logger), clock);
}

http::Handler RateLimiter::Middleware() {
    return [self = shared_from_this()](http::RequestContext& c) {
        if (self->skipMap_.contains(c.Path())) {
            c.Next();
            return;
        }
        std::string key = c.ClientIP();
        // The shared_ptr keeps the bucket alive if another request clears the table meanwhile.
        std::shared_ptr<TokenBucket> bucket = self->getLimiter(key);
        if (bucket->AllowAt(self->clock_.Now())) {
            c.Next();
            return;
        }
        self->logger_.Warn("Rate limit exceeded", {{"client_ip", key}, {"path", c.Path()}});
        c.AbortWithStatusJSON(429,
                              nlohmann::json{{"success", false},
                                             {"error", "rate limit exceeded"},
                                             {"retry_after", self->calculateRetryAfter(*bucket)}});
    };
}

// Known addresses need just the shared lock. It is released before the exclusive one is taken,
// since a shared_mutex cannot be upgraded.
std::shared_ptr<TokenBucket> RateLimiter::getLimiter(const std::string& key) {
    {
        std::shared_lock lock(mu_);
        if (auto it = limiters_.find(key); it != limiters_.end()) {
            return it->second;
        }
    }
    std::unique_lock lock(mu_);
    // Another request from the same address may have created it meanwhile.
    if (auto it = limiters_.find(key); it != limiters_.end()) {
        return it->second;
    }
    if (limiters_.size() >= maxIPs_) {
        limiters_.clear();
        logger_.Warn("Rate limiter map cleared due to size limit",
                     {{"max_ips", static_cast<int64_t>(maxIPs_)}});
    }
    auto bucket = std::make_shared<TokenBucket>(limit_, burst_, clock_.Now());
    limiters_.emplace(key, bucket);
    return bucket;
}

// Reserves and cancels with the same now, so even a token that is due at once can go back. A wait
// of 0.75 seconds becomes "1".
std::string RateLimiter::calculateRetryAfter(TokenBucket& bucket) const {
    Time now = clock_.Now();
    TokenBucket::Reservation r = bucket.ReserveAt(now);
    std::string text =
        fmt::format("{:.0f}", std::chrono::duration<double>(r.time_to_act.Sub(now)).count());
    bucket.CancelAt(r, now);
    return text;
}

}  // namespace trevask::middleware
