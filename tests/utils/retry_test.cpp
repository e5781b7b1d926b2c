/*
 * Drives the retry loop and the service wait helpers with a clock that jumps instead of sleeping,
 * so budgets of minutes finish at once. Each test hands its clock over through the options, lets
 * the code under test make its attempts, then checks how often it tried or how the final error
 * reads. The helpers send real requests to servers started inside the tests, and only the waits
 * between attempts are simulated.
 */
#include "common/utils/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/sim/consul_sim.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::utils {
namespace {

// Time that moves only when the code under test sleeps.
class FakeWaitClock final : public WaitClock {
 public:
    SteadyTime Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    // A done context returns false and leaves the time alone, so a cut-short wait never counts as
    // elapsed; otherwise the whole duration is added in one step. The overrides are const, which
    // is why the mutex and the time are mutable.
    bool Sleep(const Context& ctx, Duration d) const override {
        if (ctx.Done()) {
            return false;
        }
        std::lock_guard lock(mu_);
        now_ += d;
        return true;
    }
    Duration Since(SteadyTime start) const { return Now() - start; }

 private:
    mutable std::mutex mu_;
    mutable SteadyTime now_{};
};

TEST(RetryWithBackoff, AttemptsFollowTheBackoffAndTheBudgetEndsMidWait) {
    // Waits double from 2 s and stop growing at 30 s: 2, 4, 8, 16, 30, 30. That puts attempts at
    // 0, 2, 6, 14, 30, 60 and 90. With a budget of 100 s the next one would fall at 120, too late;
    // with 180 s the one due at exactly 180 is not made either.
    const struct {
        Duration budget;
        std::vector<int> attempts_at;  // seconds
        std::string elapsed;
    } cases[] = {
        {std::chrono::minutes(3), {0, 2, 6, 14, 30, 60, 90, 120, 150}, "3m0s"},
        {std::chrono::seconds(100), {0, 2, 6, 14, 30, 60, 90}, "1m40s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        FakeWaitClock clock;
        const SteadyTime start = clock.Now();
        std::vector<int> seen;
        Status result = RetryWithBackoff(
            Context::Background(), "Nomad",
            [&](const Context& attempt) -> Status {
                // The background context has no deadline, so one found here was added by the retry
                // loop for this attempt.
                EXPECT_TRUE(attempt.Deadline().has_value());
                seen.push_back(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::seconds>(clock.Since(start)).count()));
                return Error::New("failed to connect to nomad cluster: refused");
            },
            {.budget = c.budget, .clock = &clock});
        EXPECT_EQ(seen, c.attempts_at);
        // Stops the test on an unexpected success, because error() below needs a failed result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Text(),
                  "Nomad not available after " + c.elapsed +
                      " (last error: failed to connect to nomad cluster: refused)");
    }
}

TEST(RetryWithBackoff, SucceedsWithoutWaitingAndKeepsTheCause) {
    FakeWaitClock clock;
    const SteadyTime start = clock.Now();
    int calls = 0;
    EXPECT_TRUE(RetryWithBackoff(Context::Background(), "Redis",
                                 [&](const Context&) -> Status {
                                     calls++;
                                     return Ok();
                                 },
                                 {.clock = &clock}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(clock.Since(start), Duration::zero());

    Error cause = Error::New("boom");
    int attempts = 0;
    // The counter rises before it is compared: calls 1 and 2 return the cause, call 3 succeeds.
    Status failed = RetryWithBackoff(
        Context::Background(), "Redis",
        [&](const Context&) -> Status { return ++attempts < 3 ? Status(cause) : Ok(); },
        {.clock = &clock});
    EXPECT_TRUE(failed);
    EXPECT_EQ(attempts, 3);

    // The clock still carries the time of the previous run, so the budget must count from the
    // start of this call. One second is shorter than the first wait of 2 s, which leaves room for
    // a single attempt, and Is must still find its error inside the final one.
    Status exhausted = RetryWithBackoff(Context::Background(), "Redis",
                                        [&](const Context&) -> Status { return cause; },
                                        {.budget = std::chrono::seconds(1), .clock = &clock});
    EXPECT_TRUE(Is(exhausted.error(), cause));
}

TEST(RetryWithBackoff, AnEndedContextGivesTheShortFormWithoutAnAttempt) {
    FakeWaitClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the call, so no attempt runs and there is no last error to quote: the
    // message ends after the elapsed time.
    cancel();
    int calls = 0;
    Status result = RetryWithBackoff(ctx, "Vault",
                                     [&](const Context&) -> Status {
                                         calls++;
                                         return Ok();
                                     },
                                     {.clock = &clock});
    EXPECT_EQ(calls, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "Vault not available after 0s");
}

std::shared_ptr<http::Router> statusRouter(std::atomic<int>& calls, int fail_times, int status) {
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    // The counter is held by reference and must outlive the server, so callers declare it first.
    // With fail_times 2, the old values 0 and 1 give the failing status and 2 gives 200, which
    // leaves the counter at 3.
    r->GET("/health", [&calls, fail_times, status](http::RequestContext& c) {
        c.String(calls++ < fail_times ? status : 200, "");
    });
    return r;
}

TEST(WaitForHTTPService, WaitsThroughUnhealthyAnswers) {
    FakeWaitClock clock;
    std::atomic<int> calls{0};
    testing::TestHTTPServer server(statusRouter(calls, 2, 503));
    EXPECT_TRUE(WaitForHTTPService(Context::Background(), server.URL(), "registry service",
                                   {.clock = &clock}));
    EXPECT_EQ(calls.load(), 3);

    // A million failures cannot be used up in ten simulated seconds, so this server stays
    // unhealthy until the budget ends.
    std::atomic<int> never{0};
    testing::TestHTTPServer broken(statusRouter(never, 1'000'000, 503));
    Status failed = WaitForHTTPService(Context::Background(), broken.URL(), "registry service",
                                       {.budget = std::chrono::seconds(10), .clock = &clock});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("registry service not available after 10s"));
    EXPECT_TRUE(failed.error().Text().ends_with("(last error: unhealthy status code: 503)"));
}

TEST(WaitForVault, WaitsUntilUnsealed) {
    FakeWaitClock clock;
    std::atomic<int> calls{0};
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    r->GET("/v1/sys/health", [&](http::RequestContext& c) {
        // Vault lets the caller choose the status for a sealed node. Asking for 299 keeps that
        // answer in the success range, with the state itself carried in the body.
        EXPECT_EQ(c.Req().Query("sealedcode"), "299");
        EXPECT_EQ(c.Req().Query("haunhealthycode"), "299");
        bool sealed = calls++ < 2;
        c.JSON(sealed ? 299 : 200, nlohmann::json{{"initialized", true}, {"sealed", sealed}});
    });
    testing::TestHTTPServer vault(r);
    vault::Config cfg;
    cfg.Address = vault.URL();
    cfg.Timeout = std::chrono::seconds(5);
    EXPECT_TRUE(WaitForVault(Context::Background(), cfg, {.clock = &clock}));
    EXPECT_EQ(calls.load(), 3);

    // Starting far below zero keeps calls++ < 2 true for over a million requests, so the node
    // stays sealed for the whole budget.
    calls = -1'000'000;
    Status sealed = WaitForVault(Context::Background(), cfg,
                                 {.budget = std::chrono::seconds(3), .clock = &clock});
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().Text().ends_with("(last error: vault is sealed)"));
}

}  // namespace
}  // namespace trevask::utils

namespace trevask::utils {
namespace {

TEST(WaitForDependencies, RedisNomadAndConsulAnswer) {
    FakeWaitClock clock;
    auto redis = testing::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    EXPECT_TRUE(WaitForRedis(Context::Background(), (*redis)->Config(), {.clock = &clock}));

    // Only the password differs from the working config, so the refusal comes from the login. The
    // error must explain it without repeating the password.
    messaging::RedisConfig wrong = (*redis)->Config();
    wrong.Password = "not-the-password";
    Status refused = WaitForRedis(Context::Background(), wrong,
                                  {.budget = std::chrono::seconds(3), .clock = &clock});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().Text().starts_with("Redis not available after 3s (last error: "
                                           "failed to connect: failed to connect to Redis: "))
        << refused.error().Text();
    EXPECT_EQ(refused.error().Text().find("not-the-password"), std::string::npos);

    // Nomad is given a pointer to the Consul simulator, so Consul is declared first and destroyed
    // last.
    sim::ConsulSim consul;
    sim::NomadSim nomad({.consul = &consul});
    EXPECT_TRUE(WaitForNomad(Context::Background(), {.Address = nomad.URL(), .Region = "global"},
                             {.clock = &clock}));
    EXPECT_TRUE(
        WaitForConsul(Context::Background(), {.Address = consul.Address()}, {.clock = &clock}));

    // Port 1 on loopback is expected to have no listener, so attempts fail while connecting and
    // that error ends up in the message.
    Status no_nomad = WaitForNomad(Context::Background(), {.Address = "http://127.0.0.1:1"},
                                   {.budget = std::chrono::seconds(3), .clock = &clock});
    ASSERT_FALSE(no_nomad);
    EXPECT_TRUE(no_nomad.error().Text().starts_with(
        "Nomad not available after 3s (last error: failed to connect to nomad cluster: "))
        << no_nomad.error().Text();
}

}  // namespace
}  // namespace trevask::utils
