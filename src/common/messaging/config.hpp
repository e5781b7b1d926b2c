#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/messaging/retry.hpp"

namespace trevask::messaging {

struct TLSConfig {
    bool Enabled = false;
    std::string CertFile;
    std::string KeyFile;
    std::string CAFile;
    bool InsecureSkipVerify = false;
};

// Settings of the Redis message bus, from the redis section of the configuration.
struct RedisConfig {
    std::string Address;   // host:port
    std::string Password;  // never logged
    int Database = 0;
    int PoolSize = 0;
    int64_t MaxStreamLength = 0;
    int ConsumerBufferSize = 0;
    Duration DialTimeout{};
    Duration ReadTimeout{};
    Duration WriteTimeout{};
    Duration IdleTimeout{};
    // Pending entries idle longer than this are claimed by the reclaim loop. Zero stands for the
    // default of 60 s, and the loop never claims sooner than the handler deadline, so that an
    // entry whose handler still runs is not handled a second time.
    Duration ClaimMinIdleTime{};
    // Deliveries of an entry after which a failure of its handler moves it to the dead-letter
    // stream; zero stands for the default of 10.
    int MaxDeliveries = 0;
    std::shared_ptr<TLSConfig> TLS;
    int MinIdleConns = 0;
    Duration IdleCheckFreq{};
    std::string Host;

    // The first failing check: address, then the three timeouts.
    Status Validate() const;
};

inline constexpr Duration kDefaultClaimMinIdleTime = std::chrono::seconds(60);
inline constexpr int kDefaultMaxDeliveries = 10;

// The fixed intervals of the bus, its publishers and its subscribers. The defaults are the
// production values; tests shorten them so that a reconnection or a reclaim takes milliseconds.
struct Timings {
    Duration HealthCheckInterval = std::chrono::seconds(5);  // PING of the health monitor
    Duration ReconnectBackoff = std::chrono::seconds(1);     // doubled per failed reconnection
    Duration MaxReconnectBackoff = std::chrono::seconds(30);
    Duration PausePoll = std::chrono::milliseconds(100);  // a paused read loop looks again
    Duration ReadBlock = std::chrono::seconds(1);         // BLOCK of one XREADGROUP
    Duration ReadErrorPause = std::chrono::seconds(1);    // after a failed read
    Duration ReclaimInterval = std::chrono::seconds(10);  // tick of the reclaim loop
    Duration ReclaimTimeout = std::chrono::seconds(1);    // deadline of XPENDING and XCLAIM
    Duration HandlerTimeout = std::chrono::seconds(30);   // deadline of one handler call
    Duration AckTimeout = std::chrono::seconds(5);        // deadline of one XACK
    RetryPolicy Retry = DefaultRetryPolicy();             // publishing and group set-up
};

}  // namespace trevask::messaging
