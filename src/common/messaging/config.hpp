#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/duration.hpp"
#include "common/core/result.hpp"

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
    // Pending entries idle longer than this are claimed by the reclaim loop.
    Duration ClaimMinIdleTime{};
    std::shared_ptr<TLSConfig> TLS;
    int MinIdleConns = 0;
    Duration IdleCheckFreq{};
    std::string Host;

    // The first failing check: address, then the three timeouts.
    Status Validate() const;
};

}  // namespace trevask::messaging
