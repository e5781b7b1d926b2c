#pragma once

#include <string>
#include <vector>

#include "common/auth/settings.hpp"
#include "common/config/store.hpp"
#include "common/messaging/config.hpp"
#include "common/middleware/config.hpp"
#include "common/telemetry/config.hpp"
#include "common/vault/config.hpp"

namespace trevask::config {

// The HTTP server section.
struct Server {
    std::string Host;
    int64_t Port = 0;  // wide, so that an absurd value is reported as written
    Duration ReadTimeout{};
    Duration WriteTimeout{};
    Duration ShutdownGrace{};
    bool Debug = false;
    std::string BasePath;
    middleware::CORSConfig Cors;
    middleware::RateLimiterConfig RateLimit;
    // Peers whose X-Forwarded-For / X-Real-IP headers are believed; none by default.
    std::vector<std::string> TrustedProxies;
    // Larger request bodies are refused with 413.
    int64_t MaxBodyBytes = 0;
    // Open connections at most; further ones are closed at once.
    int64_t MaxConnections = 0;
    // Threads that read and write connections (0: one per core), and threads that run the
    // requests that may wait on Nomad, Consul or Redis, with the requests they may queue.
    int64_t IOThreads = 0;
    int64_t WorkerThreads = 0;
    int64_t WorkerQueue = 0;
};

// Section readers shared by the platform's services. A missing key reads as zero or empty and
// takes the section's default; nothing here fails.
Server ServerConfig(const Config& store);
auth::IDP IDPConfig(const Config& store);
messaging::RedisConfig RedisConfig(const Config& store);
vault::Config VaultConfig(const Config& store);
telemetry::Config TelemetryConfig(const Config& store, const std::string& service_name);

// Typed reads that treat an absent key as the zero value.
std::string StringOr(const Config& store, std::string_view key);
int64_t IntOr(const Config& store, std::string_view key);
bool BoolOr(const Config& store, std::string_view key);
Duration DurationOr(const Config& store, std::string_view key);
std::vector<std::string> StringsOr(const Config& store, std::string_view key);

}  // namespace trevask::config
