/*
 * Turns the untyped configuration store into the settings structs of the server, identity
 * provider, Redis, Vault and telemetry. Each builder reads its keys through the Or helpers, which
 * turn a missing value into the zero value of its type, and orDefault then swaps that zero for a
 * fallback where one exists. Settings without a fallback reach their consumer as zero, empty or
 * false. Nothing is cached, logged or rejected here, so a builder called again reads the store
 * again.
 */
#include "common/config/sections.hpp"

#include <algorithm>
#include <limits>

namespace trevask::config {
namespace {

// Takes the zero value of T as "not set". An explicit 0, empty string or zero duration in the
// configuration therefore gives the fallback too: server.max_connections set to 0 yields 10000.
// Negative numbers are not zero and pass through unchanged.
template <class T>
T orDefault(T value, T fallback) {
    return value == T{} ? fallback : value;
}

// For settings held as int: an absurd value saturates instead of wrapping into a small one.
int narrow(int64_t value) {
    // For example, 5000000000 becomes 2147483647, where a plain cast would typically wrap it to
    // 705032704. Values within the range of int are unchanged.
    return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

}  // namespace

// The helpers from here to StringsOr drop the difference between a missing key and a zero value.
// Where that difference matters, as for switches that are on by default, ask IsSet first.
std::string StringOr(const Config& store, std::string_view key) {
    return store.String(key).value_or(std::string());
}
int64_t IntOr(const Config& store, std::string_view key) {
    return store.Int(key).value_or(0);
}
bool BoolOr(const Config& store, std::string_view key) {
    return store.Bool(key).value_or(false);
}
Duration DurationOr(const Config& store, std::string_view key) {
    return store.Duration(key).value_or(Duration::zero());
}
std::vector<std::string> StringsOr(const Config& store, std::string_view key) {
    return store.StringSlice(key).value_or(std::vector<std::string>{});
}

Server ServerConfig(const Config& store) {
    Server s;
    s.Host = orDefault(StringOr(store, "server.host"), std::string("localhost"));
    // Has no fallback: an unset port arrives as 0, as does io_threads below.
    s.Port = IntOr(store, "server.port");
    s.ReadTimeout = orDefault(DurationOr(store, "server.read_timeout"), Duration(30s));
    s.WriteTimeout = orDefault(DurationOr(store, "server.write_timeout"), Duration(30s));
    s.ShutdownGrace = orDefault(DurationOr(store, "server.shutdown_grace"), Duration(10s));
    // Only the exact text "production" turns debug off; a missing environment or another spelling
    // such as "Production" leaves it on. IDPConfig applies the same rule to IsDebug.
    s.Debug = StringOr(store, "environment") != "production";
    s.BasePath = orDefault(StringOr(store, "server.base_path"), std::string("/v1"));

    s.Cors.AllowOrigins = StringsOr(store, "server.cors.allow_origins");
    s.Cors.AllowMethods = StringsOr(store, "server.cors.allow_methods");
    s.Cors.AllowHeaders = StringsOr(store, "server.cors.allow_headers");
    s.Cors.ExposeHeaders = StringsOr(store, "server.cors.expose_headers");
    s.Cors.AllowCredentials = BoolOr(store, "server.cors.allow_credentials");
    s.Cors.MaxAge = IntOr(store, "server.cors.max_age");

    // The limiter stays on unless switched off explicitly.
    s.RateLimit.Enabled =
        !store.IsSet("server.rate_limit.enabled") || BoolOr(store, "server.rate_limit.enabled");
    // Unlike the switch above, the limits have no fallback, so a limiter that is on by default
    // still gets 0 for both numbers unless they are configured.
    s.RateLimit.RequestsPerMinute = IntOr(store, "server.rate_limit.requests_per_minute");
    s.RateLimit.BurstSize = IntOr(store, "server.rate_limit.burst_size");
    s.RateLimit.SkipPaths = StringsOr(store, "server.rate_limit.skip_paths");

    s.TrustedProxies = StringsOr(store, "server.trusted_proxies");
    s.MaxBodyBytes = orDefault(IntOr(store, "server.max_body_bytes"), int64_t{1048576});
    s.MaxConnections = orDefault(IntOr(store, "server.max_connections"), int64_t{10000});
    s.IOThreads = IntOr(store, "server.io_threads");
    s.WorkerThreads = orDefault(IntOr(store, "server.worker_threads"), int64_t{16});
    s.WorkerQueue = orDefault(IntOr(store, "server.worker_queue"), int64_t{4096});
    return s;
}

auth::IDP IDPConfig(const Config& store) {
    auth::IDP idp;
    idp.Name = StringOr(store, "auth.provider");
    idp.Issuer = StringOr(store, "auth.issuer");
    idp.Audience = StringsOr(store, "auth.audience");
    idp.CacheTTL = orDefault(DurationOr(store, "auth.cache_ttl"), Duration(1h));
    // These fallbacks equal the 10 s and 5 s that auth::IDP documents for zero, and the defaults
    // in JWKSOptions. Change them together, or the documented meaning of zero no longer holds.
    idp.KeyRefreshInterval =
        orDefault(DurationOr(store, "auth.key_refresh_interval"), Duration(10s));
    idp.KeyDownloadTimeout =
        orDefault(DurationOr(store, "auth.key_download_timeout"), Duration(5s));
    idp.ServerURL = StringOr(store, "auth.server_url");
    idp.ClientID = StringOr(store, "auth.client_id");
    idp.ClientSecret = StringOr(store, "auth.client_secret");
    idp.IsDebug = StringOr(store, "environment") != "production";
    return idp;
}

messaging::RedisConfig RedisConfig(const Config& store) {
    messaging::RedisConfig r;
    r.Address = StringOr(store, "redis.address");
    r.Password = StringOr(store, "redis.password");
    // The database and pool size are held as int, so they go through narrow; the stream length
    // below stays 64-bit and needs no clamping.
    r.Database = narrow(IntOr(store, "redis.database"));
    // The fallback is applied before narrowing: an unset size becomes 100 and then fits as it is,
    // while an oversized one saturates at the int maximum.
    r.PoolSize = narrow(orDefault(IntOr(store, "redis.pool_size"), int64_t{100}));
    r.MaxStreamLength = orDefault(IntOr(store, "redis.max_stream_length"), int64_t{10000});
    r.DialTimeout = orDefault(DurationOr(store, "redis.dial_timeout"), Duration(10s));
    r.ReadTimeout = orDefault(DurationOr(store, "redis.read_timeout"), Duration(3s));
    r.WriteTimeout = orDefault(DurationOr(store, "redis.write_timeout"), Duration(3s));
    r.IdleTimeout = orDefault(DurationOr(store, "redis.idle_timeout"), Duration(5min));
    r.ClaimMinIdleTime = orDefault(DurationOr(store, "redis.claim_min_idle_time"), Duration(60s));
    return r;
}

vault::Config VaultConfig(const Config& store) {
    vault::Config v;
    v.Address = StringOr(store, "vault.address");
    v.Namespace = StringOr(store, "vault.namespace");
    v.Timeout = orDefault(DurationOr(store, "vault.timeout"), Duration(30s));
    // A configured 0 counts as unset and gives 3, so retries cannot be turned off with 0 here.
    v.MaxRetries = narrow(orDefault(IntOr(store, "vault.max_retries"), int64_t{3}));
    // False when unset, so the insecure mode has to be asked for explicitly.
    v.TLSInsecure = BoolOr(store, "vault.tls_insecure");
    v.JWTRole = StringOr(store, "vault.jwt_role");
    v.SecretEngine.Type = orDefault(StringOr(store, "vault.secret_engine.type"), std::string("kv"));
    v.SecretEngine.Version =
        narrow(orDefault(IntOr(store, "vault.secret_engine.version"), int64_t{2}));
    v.SecretEngine.Path =
        orDefault(StringOr(store, "vault.secret_engine.path"), std::string("secret"));
    return v;
}

telemetry::Config TelemetryConfig(const Config& store, const std::string& service_name) {
    telemetry::Config t;
    // The name comes from the caller and not from the store, so services that share one
    // configuration can still report under their own names.
    t.ServiceName = service_name;
    t.ServiceVersion =
        orDefault(StringOr(store, "telemetry.service_version"), std::string("1.0.0"));
    t.Environment = StringOr(store, "environment");
    // Metrics are on unless the key is present and false, which is why IsSet is asked first;
    // BoolOr alone would read a missing key as off. Tracing below works the other way round and
    // stays off until it is set to true.
    t.MetricsEnabled =
        !store.IsSet("telemetry.metrics_enabled") || BoolOr(store, "telemetry.metrics_enabled");
    t.MetricsPath = orDefault(StringOr(store, "telemetry.metrics_path"), std::string("/metrics"));
    t.TracingEnabled = BoolOr(store, "telemetry.tracing_enabled");
    t.OTLPEndpoint =
        orDefault(StringOr(store, "telemetry.otlp_endpoint"), std::string("http://localhost:4317"));
    return t;
}

}  // namespace trevask::config
