#pragma once

#include <string>
#include <vector>

namespace trevask::middleware {

// Cross-origin settings, from server.cors. Empty lists and a non-positive MaxAge take the
// defaults of DefaultCORSConfig when the stage is built.
struct CORSConfig {
    std::vector<std::string> AllowOrigins;
    std::vector<std::string> AllowMethods;
    std::vector<std::string> AllowHeaders;
    std::vector<std::string> ExposeHeaders;
    bool AllowCredentials = false;
    int64_t MaxAge = 0;  // seconds
};

// Per-client rate limiting, from server.rate_limit.
struct RateLimiterConfig {
    bool Enabled = true;
    int64_t RequestsPerMinute = 0;       // 0: 60
    int64_t BurstSize = 0;               // 0: 15
    std::vector<std::string> SkipPaths;  // empty: "/health"
};

}  // namespace trevask::middleware
