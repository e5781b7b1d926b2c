/*
 * Runs LoadConfig on YAML written to a temporary directory and checks either the fields of the
 * resulting Config or the exact error text. Most cases start from a minimal valid document, which
 * is prefixed, extended or edited so that a result can be traced to one changed key. The load
 * happens with the temporary directory as working directory, and its log records go to a capture
 * that some tests search. Between them the tests fix the order of the steps: the job template is
 * read first, then the validation rules run and the first broken one is reported. The last test
 * loads the example configuration from the source tree instead.
 */
#include "execution/config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::execution {
namespace {

using testing::LogCapture;
using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// The keys without which validation fails, and a job template.
constexpr std::string_view kRequired = R"(registry_url: http://registry:8080
server:
  port: 8082
redis:
  address: 127.0.0.1:6379
  password: redis-secret-value
vault:
  address: http://vault:8200
  namespace: ns
nomad:
  job_template_path: job.tmpl
)";

// The constructor writes job.tmpl before any load because the required keys name it, and a load
// fails when the template cannot be read. GoogleTest builds a new fixture for each test, so log_
// starts empty every time.
class LoadConfigTest : public ::testing::Test {
 protected:
    LoadConfigTest() { dir_.Write("job.tmpl", "job \"{{.JobID}}\" {}\n"); }

    // Loads the given file text (as config.yaml) from inside the temporary directory.
    Result<std::shared_ptr<const Config>> Load(std::string_view yaml) {
        // Each call uses the same file name, so a loop over cases loads one file whose text
        // changes from case to case.
        const std::string path = dir_.Write("config.yaml", std::string(yaml));
        // Relative names in the YAML, such as job.tmpl, are looked up from the working directory.
        // cd is destroyed after the return value has been built, so the change covers the whole of
        // LoadConfig.
        ScopedChdir cd(dir_.Path());
        return LoadConfig(testing::CaptureLogger(log_), path);
    }

    // The text of the error of a load that must fail.
    std::string LoadError(std::string_view yaml) {
        auto cfg = Load(yaml);
        // Success is reported as the plain word "loaded", which lets one table mix inputs that
        // load with inputs that fail and compare a single string.
        return cfg ? "loaded" : cfg.error().Text();
    }

    TempDir dir_;
    // Shared with the logger that Load passes on. Records of several loads in one test pile up
    // here, so a test that counts them has to clear the capture between loads.
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

TEST_F(LoadConfigTest, DefaultsForEveryKey) {
    auto loaded = Load(kRequired);
    // ASSERT ends the test on failure. The next line dereferences the result, which is valid only
    // when a configuration is present.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    // The first dereference opens the Result, the second the shared_ptr inside it. The reference
    // is good for as long as loaded lives.
    const Config& cfg = **loaded;

    EXPECT_EQ(cfg.Environment, "production");
    EXPECT_EQ(cfg.RegistryURL, "http://registry:8080");
    EXPECT_EQ(cfg.CleanupInterval, 5min);
    EXPECT_EQ(cfg.Logging.Level, "");
    EXPECT_EQ(cfg.Logging.Format, "");
    EXPECT_TRUE(cfg.Logging.Output.empty());
    EXPECT_TRUE(cfg.Logging.ErrorOutput.empty());
    // An absent optional section leaves a null pointer, not an empty object, so code that uses it
    // has to test for null. Redis.TLS below behaves the same way.
    EXPECT_EQ(cfg.Logging.Sampling, nullptr);

    const config::Server& server = cfg.Server;
    EXPECT_EQ(server.Host, "localhost");
    EXPECT_EQ(server.Port, 8082);
    EXPECT_EQ(server.ReadTimeout, 30s);
    EXPECT_EQ(server.WriteTimeout, 30s);
    EXPECT_EQ(server.ShutdownGrace, 10s);
    EXPECT_TRUE(server.Debug);  // environment absent: not "production"
    EXPECT_EQ(server.BasePath, "/v1");
    EXPECT_TRUE(server.Cors.AllowOrigins.empty());
    EXPECT_TRUE(server.Cors.AllowMethods.empty());
    EXPECT_TRUE(server.Cors.AllowHeaders.empty());
    EXPECT_TRUE(server.Cors.ExposeHeaders.empty());
    EXPECT_FALSE(server.Cors.AllowCredentials);
    EXPECT_EQ(server.Cors.MaxAge, 0);
    // Without a rate_limit section the limiter is on although both of its figures are 0.
    EXPECT_TRUE(server.RateLimit.Enabled);
    EXPECT_EQ(server.RateLimit.RequestsPerMinute, 0);
    EXPECT_EQ(server.RateLimit.BurstSize, 0);
    EXPECT_TRUE(server.RateLimit.SkipPaths.empty());
    EXPECT_TRUE(server.TrustedProxies.empty());
    EXPECT_EQ(server.MaxBodyBytes, 1048576);

    EXPECT_EQ(cfg.IDP.Name, "");
    EXPECT_EQ(cfg.IDP.CacheTTL, 1h);
    EXPECT_TRUE(cfg.IDP.IsDebug);

    EXPECT_EQ(cfg.Vault.Timeout, 30s);
    EXPECT_EQ(cfg.Vault.MaxRetries, 3);
    EXPECT_FALSE(cfg.Vault.TLSInsecure);
    EXPECT_EQ(cfg.Vault.JWTRole, "");
    EXPECT_EQ(cfg.Vault.SecretEngine.Type, "kv");
    EXPECT_EQ(cfg.Vault.SecretEngine.Version, 2);
    EXPECT_EQ(cfg.Vault.SecretEngine.Path, "secret");

    EXPECT_EQ(cfg.Redis.Database, 0);
    EXPECT_EQ(cfg.Redis.PoolSize, 100);
    EXPECT_EQ(cfg.Redis.MaxStreamLength, 10000);
    EXPECT_EQ(cfg.Redis.DialTimeout, 10s);
    EXPECT_EQ(cfg.Redis.ReadTimeout, 3s);
    EXPECT_EQ(cfg.Redis.WriteTimeout, 3s);
    EXPECT_EQ(cfg.Redis.IdleTimeout, 5min);
    EXPECT_EQ(cfg.Redis.ClaimMinIdleTime, 60s);
    EXPECT_EQ(cfg.Redis.MaxDeliveries, 10);
    EXPECT_EQ(cfg.OutgoingQueueSize, 1000);
    EXPECT_EQ(cfg.Redis.TLS, nullptr);

    EXPECT_EQ(cfg.Telemetry.ServiceName, "execution");
    EXPECT_EQ(cfg.Telemetry.ServiceVersion, "1.0.0");
    // The top-level Environment falls back to "production", but this copy stays empty when the key
    // is absent, so the fallback is not passed on to telemetry.
    EXPECT_EQ(cfg.Telemetry.Environment, "");
    EXPECT_TRUE(cfg.Telemetry.MetricsEnabled);
    EXPECT_EQ(cfg.Telemetry.MetricsPath, "/metrics");
    EXPECT_FALSE(cfg.Telemetry.TracingEnabled);
    EXPECT_EQ(cfg.Telemetry.OTLPEndpoint, "http://localhost:4317");

    EXPECT_EQ(cfg.Nomad.Address, "");
    EXPECT_EQ(cfg.Nomad.CPU, 100);
    EXPECT_EQ(cfg.Nomad.Memory, 128);
    EXPECT_EQ(cfg.Nomad.DiskSize, 256);
    EXPECT_EQ(cfg.Nomad.StartupTimeout, 30s);
    // Kept as text, unlike StartupTimeout above it, so the default is the string "5m" and not a
    // duration.
    EXPECT_EQ(cfg.Nomad.ImagePullTimeout, "5m");
    // Holds the contents of the template file, not its path.
    EXPECT_EQ(cfg.Nomad.JobTemplate, "job \"{{.JobID}}\" {}\n");

    EXPECT_EQ(cfg.Consul.Address, "127.0.0.1:8500");
    EXPECT_EQ(cfg.Consul.Token, "");
    EXPECT_EQ(cfg.Consul.MonitorInterval, 30s);
}

// The values are mostly chosen to differ from the defaults, so a key that was not read would show
// up as its default below. environment equals its default, and that it was read shows in Debug,
// IsDebug and Telemetry.Environment instead.
TEST_F(LoadConfigTest, EveryKeyIsRead) {
    auto loaded = Load(R"(environment: production
registry_url: http://registry
cleanup_interval: 2h
logging: {level: debug, format: json, output: [stdout, /tmp/x.log]}
server:
  host: 0.0.0.0
  port: 65535
  read_timeout: 5s
  write_timeout: 6s
  shutdown_grace: 7s
  base_path: /api
  trusted_proxies: [10.0.0.1, 10.0.0.2]
  max_body_bytes: 2048
  cors:
    allow_origins: [https://a.example]
    allow_methods: [GET]
    allow_headers: [X-A]
    expose_headers: [X-B]
    allow_credentials: true
    max_age: 600
  rate_limit: {enabled: false, requests_per_minute: 120, burst_size: 30, skip_paths: [/health, /metrics]}
auth:
  provider: keycloak
  issuer: https://idp/realms/r
  audience: [a, b]
  cache_ttl: 10m
  server_url: https://idp
  client_id: cid
  client_secret: csecret
vault:
  address: http://vault:8200
  namespace: ns
  timeout: 11s
  max_retries: 5
  tls_insecure: true
  jwt_role: role
  secret_engine: {type: kv1, version: 1, path: kv}
redis:
  address: redis:6379
  password: pw
  database: 2
  pool_size: 7
  max_stream_length: 99
  dial_timeout: 1s
  read_timeout: 2s
  write_timeout: 4s
  idle_timeout: 8s
  claim_min_idle_time: 90s
  max_deliveries: 4
  outgoing_queue_size: 50
telemetry:
  service_version: 2.0.0
  metrics_enabled: false
  metrics_path: /m
  tracing_enabled: true
  otlp_endpoint: http://collector:4317
nomad:
  address: http://nomad:4646
  region: r1
  datacenter: dc9
  namespace: nns
  token: ntoken
  image_pull_timeout: 10m
  startup_timeout: 45s
  cpu: 500
  memory: 64
  disk_size: 1024
  job_template_path: ./sub/../job.tmpl
consul:
  address: consul:8500
  token: ctoken
  monitor_interval: 15s
)");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const Config& cfg = **loaded;
    EXPECT_EQ(cfg.Environment, "production");
    EXPECT_EQ(cfg.CleanupInterval, 2h);
    EXPECT_EQ(cfg.Logging.Level, "debug");
    EXPECT_EQ(cfg.Logging.Format, "json");
    EXPECT_EQ(cfg.Logging.Output, (std::vector<std::string>{"stdout", "/tmp/x.log"}));

    const config::Server& s = cfg.Server;
    EXPECT_EQ(s.Host, "0.0.0.0");
    EXPECT_EQ(s.Port, 65535);
    EXPECT_EQ(s.ReadTimeout, 5s);
    EXPECT_EQ(s.WriteTimeout, 6s);
    EXPECT_EQ(s.ShutdownGrace, 7s);
    EXPECT_FALSE(s.Debug);
    EXPECT_EQ(s.BasePath, "/api");
    EXPECT_EQ(s.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(s.MaxBodyBytes, 2048);
    EXPECT_EQ(s.Cors.AllowOrigins, (std::vector<std::string>{"https://a.example"}));
    EXPECT_EQ(s.Cors.AllowMethods, (std::vector<std::string>{"GET"}));
    EXPECT_EQ(s.Cors.AllowHeaders, (std::vector<std::string>{"X-A"}));
    EXPECT_EQ(s.Cors.ExposeHeaders, (std::vector<std::string>{"X-B"}));
    EXPECT_TRUE(s.Cors.AllowCredentials);
    EXPECT_EQ(s.Cors.MaxAge, 600);
    EXPECT_FALSE(s.RateLimit.Enabled);
    EXPECT_EQ(s.RateLimit.RequestsPerMinute, 120);
    EXPECT_EQ(s.RateLimit.BurstSize, 30);
    EXPECT_EQ(s.RateLimit.SkipPaths, (std::vector<std::string>{"/health", "/metrics"}));

    // The auth section of the file fills IDP, and its provider key becomes Name.
    EXPECT_EQ(cfg.IDP.Name, "keycloak");
    EXPECT_EQ(cfg.IDP.Issuer, "https://idp/realms/r");
    EXPECT_EQ(cfg.IDP.Audience, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cfg.IDP.CacheTTL, 10min);
    EXPECT_EQ(cfg.IDP.ServerURL, "https://idp");
    EXPECT_EQ(cfg.IDP.ClientID, "cid");
    EXPECT_EQ(cfg.IDP.ClientSecret, "csecret");
    EXPECT_FALSE(cfg.IDP.IsDebug);

    EXPECT_EQ(cfg.Vault.Address, "http://vault:8200");
    EXPECT_EQ(cfg.Vault.Namespace, "ns");
    EXPECT_EQ(cfg.Vault.Timeout, 11s);
    EXPECT_EQ(cfg.Vault.MaxRetries, 5);
    EXPECT_TRUE(cfg.Vault.TLSInsecure);
    EXPECT_EQ(cfg.Vault.JWTRole, "role");
    EXPECT_EQ(cfg.Vault.SecretEngine.Type, "kv1");
    EXPECT_EQ(cfg.Vault.SecretEngine.Version, 1);
    EXPECT_EQ(cfg.Vault.SecretEngine.Path, "kv");

    EXPECT_EQ(cfg.Redis.Address, "redis:6379");
    EXPECT_EQ(cfg.Redis.Password, "pw");
    EXPECT_EQ(cfg.Redis.Database, 2);
    EXPECT_EQ(cfg.Redis.PoolSize, 7);
    EXPECT_EQ(cfg.Redis.MaxStreamLength, 99);
    EXPECT_EQ(cfg.Redis.DialTimeout, 1s);
    EXPECT_EQ(cfg.Redis.ReadTimeout, 2s);
    EXPECT_EQ(cfg.Redis.WriteTimeout, 4s);
    EXPECT_EQ(cfg.Redis.IdleTimeout, 8s);
    EXPECT_EQ(cfg.Redis.ClaimMinIdleTime, 90s);
    EXPECT_EQ(cfg.Redis.MaxDeliveries, 4);
    // The key sits in the redis section of the file, but the value is stored at the top level of
    // Config.
    EXPECT_EQ(cfg.OutgoingQueueSize, 50);

    EXPECT_EQ(cfg.Telemetry.ServiceVersion, "2.0.0");
    // The telemetry section above sets no environment; this value comes from the top-level key.
    EXPECT_EQ(cfg.Telemetry.Environment, "production");
    EXPECT_FALSE(cfg.Telemetry.MetricsEnabled);
    EXPECT_EQ(cfg.Telemetry.MetricsPath, "/m");
    EXPECT_TRUE(cfg.Telemetry.TracingEnabled);
    EXPECT_EQ(cfg.Telemetry.OTLPEndpoint, "http://collector:4317");

    EXPECT_EQ(cfg.Nomad.Address, "http://nomad:4646");
    EXPECT_EQ(cfg.Nomad.Region, "r1");
    EXPECT_EQ(cfg.Nomad.Datacenter, "dc9");
    EXPECT_EQ(cfg.Nomad.Namespace, "nns");
    EXPECT_EQ(cfg.Nomad.Token, "ntoken");
    EXPECT_EQ(cfg.Nomad.ImagePullTimeout, "10m");
    EXPECT_EQ(cfg.Nomad.StartupTimeout, 45s);
    EXPECT_EQ(cfg.Nomad.CPU, 500);
    EXPECT_EQ(cfg.Nomad.Memory, 64);
    EXPECT_EQ(cfg.Nomad.DiskSize, 1024);
    // The configured path is ./sub/../job.tmpl, and this test creates no sub directory. The file
    // is still found because the path is reduced to job.tmpl before it is opened.
    EXPECT_EQ(cfg.Nomad.JobTemplate, "job \"{{.JobID}}\" {}\n");

    EXPECT_EQ(cfg.Consul.Address, "consul:8500");
    EXPECT_EQ(cfg.Consul.Token, "ctoken");
    EXPECT_EQ(cfg.Consul.MonitorInterval, 15s);

    // No secret reaches a record.
    const std::string records = log_->Text();
    // The password is searched for with a closing quote, as it would stand at the end of a quoted
    // value. The bare letters pw could turn up inside an unrelated word and fail the test for no
    // reason.
    for (const char* secret : {"csecret", "pw\"", "ntoken", "ctoken"}) {
        EXPECT_EQ(records.find(secret), std::string::npos) << secret;
    }
}

// Debug is off only when the file itself says "production" in exactly that case. With the key
// absent or empty, Environment still reads "production" but Debug is true, so the flag has to be
// worked out from the configured value and not from the default that replaces it. "Production"
// also counts as debug and is stored unchanged.
TEST_F(LoadConfigTest, EnvironmentDecidesDebugAndKeepsItsCase) {
    const struct {
        const char* line;  // prepended to the required keys
        std::string_view want_environment;
        bool want_debug;
        std::string_view want_telemetry_environment;
    } cases[] = {
        {"", "production", true, ""},
        {"environment: production\n", "production", false, "production"},
        {"environment: Production\n", "Production", true, "Production"},
        {"environment: development\n", "development", true, "development"},
        {"environment: \"\"\n", "production", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto cfg = Load(std::string(c.line) + std::string(kRequired));
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
        EXPECT_EQ((*cfg)->Environment, c.want_environment);
        EXPECT_EQ((*cfg)->Server.Debug, c.want_debug);
        EXPECT_EQ((*cfg)->IDP.IsDebug, c.want_debug);
        EXPECT_EQ((*cfg)->Telemetry.Environment, c.want_telemetry_environment);
    }
}

// The required keys with one line replaced (or removed when with is empty).
std::string Replace(std::string_view line, std::string_view with) {
    std::string text(kRequired);
    // find takes the first match, so the text must be unique within kRequired. It need not be a
    // whole line: "port: 8082" leaves the indentation in front of it untouched.
    size_t at = text.find(line);
    // ASSERT cannot be used in a function that returns a value, so a mistyped line is recorded as
    // a failure here, and the replace below then throws std::out_of_range because npos lies past
    // the end.
    EXPECT_NE(at, std::string::npos) << line;
    text.replace(at, line.size(), with);
    return text;
}

// A missing port counts as 0 and is refused, 65535 is the highest accepted and 65536 is refused.
// 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass, so the range check must see
// the full number, which the message also prints. A quoted port is converted to a number. The last
// two rows leave out several sections at once: with only nomad present the port is reported, and
// once a port is given registry_url is next.
TEST_F(LoadConfigTest, ValidationMessagesInOrder) {
    const std::string no_port = Replace("  port: 8082\n", "");
    const struct {
        std::string yaml;
        std::string want;
    } cases[] = {
        {no_port, "execution config validation failed: invalid server port: 0"},
        {Replace("port: 8082", "port: 65536"),
         "execution config validation failed: invalid server port: 65536"},
        {Replace("port: 8082", "port: -1"),
         "execution config validation failed: invalid server port: -1"},
        {Replace("port: 8082", "port: 4294967297"),
         "execution config validation failed: invalid server port: 4294967297"},
        {Replace("port: 8082", "port: 65535"), "loaded"},
        {Replace("port: 8082", "port: \"8082\""), "loaded"},
        {Replace("registry_url: http://registry:8080\n", ""),
         "execution config validation failed: registry_url is required"},
        {Replace("  address: 127.0.0.1:6379\n", ""),
         "execution config validation failed: invalid redis config, address and password "
         "required"},
        {Replace("  password: redis-secret-value\n", ""),
         "execution config validation failed: invalid redis config, address and password "
         "required"},
        {Replace("  namespace: ns\n", ""),
         "execution config validation failed: invalid config, vault address and namespace are "
         "required"},
        {Replace("  address: http://vault:8200\n", ""),
         "execution config validation failed: invalid config, vault address and namespace are "
         "required"},
        // The first failing rule wins.
        {"nomad: {job_template_path: job.tmpl}\n",
         "execution config validation failed: invalid server port: 0"},
        {"server: {port: 1}\nnomad: {job_template_path: job.tmpl}\n",
         "execution config validation failed: registry_url is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(LoadError(c.yaml), c.want);
    }
}

// Every row also lacks the server port, so validation would fail in any case. A template message
// therefore proves that the template was checked first, and the last row, with a readable
// template, lets the port message through.
TEST_F(LoadConfigTest, TemplateChecksComeBeforeValidation) {
    dir_.Write("empty.tmpl", "");
    // On Linux a directory can be opened for reading, but reading from it fails. That is why the
    // row for tmpl.d expects a "read" error while the missing file gives an "open" error.
    std::filesystem::create_directories(dir_.Path() / "tmpl.d");
    const std::string no_port = Replace("  port: 8082\n", "");
    const struct {
        std::string path_line;  // "" removes the key
        std::string want;
    } cases[] = {
        {"", "nomad.job_template_path is required"},
        {"  job_template_path: \"\"\n", "nomad.job_template_path is required"},
        {"  job_template_path: missing/job.tmpl\n",
         "failed to read nomad job template from missing/job.tmpl: open missing/job.tmpl: No "
         "such file or directory"},
        {"  job_template_path: tmpl.d\n",
         "failed to read nomad job template from tmpl.d: read tmpl.d: Is a directory"},
        {"  job_template_path: empty.tmpl\n", "nomad job template is empty"},
        // The path is cleaned before it is read; the message names it as configured.
        {"  job_template_path: sub//../empty.tmpl\n", "nomad job template is empty"},
        {"  job_template_path: ./job.tmpl\n",
         "execution config validation failed: invalid server port: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_line);
        std::string yaml = no_port;
        // Replace always starts from kRequired, so the second edit is made by hand on a copy of
        // no_port. An empty path_line leaves the nomad key with no value at all.
        yaml.replace(yaml.find("  job_template_path: job.tmpl\n"),
                     std::string_view("  job_template_path: job.tmpl\n").size(), c.path_line);
        EXPECT_EQ(LoadError(yaml), c.want);
    }
}

// A zero or empty value written in the file gets the default just as an absent key does: cpu 0
// becomes 100 and an empty image_pull_timeout becomes "5m". memory 64 is kept although it is below
// the default of 128, so the default is not a lower limit.
TEST_F(LoadConfigTest, NomadDefaultsApplyOnlyToZeroValues) {
    auto cfg = Load(Replace("  job_template_path: job.tmpl\n",
                            "  job_template_path: job.tmpl\n  cpu: 0\n  memory: 64\n"
                            "  startup_timeout: 0s\n  image_pull_timeout: \"\"\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->Nomad.CPU, 100);
    EXPECT_EQ((*cfg)->Nomad.Memory, 64);
    EXPECT_EQ((*cfg)->Nomad.StartupTimeout, 30s);
    EXPECT_EQ((*cfg)->Nomad.ImagePullTimeout, "5m");
}

TEST_F(LoadConfigTest, BareNumbersAreNanosecondsAndBooleansConvert) {
    // kRequired ends inside the nomad section. Text appended without indentation closes that
    // section and starts new top-level ones.
    auto cfg = Load(std::string(kRequired) +
                    "telemetry: {metrics_enabled: \"false\"}\n"
                    "consul: {monitor_interval: 30000000000}\n");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_FALSE((*cfg)->Telemetry.MetricsEnabled);
    // 30000000000 ns is 30 times 10^9 ns, which makes 30 s.
    EXPECT_EQ((*cfg)->Consul.MonitorInterval, 30s);
}

// The lower limit is 1ms and is itself accepted. A number without a unit counts as nanoseconds, so
// read_timeout: 30 means 30ns and is refused, which catches a forgotten unit. Zero is replaced by
// the default before the limit applies. The message prints the parsed duration and not the text of
// the file, so -1h appears as -1h0m0s.
TEST_F(LoadConfigTest, DurationsThatWouldBreakTheServiceStopTheStart) {
    // Adds the line after the port with the same indentation, so that the key lands in the server
    // section.
    auto server = [](std::string_view line) {
        return Replace("  port: 8082\n", "  port: 8082\n  " + std::string(line) + "\n");
    };
    // Joined to want when the texts are compared, so the rows hold only the key and the reason.
    const std::string prefix = "execution config validation failed: invalid ";
    const struct {
        std::string yaml, want;  // want empty: loads
    } cases[] = {
        {server("read_timeout: -5s"), "server.read_timeout: must be at least 1ms, got -5s"},
        {server("read_timeout: 30"), "server.read_timeout: must be at least 1ms, got 30ns"},
        {server("read_timeout: 1ms"), ""},
        {server("read_timeout: 0s"), ""},  // zero takes the default, as an absent key does
        {"cleanup_interval: 30\n" + std::string(kRequired),
         "cleanup_interval: must be at least 1ms, got 30ns"},
        {std::string(kRequired) + "auth: {cache_ttl: -1h}\n",
         "auth.cache_ttl: must be at least 1ms, got -1h0m0s"},
        {Replace("  password: redis-secret-value\n",
                 "  password: redis-secret-value\n  dial_timeout: -1s\n"),
         "redis.dial_timeout: must be at least 1ms, got -1s"},
        {Replace("  job_template_path: job.tmpl\n",
                 "  job_template_path: job.tmpl\n  startup_timeout: -1s\n"),
         "nomad.startup_timeout: must be at least 1ms, got -1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(LoadError(c.yaml), c.want.empty() ? "loaded" : prefix + c.want);
    }
}

// A variable replaces a single key and leaves the rest of its section as the file has it: the
// Nomad address comes from the environment while the job template still comes from the file. The
// guards are named objects because they have to outlive the call to Load; unnamed temporaries
// would be destroyed at the end of their own statement.
TEST_F(LoadConfigTest, EnvironmentMergesIntoFileSectionsKeyByKey) {
    ScopedEnv nomad("MCP_NOMAD_ADDRESS", "http://nomad-from-env:4646");
    // The text is converted to a number and wins over 8082 from the file.
    ScopedEnv port("MCP_SERVER_PORT", "9090");
    ScopedEnv vault("MCP_VAULT_NAMESPACE", "env-ns");
    // An empty variable must not blank a key; the address from the file is expected below.
    ScopedEnv empty("MCP__REDIS_ADDRESS", "");
    auto cfg = Load(kRequired);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->Nomad.Address, "http://nomad-from-env:4646");
    EXPECT_EQ((*cfg)->Nomad.JobTemplate, "job \"{{.JobID}}\" {}\n");
    EXPECT_EQ((*cfg)->Server.Port, 9090);
    EXPECT_EQ((*cfg)->Vault.Namespace, "env-ns");
    EXPECT_EQ((*cfg)->Vault.Address, "http://vault:8200");
    EXPECT_EQ((*cfg)->Redis.Address, "127.0.0.1:6379");
}

// A zero or negative interval does not stop the start here, unlike a negative timeout in the other
// sections: -1m is replaced by 5min and a warning is logged. A positive value under 1ms, such as
// 30ns, is still refused by the duration check.
TEST_F(LoadConfigTest, CleanupIntervalDefaultsWithAWarning) {
    const struct {
        const char* line;
        Duration want;
        bool warned;
    } cases[] = {
        {"", 5min, true},
        {"cleanup_interval: 0s\n", 5min, true},
        {"cleanup_interval: -1m\n", 5min, true},
        {"cleanup_interval: 10m\n", 10min, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // All rows share one capture. Without this the second row would find two warnings instead
        // of one, and the last row three instead of none.
        log_->Clear();
        auto cfg = Load(std::string(c.line) + std::string(kRequired));
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
        EXPECT_EQ((*cfg)->CleanupInterval, c.want);
        auto warnings =
            log_->WithMessage("cleanup_interval is missing or not positive, using the default");
        // ASSERT again, because warnings[0] below needs an element to exist.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(warnings[0]["level"], "warn");
            // The logged default is the formatted duration, so 5min reads "5m0s".
            EXPECT_EQ(warnings[0]["default"], "5m0s");
        }
    }
}

// The limiter goes off only for an explicit enabled: false. Setting other keys of the section, or
// writing enabled without a value, leaves it on, so an unset flag must stay distinct from false
// while loading.
TEST_F(LoadConfigTest, RateLimiterStaysOnUnlessSwitchedOff) {
    const struct {
        const char* section;
        bool want;
    } cases[] = {
        {"", true},
        {"  rate_limit: {requests_per_minute: 10}\n", true},
        {"  rate_limit: {enabled: true}\n", true},
        {"  rate_limit: {enabled: false}\n", false},
        {"  rate_limit: {enabled: }\n", true},  // no value: as if absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // The section text carries its own indentation and goes right after the port, which nests
        // it under server.
        auto cfg = Load(Replace("  port: 8082\n", std::string("  port: 8082\n") + c.section));
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
        EXPECT_EQ((*cfg)->Server.RateLimit.Enabled, c.want);
    }
}

TEST_F(LoadConfigTest, CoordinationSection) {
    auto defaults = Load(kRequired);
    ASSERT_TRUE(defaults) << defaults.error().Text();
    const Coordination& d = (*defaults)->Coordination;
    EXPECT_TRUE(d.Enabled);
    EXPECT_EQ(d.SessionTTL, 15s);
    EXPECT_EQ(d.KeyPrefix, "trevask/execution");
    EXPECT_EQ(d.ConsumerIdleLimit, 1h);
    // The replica is named after the process's consumer, "<host>-<pid>-<short id>".
    EXPECT_EQ(d.ReplicaID, (*defaults)->ConsumerName);
    // The load runs in this process, so its own pid is expected. The hyphens on both sides keep
    // the pid from matching part of a longer number; the host and the short id vary and are not
    // checked.
    EXPECT_NE(d.ReplicaID.find(fmt::format("-{}-", ::getpid())), std::string::npos) << d.ReplicaID;

    auto set = Load(std::string(kRequired) + R"(coordination:
  enabled: false
  session_ttl: 20s
  key_prefix: /platform/execution/
  replica_id: replica-1
  consumer_idle_limit: 10m
)");
    ASSERT_TRUE(set) << set.error().Text();
    const Coordination& c = (*set)->Coordination;
    EXPECT_FALSE(c.Enabled);
    EXPECT_EQ(c.SessionTTL, 20s);
    // The file says /platform/execution/; the slashes at both ends are stripped and the inner one
    // is kept.
    EXPECT_EQ(c.KeyPrefix, "platform/execution");
    EXPECT_EQ(c.ReplicaID, "replica-1");
    EXPECT_EQ(c.ConsumerIdleLimit, 10min);

    // A negative session_ttl is refused and not replaced by the 15s default, and the message gives
    // the key with its section.
    EXPECT_EQ(LoadError(std::string(kRequired) + "coordination:\n  session_ttl: -1s\n"),
              "execution config validation failed: invalid coordination.session_ttl: must be at "
              "least 1ms, got -1s");
}

TEST_F(LoadConfigTest, SecretInjectionKeysAndTheVaultToken) {
    // VAULT_TOKEN wins over token_file, so a value left in the shell that runs the tests would
    // hide the token from the file.
    ScopedEnv unset("VAULT_TOKEN", nullptr);
    // The spaces in front and the newline at the end are there to be trimmed: the token is
    // expected as "s.from-file". The relative name is found because Load changes into this
    // directory.
    dir_.Write("vault-token", "  s.from-file\n");
    // kRequired with more keys in its vault section.
    auto withVault = [](std::string_view keys) {
        std::string yaml(kRequired);
        // The vault section stands directly before nomad, so inserting there appends to it. The
        // keys need two spaces of indentation and a final newline, or the document changes its
        // structure.
        yaml.insert(yaml.find("nomad:"), keys);
        return yaml;
    };
    const std::string yaml = withVault(
        "  secrets_prefix: trevask/servers\n  token_file: vault-token\n"
        "  nomad_role: mcp-servers\n  nomad_policies: [mcp-read, audit]\n");
    auto loaded = Load(yaml);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    const Config& cfg = **loaded;
    // secrets_prefix and the two nomad_ keys are written under vault but end up in Secrets, while
    // the token itself goes to Vault.
    EXPECT_EQ(cfg.Secrets.SecretsPrefix, "trevask/servers");
    EXPECT_EQ(cfg.Secrets.NomadRole, "mcp-servers");
    EXPECT_EQ(cfg.Secrets.NomadPolicies, (std::vector<std::string>{"mcp-read", "audit"}));
    EXPECT_EQ(cfg.Vault.Token, "s.from-file");
    EXPECT_EQ(log_->Text().find("s.from-file"), std::string::npos);
    {
        // The block limits the override to a single load. The YAML still names the token file, so
        // this shows which of the two sources wins.
        ScopedEnv token("VAULT_TOKEN", "s.from-env");  // as Vault's own clients read it
        EXPECT_EQ((*Load(yaml))->Vault.Token, "s.from-env");
    }
    // Off by default, and a token file that cannot be read stops the start.
    EXPECT_EQ((*Load(kRequired))->Secrets.SecretsPrefix, "");
    // Only the start is compared, which leaves the cause of the read failure at the end of the
    // message open.
    EXPECT_TRUE(LoadError(withVault("  token_file: missing-token\n"))
                    .starts_with("execution config validation failed: failed to read vault "
                                 "token file missing-token"));
}

// The unclosed bracket makes the YAML unreadable, so the load stops before any template or
// validation check. The expected text shows one prefix per layer, outermost first; the parser's
// own wording after the last colon is not compared.
TEST_F(LoadConfigTest, StoreFailureIsWrapped) {
    EXPECT_TRUE(LoadError("server: [unclosed\n")
                    .starts_with("failed to load execution configuration: failed to load "
                                 "configuration for execution: failed to load from source: error "
                                 "reading configuration file: "));
}

// Uses no fixture, since the files come from the source tree. The given path does not exist, which
// makes LoadConfig fall back to the example configuration. The working directory is the repository
// root for the whole test, so relative paths, including that of the job template, resolve from
// there.
TEST(ShippedExample, LoadsFromTheRepositoryRoot) {
    ScopedChdir cd(TREVASK_SOURCE_DIR);
    auto log = std::make_shared<LogCapture>();
    auto cfg = LoadConfig(testing::CaptureLogger(log), "no/such/execution.yaml");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    // The record proves that the fallback was taken exactly once. "development" below also differs
    // from the built-in default of "production", so it must have been read from the example.
    EXPECT_EQ(log->WithMessage("Using example configuration as default").size(), 1u);
    EXPECT_EQ((*cfg)->Environment, "development");
    EXPECT_EQ((*cfg)->Server.Port, 8082);
    EXPECT_FALSE((*cfg)->Nomad.JobTemplate.empty());
}

}  // namespace
}  // namespace trevask::execution
