/*
 * Waits for services to become ready by repeating a check with growing pauses until it succeeds,
 * the budget runs out or the caller's context ends. RetryWithBackoff holds the loop, and each
 * WaitFor function supplies a check that builds a fresh client, asks one question and turns the
 * answer into a Status. Time comes from a WaitClock, so the loop can run without real waiting.
 */
#include "common/utils/retry.hpp"

#include "common/http/api.hpp"
#include "common/http/client.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/vault/client.hpp"

namespace trevask::utils {
namespace {

// Uses the steady clock, so changes to the system time neither stretch nor shorten the budget.
class SteadyWaitClock final : public WaitClock {
 public:
    SteadyTime Now() const override { return SteadyClock::now(); }
    bool Sleep(const Context& ctx, Duration d) const override { return SleepFor(ctx, d); }
};

}  // namespace

// The static is built on first use, which C++ makes thread-safe, and lives until the program
// exits, so RetrySettings can keep a plain pointer to it.
const WaitClock& RealWaitClock() {
    static const SteadyWaitClock clock;
    return clock;
}

// With the default settings and checks that fail at once, attempts start at 0, 2, 6, 14, 30, 60,
// 90, 120 and 150 s; the last wait uses up the remaining 30 s and the call fails at 180 s. The
// settings must carry a non-null clock.
Status RetryWithBackoff(const Context& ctx, std::string_view name, const HealthCheckFunc& check,
                        const RetrySettings& settings) {
    const WaitClock& clock = *settings.clock;
    const SteadyTime start = clock.Now();
    const SteadyTime deadline = start + settings.budget;
    Duration delay = settings.initial_delay;
    Error last;

    // Measures the elapsed time when called, so the message includes the final wait. last is still
    // empty if no attempt was made, as with a zero budget.
    auto failure = [&] {
        std::string elapsed = FormatDuration(clock.Now() - start);
        if (last) {
            return Errorf("{} not available after {} (last error: {})", name, elapsed, last);
        }
        return Error::New(fmt::format("{} not available after {}", name, elapsed));
    };

    for (;;) {
        if (ctx.Done() || clock.Now() >= deadline) {
            return failure();
        }
        {
            // Derived from ctx, so the caller's cancellation also ends a running attempt. The
            // inner scope releases the timeout before the wait starts.
            auto [attempt, cancel] = WithTimeout(ctx, settings.attempt_timeout);
            ScopedCancel release(cancel);
            Status checked = check(attempt);
            if (checked) {
                return Ok();
            }
            last = checked.error();
        }
        delay = std::min(delay * 2, settings.max_delay);
        // Zero or negative when the attempt itself ran past the deadline, since attempt_timeout is
        // not shortened to fit the budget.
        Duration left = std::chrono::duration_cast<Duration>(deadline - clock.Now());
        // The order matters: the wait happens first, cut to what is left, and only then does delay
        // >= left report that it used up the budget. With 30 s of delay and 12 s left it sleeps 12
        // s and fails without another attempt.
        if (left <= Duration::zero() || !clock.Sleep(ctx, std::min(delay, left)) || delay >= left) {
            // The budget ran out during this wait, or the caller gave up.
            return failure();
        }
    }
}

Status WaitForHTTPService(const Context& ctx, const std::string& base_url, std::string_view name,
                          const RetrySettings& settings) {
    return RetryWithBackoff(
        ctx, name,
        [&](const Context& attempt) -> Status {
            // At 5 s this is shorter than the default 10 s attempt limit, so a silent server fails
            // through the client's own timeout first.
            http::Client client({.timeout = std::chrono::seconds(5)});
            auto resp = client.Get(attempt, base_url + "/health");
            if (!resp) {
                return Wrap("failed to connect", resp.error());
            }
            // Only 200 counts as healthy; other success codes and redirects are retried too.
            if (resp->status != 200) {
                return Errorf("unhealthy status code: {}{}", resp->status,
                              http::RedirectNote(resp->status, resp->headers));
            }
            return Ok();
        },
        settings);
}

Status WaitForVault(const Context& ctx, const vault::Config& config,
                    const RetrySettings& settings) {
    return RetryWithBackoff(
        ctx, "Vault",
        [&](const Context& attempt) -> Status {
            // Only these four settings are taken over; the rest of the probe's configuration keeps
            // its defaults.
            vault::Config probe;
            probe.Address = config.Address;
            probe.Timeout = config.Timeout;
            probe.MaxRetries = config.MaxRetries;
            probe.TLSInsecure = config.TLSInsecure;
            auto client = vault::NewClient(probe);
            if (!client) {
                return client.error();  // already "failed to create vault client: ..."
            }
            auto health = (*client)->Health(attempt);
            if (!health) {
                return Wrap("failed to check vault health", health.error());
            }
            // A sealed Vault answers but is not ready, so it is retried and may still be unsealed
            // within the budget.
            if (health->sealed) {
                return Error::New("vault is sealed");
            }
            return Ok();
        },
        settings);
}

// The probes' clients give up after the attempt's own limit.
constexpr Duration kProbeTimeout = std::chrono::seconds(10);

Status WaitForRedis(const Context& ctx, const messaging::RedisConfig& config,
                    const RetrySettings& settings) {
    return RetryWithBackoff(
        ctx, "Redis",
        [&](const Context& attempt) -> Status {
            auto client = messaging::NewClient(attempt, config);
            if (!client) {
                return Wrap("failed to connect", client.error());
            }
            // The result of closing is the result of the check, so a failed close also leads to
            // another attempt.
            return (*client)->Close();
        },
        settings);
}

Status WaitForNomad(const Context& ctx, const nomad::ClientConfig& config,
                    const RetrySettings& settings) {
    return RetryWithBackoff(
        ctx, "Nomad",
        [&](const Context& attempt) -> Status {
            nomad::ClientConfig probe = config;
            // Replaces the caller's Timeout in the copy only, so a very short or long configured
            // value does not shape the probe.
            probe.Timeout = kProbeTimeout;
            auto client = nomad::Client::New(probe);
            // A client that cannot be built is retried like any other failure, so a configuration
            // error is returned only when the waiting ends, as the last error.
            if (!client) {
                return Wrap("failed to create nomad client", client.error());
            }
            if (auto leader = (*client)->Leader(attempt); !leader) {
                return Wrap("failed to connect to nomad cluster", leader.error());
            }
            return Ok();
        },
        settings);
}

Status WaitForConsul(const Context& ctx, const consul::ClientConfig& config,
                     const RetrySettings& settings) {
    return RetryWithBackoff(
        ctx, "Consul",
        [&](const Context& attempt) -> Status {
            consul::ClientConfig probe = config;
            probe.Timeout = kProbeTimeout;
            auto client = consul::Client::New(probe);
            if (!client) {
                return Wrap("failed to create consul client", client.error());
            }
            // Only the success of the query matters here; the leader's address is not used.
            if (auto leader = (*client)->Leader(attempt); !leader) {
                return Wrap("failed to connect to consul cluster", leader.error());
            }
            return Ok();
        },
        settings);
}

}  // namespace trevask::utils
