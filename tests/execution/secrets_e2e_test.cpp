// The built binary with secret injection on: a hosted server's secrets travel from Vault to its
// instance through Nomad's Vault integration, while the service only lists their names.
#include "tests/execution/stack_fixture.hpp"
#include "tests/sim/instance_server.hpp"

namespace trevask::testing {
namespace {

using nlohmann::json;

// Values no one but Vault and the instance may ever hold.
constexpr std::string_view kEnvValue = "sk-live-5f0c2e\"${x}{{ .Data }}\nline2";
// JSON with quotes inside and a newline at the end. Only its hash is compared later, so a
// rendering that escapes a quote or trims the last line would fail the test.
constexpr std::string_view kFileValue = "{\"user\": \"u\", \"password\": \"pw-91d3b7aa\"}\n";

// A server is described once by server() and then takes one of two routes: create() posts it over
// HTTP, while a test publishes what approval() makes of it to the event stream. The ID is derived
// as "s-" plus the name, so a test that stores values for server "weather" has to call put() with
// "s-weather".
class SecretsTest : public StackTest {
 protected:
    // The service with injection on: it lists with the token Vault gives it list rights with,
    // taken from VAULT_TOKEN as Vault's own clients take it; Nomad reads with its own.
    std::unique_ptr<Process> startWithSecrets() {
        devstack::ServiceSettings settings;
        settings.port = port_;
        ProcessOptions options;
        options.working_dir = dir_.Path().string();
        options.args = {"-config",
                        stack_->WriteConfig(dir_.Path().string(), TREVASK_SOURCE_DIR, settings)};
        options.env = {
            {"VAULT_TOKEN", std::string(devstack::LocalStack::kVaultServiceToken)},
            {"MCP__VAULT_SECRETS_PREFIX", "trevask/servers"},
            {"MCP__VAULT_NOMAD_ROLE", "mcp-servers"},
            // A failed event is claimed again after the handler's limit (30 s), the shortest
            // the subscriber allows, rather than after a minute.
            {"MCP__REDIS_CLAIM_MIN_IDLE_TIME", "1s"},
        };
        auto service = Process::Start(TREVASK_EXECUTION_BINARY, options);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function has to return the process. A start that fails is therefore recorded and
        // the test goes on with the handle.
        EXPECT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
        return service;
    }

    // For "s-weather" and "api_key" the entry is secret/trevask/servers/s-weather/api_key. The
    // part after the mount has to agree with the MCP__VAULT_SECRETS_PREFIX given to the service,
    // or the service would look for the names elsewhere.
    void put(const std::string& server_id, const std::string& name, std::string_view value) {
        stack_->Vault().Put(fmt::format("secret/trevask/servers/{}/{}", server_id, name),
                            {{"value", std::string(value)}});
    }

    static json secretEntry(const std::string& name, const std::string& method,
                            const std::string& env_name = "", bool required = true) {
        json injection = {{"method", method}};
        // Without an env_name the key is left out altogether, not sent as an empty string. File
        // and header entries take this form.
        if (!env_name.empty()) {
            injection["env_name"] = env_name;
        }
        return {{"name", name}, {"required", required}, {"injection", injection}};
    }

    // A hosted server's document, as a request and an approval event carry it.
    static json server(const std::string& name, json secrets) {
        // The ID stands both at the top level and inside secret_template. A test that alters one
        // of them leaves the other as derived here.
        return {{"server_id", "s-" + name},
                {"server_name", name},
                {"is_trevask_instance", true},
                {"config", {{"identifier", "ghcr.io/acme/" + name + ":1"}}},
                {"secret_template", {{"server_id", "s-" + name}, {"secrets", std::move(secrets)}}}};
    }

    static json approval(const std::string& name, json secrets) {
        json doc = server(name, std::move(secrets));
        doc["approved_by"] = "alice";
        doc["approved_at"] = "2024-05-01T10:00:00Z";
        return doc;
    }

    // The status and the error message (or the data) of POST /v1/instances.
    std::pair<int, json> create(const json& doc) {
        auto created =
            client_.Post(Context::Background(), url("/v1/instances"), doc.dump(), bearer());
        // A request that got no answer gives status 0, which equals none of the HTTP statuses the
        // tests expect.
        if (!created) {
            ADD_FAILURE() << created.error().Text();
            return {0, json()};
        }
        // Parsing with exceptions off turns a body that isn't JSON into a discarded value. That is
        // no object, so the check below skips it and the caller still gets the status.
        json answer = json::parse(created->body, nullptr, false);
        // Only an error answer is unwrapped, so callers read error["type"] directly. A success
        // hands back the whole body.
        if (created->status >= 400 && answer.is_object() && answer.contains("error")) {
            return {created->status, answer["error"]};
        }
        return {created->status, answer};
    }

    json inspect(const std::string& job_id) {
        auto answer = client_.Get(Context::Background(), url("/v1/instances/" + job_id), bearer());
        // Anything but a 200 becomes an empty object, so a caller can poll with
        // value("endpoint_url", "") before the instance can be inspected.
        return answer && answer->status == 200 ? json::parse(answer->body)["data"] : json::object();
    }

    std::string deadLetters() {
        auto dead =
            stack_->Redis().Cli({"XRANGE", "registry.server.updated.dead-letter", "-", "+"});
        return dead ? *dead : "";
    }
};

TEST_F(SecretsTest, EnvAndFileSecretsReachTheInstanceAndNothingElse) {
    put("s-weather", "api_key", kEnvValue);
    put("s-weather", "creds", kFileValue);
    auto service = startWithSecrets();
    // The "auth" entry is required by default and is never put in Vault, yet the create has to
    // succeed and the inspect answer below lists two secrets only. Entries with the method
    // "header" take no part in the Vault check or the injection.
    auto [status, created] = create(server(
        "weather", json::array({secretEntry("api_key", "env", "API_KEY"),
                                secretEntry("creds", "file"), secretEntry("auth", "header")})));
    ASSERT_EQ(status, 201) << created.dump();
    std::string job_id, alloc;
    ASSERT_TRUE(runningInstance("weather", job_id, alloc)) << service->Stdout();

    // The instance got both; its endpoint is known once Consul has its service.
    json inspected;
    ASSERT_TRUE(eventually([&] {
        inspected = inspect(job_id);
        return !inspected.value("endpoint_url", "").empty();
    })) << inspected.dump();
    EXPECT_EQ(inspected["secrets"], json::parse(R"([
        {"name": "api_key", "method": "env", "target": "API_KEY", "found": true},
        {"name": "creds", "method": "file", "target": "secrets/creds", "found": true}])"));
    auto report = client_.Get(Context::Background(),
                              inspected["endpoint_url"].get<std::string>() + "/_test/environment");
    ASSERT_TRUE(report && report->status == 200);
    json environment = json::parse(report->body);
    // The instance reports hashes of what it received, so equality proves the exact bytes arrived,
    // with the quote, "${x}", the template braces and the newline of kEnvValue intact.
    EXPECT_EQ(environment["env"]["API_KEY"], sim::SHA256Hex(kEnvValue)) << environment.dump();
    EXPECT_EQ(environment["files"]["secrets/creds"], sim::SHA256Hex(kFileValue));

    // Both answers have to be fetched while the service runs; they are searched after it has been
    // terminated.
    auto metrics = client_.Get(Context::Background(), url("/metrics"));
    auto listed = client_.Get(Context::Background(), url("/v1/instances"), bearer());
    ASSERT_TRUE(metrics && listed);
    // A service that stops publishes its open window at once: the started event is there then.
    ASSERT_TRUE(awaitRecord(*service, "Started aggregation window for server"))
        << service->Stdout();
    terminate(*service);
    ASSERT_EQ(envelopes("execution.server.started"), 1u) << service->Stdout();
    auto events = stack_->Redis().Cli({"XRANGE", "execution.server.started", "-", "+"});
    ASSERT_TRUE(events);
    std::string nomad_requests;
    for (const auto& request : stack_->Nomad().Requests()) {
        nomad_requests += request.target + "\n" + request.body + "\n";
    }
    const struct {
        std::string where, text;
    } places[] = {
        {"registered job", stack_->Nomad().Job(job_id)->dump()},
        {"requests to Nomad", nomad_requests},
        {"service output", service->Stdout() + service->Stderr()},
        {"metrics", metrics->body},
        {"list answer", listed->body},
        {"inspect answer", inspected.dump()},
        {"events", *events},
    };
    // Whole values, and the parts of them a log line or an escape could leave.
    for (const auto& place : places) {
        SCOPED_TRACE(place.where);
        // The JSON dump of a job writes the quote in kEnvValue as \" and its newline as \n, so the
        // whole value would not match there, but the plain start "sk-live-5f0c2e" would. The
        // password fragment covers kFileValue in the same way.
        for (std::string_view value :
             {std::string_view("sk-live-5f0c2e"), kEnvValue, std::string_view("pw-91d3b7aa")}) {
            EXPECT_EQ(place.text.find(value), std::string::npos) << value;
        }
    }
    // The job reads them where they live; the service only listed the server's names.
    EXPECT_NE(nomad_requests.find("secret/data/trevask/servers/s-weather/api_key"),
              std::string::npos);
    for (const auto& request : stack_->Vault().Requests()) {
        // The token tells the service's requests from those made with another one. Requests under
        // /v1/sys/ are left out because they concern Vault itself and not an entry.
        if (request.headers.Get("X-Vault-Token") == devstack::LocalStack::kVaultServiceToken &&
            !request.target.starts_with("/v1/sys/")) {
            // In Vault's versioned key-value engine the metadata path gives names and versions,
            // while values are read under data. A single value read by the service would fail
            // here.
            EXPECT_NE(request.target.find("/v1/secret/metadata/trevask/servers/s-weather"),
                      std::string::npos)
                << request.method << " " << request.target;
        }
    }
}

// The first server lacks two required secrets and an optional one, and the refusal names only the
// required two. The second lacks just an optional one and launches.
TEST_F(SecretsTest, MissingSecretsRefuseWhenRequiredAndWarnWhenOptional) {
    put("s-relaxed", "api_key", kEnvValue);
    auto service = startWithSecrets();

    auto [status, error] = create(server(
        "needy", json::array({secretEntry("absent", "env", "ABSENT"), secretEntry("gone", "file"),
                              secretEntry("maybe", "env", "MAYBE", false)})));
    EXPECT_EQ(status, 422);
    EXPECT_EQ(error["type"], "validation_error");
    EXPECT_EQ(error["message"], "missing required secrets: absent, gone");
    EXPECT_TRUE(jobsOf("needy").empty());

    // The bindings from the first create are reused, so from here "error" holds the body of a
    // successful answer.
    std::tie(status, error) =
        create(server("relaxed", json::array({secretEntry("api_key", "env", "API_KEY"),
                                              secretEntry("maybe", "env", "MAYBE", false)})));
    ASSERT_EQ(status, 201) << error.dump();
    // The record may reach the captured output after the HTTP answer has arrived, so it is awaited
    // before it is parsed.
    ASSERT_TRUE(awaitRecord(*service, "Optional secrets missing in Vault, launching without them"))
        << service->Stdout();
    json warning = consoleRecord(service->Stdout(),
                                 "Optional secrets missing in Vault, launching without them");
    EXPECT_EQ(warning["secrets"], json::array({"maybe"}));
    std::string job_id, alloc;
    ASSERT_TRUE(runningInstance("relaxed", job_id, alloc)) << service->Stdout();
    // Index 1 is "maybe", the second entry of the template. A missing optional secret stays in the
    // list with found set to false.
    EXPECT_EQ(
        inspect(job_id)["secrets"][1],
        json::parse(R"({"name": "maybe", "method": "env", "target": "MAYBE", "found": false})"));
    // Asked again once the other server is running, which would reveal a job for the refused one
    // that was registered late.
    EXPECT_TRUE(jobsOf("needy").empty());
    terminate(*service);
}

TEST_F(SecretsTest, HostileNamesAreRefusedAndNeverRendered) {
    auto service = startWithSecrets();
    // Drops what the service sent to Nomad while starting, so the check after the loop sees only
    // requests made from here on.
    stack_->Nomad().ClearRequests();
    const struct {
        std::string what;
        json entry;
    } cases[] = {
        {"quote in env_name", secretEntry("api_key", "env", "API\"KEY")},
        {"interpolation in env_name", secretEntry("api_key", "env", "A${NOMAD_TOKEN}")},
        {"newline in env_name", secretEntry("api_key", "env", "API_KEY\nOTHER=1")},
        {"template action in name", secretEntry("k{{ end }}{{ with secret \"x\" }}", "file")},
        {"quote and newline in name", secretEntry("k\"\n}", "env", "API_KEY")},
        {"interpolation in name", secretEntry("${attr.x}", "file")},
    };
    // Each case gets a server name of its own, "hostile0" to "hostile5", so a job left by one case
    // can't be taken for another's.
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        const std::string name = fmt::format("hostile{}", i);
        auto [status, error] = create(server(name, json::array({cases[i].entry})));
        // No secret is stored in this test, so a template that got as far as the Vault lookup
        // would be answered with 422 for a missing secret. The 400 shows that the names are judged
        // first.
        EXPECT_EQ(status, 400);
        EXPECT_EQ(error["type"], "validation_error");
        EXPECT_TRUE(error.value("message", "").starts_with("invalid secret template: secrets[0]"))
            << error.dump();
        EXPECT_TRUE(jobsOf(name).empty());
    }
    // Nothing of them reached Nomad: no job was even parsed.
    const auto requests = stack_->Nomad().Requests();
    // Reads are allowed, since the service may query Nomad on its own account. Parsing or
    // registering a job takes a POST or a PUT.
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.method == "POST" || r.method == "PUT";
    }));

    // A server ID that would reach another server's secrets is refused alike.
    json other = server("climber", json::array({secretEntry("api_key", "env", "API_KEY")}));
    // Only the top-level ID changes; the template keeps "s-climber". Joined to the prefix, the new
    // ID would give trevask/servers/../s-weather, which leaves the servers' directory.
    other["server_id"] = "../s-weather";
    auto [status, error] = create(other);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(error.value("message", "").starts_with("invalid server id")) << error.dump();
    EXPECT_TRUE(jobsOf("climber").empty());
    terminate(*service);
}

// Both events fail for reasons that a retry can't cure, so each has to be set aside after its
// first delivery and acknowledged, unlike the Vault outage in the next test.
TEST_F(SecretsTest, RefusedEventsAreDeadLetteredOnceWithTheirReason) {
    auto service = startWithSecrets();
    publish("registry.server.updated",
            approval("needy", json::array({secretEntry("absent", "env", "ABSENT")})));
    publish("registry.server.updated",
            approval("hostile", json::array({secretEntry("api_key", "env", "X\"${y}")})));
    ASSERT_TRUE(eventually([&] { return envelopes("registry.server.updated.dead-letter") == 2; }))
        << service->Stdout();
    const std::string dead = deadLetters();
    EXPECT_NE(dead.find("missing required secrets: absent"), std::string::npos) << dead;
    EXPECT_NE(dead.find("invalid secret template: secrets[0]"), std::string::npos) << dead;
    size_t once = 0;
    // The reply has each field and value on a line of its own, so this text matches an entry
    // delivered exactly once. The closing newline keeps a count such as 10 from matching.
    for (size_t at = dead.find("deliveries\n1\n"); at != std::string::npos;
         at = dead.find("deliveries\n1\n", at + 1)) {
        once++;
    }
    EXPECT_EQ(once, 2u) << dead;
    // Nothing pending means both entries were acknowledged as well as copied to the dead-letter
    // stream, so neither will be claimed again.
    EXPECT_EQ(pending("registry.server.updated"), "0");
    EXPECT_TRUE(jobsOf("needy").empty());
    EXPECT_TRUE(jobsOf("hostile").empty());
    terminate(*service);
}

TEST_F(SecretsTest, VaultDownAnswers503AndEventsAreRetried) {
    put("s-weather", "api_key", kEnvValue);
    auto service = startWithSecrets();
    const json secrets = json::array({secretEntry("api_key", "env", "API_KEY")});
    // The outage begins only now because startWithSecrets() waits for the service to be ready. The
    // secret is already stored, so what fails below is the lookup and not a missing name.
    stack_->Vault().SetOutage(true);

    auto [status, error] = create(server("weather", secrets));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(error["type"], "service_unavailable");
    EXPECT_TRUE(error.value("message", "").starts_with("vault unavailable")) << error.dump();
    EXPECT_TRUE(jobsOf("weather").empty());

    // The approval fails while Vault is down, stays pending, and launches once Vault is back
    // and the entry is claimed again (one reclaim: the subscriber waits out its handler limit).
    const size_t failed_before =
        countRecords(service->Stdout(), "Failed to list server secrets in Vault");
    publish("registry.server.updated", approval("weather", secrets));
    // The create above may have logged the same message, hence the comparison with the earlier
    // count. Waiting for a new record shows that the event was handled and failed; without it, the
    // empty job list below could merely mean that the event had not been read yet.
    ASSERT_TRUE(eventually([&] {
        return countRecords(service->Stdout(), "Failed to list server secrets in Vault") >
               failed_before;
    })) << service->Stdout();
    EXPECT_TRUE(jobsOf("weather").empty());
    EXPECT_EQ(pending("registry.server.updated"), "1");
    stack_->Vault().SetOutage(false);
    std::string job_id, alloc;
    ASSERT_TRUE(runningInstance("weather", job_id, alloc)) << service->Stdout();
    // A failure to reach Vault must not count as a refusal: the event was retried until it
    // launched, and nothing was set aside.
    EXPECT_EQ(envelopes("registry.server.updated.dead-letter"), 0u);
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing
