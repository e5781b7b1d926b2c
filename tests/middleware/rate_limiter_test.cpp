/*
 * Drives the rate limiter through a router, and its token bucket directly, on a clock the tests
 * move by hand. A request takes a token from the bucket of its client address; with none left it
 * gets a 429, and a warning goes to the log capture. Time stands still between calls to Advance,
 * so the expected counts are exact.
 */
#include "common/middleware/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/middleware/chain.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::middleware {
namespace {

using testing::Call;
using testing::Serve;

class RateLimiterTest : public ::testing::Test {
 protected:
    // Fields left out of config keep their defaults; the tests below show a burst of 15, one token
    // per second and /health as a skipped path. Moving clock_ after this call still has to reach
    // the limiter.
    std::shared_ptr<http::Router> limited(RateLimiterConfig config = {}) {
        auto r = testing::NewRouter();
        r->Use(NewRateLimiter(config, trevask::testing::CaptureLogger(capture_), clock_)
                   ->Middleware());
        r->GET("/v1/instances", [](http::RequestContext& c) { c.String(200, "ok"); });
        r->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
        return r;
    }

    static Call from(std::string ip, std::string path = "/v1/instances") {
        return {.path = std::move(path), .remote_addr = ip + ":1234"};
    }

    std::shared_ptr<trevask::testing::LogCapture> capture_ =
        std::make_shared<trevask::testing::LogCapture>();
    ManualClock clock_;
};

TEST_F(RateLimiterTest, BurstThenRefillAtTheConfiguredRate) {
    auto r = limited();
    for (int i = 0; i < 15; i++) {
        ASSERT_EQ(Serve(*r, from("10.0.0.1")).status, 200) << "request " << i + 1;
    }
    http::Response denied = Serve(*r, from("10.0.0.1"));
    EXPECT_EQ(denied.status, 429);
    // The wait is sent as a JSON string in the body, not as a header. The comparison is byte for
    // byte, so key order counts.
    EXPECT_EQ(denied.body, R"({"error":"rate limit exceeded","retry_after":"1","success":false})");
    EXPECT_FALSE(denied.headers.Has("Retry-After"));
    // Asking for the retry time gave the reserved token back: one second is enough again.
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 429);
    EXPECT_EQ(Serve(*r, from("10.0.0.2")).status, 200) << "other clients have their own bucket";

    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 200);
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 429);

    auto warnings = capture_->WithMessage("Rate limit exceeded");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0]["client_ip"], "10.0.0.1");
    EXPECT_EQ(warnings[0]["path"], "/v1/instances");
}

TEST_F(RateLimiterTest, ConfiguredRateAndRetryText) {
    auto r = limited({.RequestsPerMinute = 30, .BurstSize = 2});
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 200);
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 200);
    // 30 per minute is one token in 2 s, and the burst of 2 is spent, so the full 2 s are left.
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).body,
              R"({"error":"rate limit exceeded","retry_after":"2","success":false})");
    // 1.5 s bring 0.75 of a token; the missing 0.25 takes another 0.5 s, which rounds to 0 and not
    // to 1.
    clock_.Advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).body,
              R"({"error":"rate limit exceeded","retry_after":"0","success":false})")
        << "half a second rounds to even";
}

TEST_F(RateLimiterTest, SkipPathsAreComparedExactly) {
    auto r = limited({.BurstSize = 1});
    for (int i = 0; i < 5; i++) {
        // With a burst of 1 the second request would fail if /health were counted. The query shows
        // that it takes no part in the comparison.
        EXPECT_EQ(Serve(*r, {.path = "/health", .query = "probe=1"}).status, 200);
    }
    auto custom = limited({.BurstSize = 1, .SkipPaths = {"/v1/instances"}});
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Serve(*custom, from("10.0.0.1")).status, 200);
    }
    EXPECT_EQ(Serve(*custom, from("10.0.0.1", "/health")).status, 200);
    EXPECT_EQ(Serve(*custom, from("10.0.0.1", "/health")).status, 429)
        << "configured skip paths replace the default";
}

TEST_F(RateLimiterTest, TableIsClearedWhenItHoldsAThousandAddresses) {
    auto r = limited({.BurstSize = 1});
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 200);
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 429);
    for (int i = 2; i <= 1000; i++) {
        Serve(*r, from("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
    EXPECT_TRUE(capture_->WithMessage("Rate limiter map cleared due to size limit").empty());
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 429) << "1000 addresses are kept";

    Serve(*r, from("10.2.0.1"));  // the 1001st address
    auto cleared = capture_->WithMessage("Rate limiter map cleared due to size limit");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0]["max_ips"], 1000);
    // The clock has not moved, so this token can only come from a new bucket.
    EXPECT_EQ(Serve(*r, from("10.0.0.1")).status, 200) << "a full bucket again";
}

// Eight threads send 80 requests from an address that has no bucket yet. If two threads each made
// one for it, more than 15 requests could pass.
TEST_F(RateLimiterTest, ConcurrentFirstRequestsShareOneBucket) {
    auto r = limited();
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                if (Serve(*r, from("10.9.9.9")).status == 200) {
                    allowed++;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(allowed.load(), 15);
}

TEST(TokenBucket, CancelGivesBackOnlyWhatLaterReservationsLeave) {
    Time t0 = Time::FromUnix(1000);
    // One token per second, burst 1. AllowAt takes that token, and the two reservations bring the
    // count to -2, due after 1 s and 2 s.
    TokenBucket bucket(1.0, 1, t0);
    EXPECT_TRUE(bucket.AllowAt(t0));
    auto first = bucket.ReserveAt(t0);
    auto second = bucket.ReserveAt(t0);
    EXPECT_EQ(first.time_to_act, t0.Add(std::chrono::seconds(1)));
    EXPECT_EQ(second.time_to_act, t0.Add(std::chrono::seconds(2)));
    // Cancelling the first gives nothing back: the second reservation keeps its place.
    bucket.CancelAt(first, t0);
    // From -2 at t0 the bucket holds one whole token at 3 s, so 2.999 s is too early.
    EXPECT_FALSE(bucket.AllowAt(t0.Add(std::chrono::milliseconds(2999))));
    // Cancelling the last one gives its token back.
    bucket.CancelAt(second, t0);
    // The count at t0 is now -1, which moves the next whole token from 3 s to 2 s.
    EXPECT_FALSE(bucket.AllowAt(t0.Add(std::chrono::milliseconds(1999))));
    EXPECT_TRUE(bucket.AllowAt(t0.Add(std::chrono::seconds(2))));
}

}  // namespace
}  // namespace trevask::middleware
