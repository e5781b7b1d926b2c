#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/consul/client.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/messaging/config.hpp"
#include "common/nomad/client.hpp"
#include "common/vault/config.hpp"

namespace trevask::utils {

// A readiness check: no error means the dependency answers.
using HealthCheckFunc = std::function<Status(const Context& ctx)>;

inline constexpr Duration MaxRetryDuration = std::chrono::minutes(3);
inline constexpr Duration InitialRetryDelay = std::chrono::seconds(1);
inline constexpr Duration MaxRetryDelay = std::chrono::seconds(30);

// The time source of the waits; tests substitute one that only pretends to sleep.
class WaitClock {
 public:
    virtual ~WaitClock() = default;
    virtual SteadyTime Now() const = 0;
    // Sleeps for d unless the context ends first; true when the whole duration passed.
    virtual bool Sleep(const Context& ctx, Duration d) const = 0;
};

const WaitClock& RealWaitClock();

struct RetrySettings {
    Duration budget = MaxRetryDuration;
    Duration initial_delay = InitialRetryDelay;
    Duration max_delay = MaxRetryDelay;
    Duration attempt_timeout = std::chrono::seconds(10);
    const WaitClock* clock = &RealWaitClock();
};

// Calls check until it succeeds, waiting 2, 4, 8, 16, then 30 s between attempts (the delay
// doubles before each wait), for at most the budget. Fails with
// "<name> not available after <elapsed> (last error: <cause>)", or without the last error when
// the context ended before the first attempt. The budget may end in the middle of a wait.
Status RetryWithBackoff(const Context& ctx, std::string_view name, const HealthCheckFunc& check,
                        const RetrySettings& settings = {});

// Waits until GET <base_url>/health answers 200.
Status WaitForHTTPService(const Context& ctx, const std::string& base_url, std::string_view name,
                          const RetrySettings& settings = {});

// Waits until Vault answers its health query and is unsealed.
Status WaitForVault(const Context& ctx, const vault::Config& config,
                    const RetrySettings& settings = {});

// Waits until a Redis connection made as NewClient makes it answers PING.
Status WaitForRedis(const Context& ctx, const messaging::RedisConfig& config,
                    const RetrySettings& settings = {});

// Waits until Nomad names its cluster leader; a client is built for every attempt from the
// address, region and token.
Status WaitForNomad(const Context& ctx, const nomad::ClientConfig& config,
                    const RetrySettings& settings = {});

// Waits until Consul names its cluster leader.
Status WaitForConsul(const Context& ctx, const consul::ClientConfig& config,
                     const RetrySettings& settings = {});

}  // namespace trevask::utils
