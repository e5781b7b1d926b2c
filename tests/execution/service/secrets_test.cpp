// A hosted launch's secrets: what is checked before the launch, what Vault is asked, and what
// the launched instance carries into its job.
#include <gtest/gtest.h>

#include <mutex>

#include "execution/service/execution.hpp"
#include "tests/execution/service/fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::service {
namespace {

using testing::FakeContainer;
using testing::FakeSink;
using trevask::testing::LogCapture;

// Answers with the names the test sets, or with its error; records the paths it was asked.
class FakeSecretLister final : public SecretLister {
 public:
    // The interface makes this const, which is why the record and its mutex are mutable. The path
    // is recorded before the error is considered, so a failed listing still counts as a question
    // to Vault.
    Result<std::vector<std::string>> ListSecrets(const Context&, std::string_view mount,
                                                 std::string_view path) const override {
        std::lock_guard lock(mu_);
        asked.push_back(fmt::format("{}/metadata/{}", mount, path));
        // A default Error tests false, meaning the lister answers with the names.
        if (error) {
            return error;
        }
        return names;
    }

    // Set these before the service starts: tests write them without taking the lock. Left empty,
    // the lister answers that Vault holds nothing under the path.
    std::vector<std::string> names;
    Error error;
    mutable std::vector<std::string> asked;  // Guarded by mu_.

 private:
    mutable std::mutex mu_;
};

// Entries are required unless a test says otherwise, so a name absent from Vault refuses the
// launch by default.
vault::SecretSpec secret(std::string name, std::string method, std::string env_name = "",
                         bool required = true) {
    vault::SecretSpec s;
    s.Name = std::move(name);
    s.Required = required;
    s.Injection.Method = std::move(method);
    s.Injection.EnvName = std::move(env_name);
    return s;
}

// A start request of the hosted server "weather" with these secrets.
model::ProvisionRequest hosted(std::string server_id, std::vector<vault::SecretSpec> secrets) {
    model::ProvisionRequest req{.ServerID = std::move(server_id), .ServerName = "weather"};
    // Marks the server as one the platform hosts itself. The last test clears this flag to get a
    // remote server, for which nothing is asked of Vault.
    req.IsTrevaskInstance = true;
    req.Config = {{"identifier", "ghcr.io/acme/weather:1"}};
    auto secret_template = std::make_shared<vault::SecretTemplate>();
    secret_template->Secrets = std::move(secrets);
    req.SecretTemplate = std::move(secret_template);
    return req;
}

// One start through a service with this job template and these settings, launching inline.
struct Start {
    // Starts out as an error, so a Start that was never filled in cannot pass for a successful
    // launch.
    Result<model::ContainerInfo> answer = Error::New("not started");
    // Stays empty when the service turns the request down before it reaches the container manager,
    // which is how the tests tell a refusal from a failed launch.
    std::optional<model::MCPInstance> launched;  // what the container manager was given
};

// Builds a fresh service with fakes for each call, so nothing carries over between starts except
// what the caller shares through the settings, such as the lister.
Start start(const model::ProvisionRequest& req, const ExecutionSettings& settings,
            std::string job_template, logger::Logger log = logger::NewNop()) {
    auto cfg = std::make_shared<Config>();
    cfg->Nomad.StartupTimeout = std::chrono::seconds(5);
    cfg->Nomad.JobTemplate = std::move(job_template);
    auto container = std::make_shared<FakeContainer>();
    Start out;
    // The callback writes into out by reference. It copies the instance as the container manager
    // receives it, after the service has added the planned secrets and the rendered blocks.
    container->on_start = [&out](const model::MCPInstance& instance) -> Result<StartedContainer> {
        out.launched = instance;
        return StartedContainer{.JobID = "mcp-trevask-weather-aaaaaaaa"};
    };
    ManualClock clock{Time::FromUnix(1'714'566'605)};
    Scheduler scheduler{clock};
    // RunInline runs the launch on the calling thread, so out.launched can be read as soon as
    // StartInstance returns, without waiting or locking.
    ExecutionService service(cfg, std::move(log), container, std::make_shared<FakeSink>(), nullptr,
                             nullptr, scheduler, RunInline(), settings);
    out.answer = service.StartInstance(Context::Background(), req);
    // Stopped before the function returns, while the service, the clock and the fakes that
    // scheduled work might use still exist.
    scheduler.Stop();
    return out;
}

// kInvalid is the narrower form of kRefused: an invalid request matches both ErrStartInvalid and
// ErrStartRefused. kUnavailable matches neither and means Vault could not answer.
enum class Outcome { kLaunched, kInvalid, kRefused, kUnavailable };

// Runs the service's secret checks as a table. Bad entries, a bad server ID and a template without
// the placeholder must all be turned down before Vault is asked, while missing secrets can only be
// known after the listing.
TEST(SecretLaunch, Cases) {
    const auto api_key = secret("api_key", "env", "API_KEY");
    const auto creds = secret("creds", "file");
    const auto optional = secret("extra", "env", "EXTRA", /*required=*/false);
    const auto header = secret("token", "header");
    const struct Case {
        std::string name;
        std::vector<vault::SecretSpec> secrets;
        std::vector<std::string> listed;
        Outcome outcome;
        // Left empty by the proxy-only case, where searching for an empty text succeeds in any
        // string, so that case places no demand on the blocks.
        std::string message;   // the refusal's text, or what the blocks must hold
        nlohmann::json shown;  // the instance's secrets when launched
        // The defaults from here on describe the usual case: Vault is asked and answers, the
        // server is s-1, and the job template has its placeholder. A case names only what differs.
        bool asks_vault = true;
        std::string server_id = "s-1";
        bool placeholder = true;
        Error vault_error;
    } cases[] = {
        {.name = "env and file secrets found",
         .secrets = {api_key, creds},
         .listed = {"api_key", "creds", "other/"},
         .outcome = Outcome::kLaunched,
         .message = R"(with secret \"secret/data/trevask/servers/s-1/creds\")",
         .shown = nlohmann::json::parse(R"([
            {"name": "api_key", "method": "env", "target": "API_KEY", "found": true},
            {"name": "creds", "method": "file", "target": "secrets/creds", "found": true}])")},
        {.name = "missing required secrets",
         .secrets = {api_key, creds, optional},
         .listed = {},
         .outcome = Outcome::kRefused,
         .message = "missing required secrets: api_key, creds"},
        {.name = "missing optional secret",
         .secrets = {api_key, optional},
         .listed = {"api_key"},
         .outcome = Outcome::kLaunched,
         .message = "API_KEY=",
         .shown = nlohmann::json::parse(R"([
            {"name": "api_key", "method": "env", "target": "API_KEY", "found": true},
            {"name": "extra", "method": "env", "target": "EXTRA", "found": false}])")},
        {.name = "proxy secrets only",
         .secrets = {header, secret("q", "query")},
         .outcome = Outcome::kLaunched,
         .shown = nlohmann::json::array(),
         .asks_vault = false},
        {.name = "hostile env name",
         .secrets = {api_key, secret("x", "env", "X\"}\n${a} {{ .Data }}")},
         .outcome = Outcome::kInvalid,
         .message = "invalid secret template: secrets[1] (\"x\"): env_name",
         .asks_vault = false},
        {.name = "hostile name",
         .secrets = {secret("k\" {{ end }}${x}\n", "file")},
         .outcome = Outcome::kInvalid,
         .message = "invalid secret template: secrets[0]",
         .asks_vault = false},
        {.name = "server ID outside its path",
         .secrets = {api_key},
         .outcome = Outcome::kInvalid,
         .message = "invalid server id \"../s-2\"",
         .asks_vault = false,
         .server_id = "../s-2"},
        {.name = "job template without the placeholder",
         .secrets = {api_key},
         .outcome = Outcome::kRefused,
         .message = "job template has no {{.SecretBlocks}} placeholder",
         .asks_vault = false,
         .placeholder = false},
        {.name = "vault down",
         .secrets = {api_key},
         .outcome = Outcome::kUnavailable,
         .message = "vault unavailable: connection refused",
         .vault_error = Error::New("connection refused")},
    };
    // Each case has its own lister and settings, so the count of paths asked starts at zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lister = std::make_shared<FakeSecretLister>();
        lister->names = c.listed;
        lister->error = c.vault_error;
        ExecutionSettings settings;
        settings.secrets = {.prefix = "trevask/servers", .nomad_role = "mcp-servers"};
        settings.secret_lister = lister;
        // The template without a placeholder still mentions .SecretBlocks inside a comment, so a
        // plain text search would wrongly take it as present.
        Start s = start(hosted(c.server_id, c.secrets), settings,
                        c.placeholder ? "task {\n  {{- .SecretBlocks}}\n}"
                                      : "task {\n  {{/* .SecretBlocks */}}\n}");

        // One listing covers all of a server's secrets. Two entries still give one question, not
        // one for each name.
        EXPECT_EQ(lister->asked.size(), c.asks_vault ? 1u : 0u);
        if (c.asks_vault) {
            // Names are listed under metadata/, whereas the rendered blocks read the values under
            // data/ on the same engine.
            EXPECT_EQ(lister->asked[0], "secret/metadata/trevask/servers/s-1");
        }
        if (c.outcome == Outcome::kLaunched) {
            ASSERT_TRUE(s.answer) << s.answer.error().Text();
            ASSERT_TRUE(s.launched);
            // An instance with proxy secrets only carries an empty array here, not null; null is
            // what the last test expects while injection is off.
            EXPECT_EQ(nlohmann::json(s.launched->Secrets), c.shown);
            EXPECT_NE(s.launched->SecretBlocks.find(c.message), std::string::npos)
                << s.launched->SecretBlocks;
            continue;
        }
        ASSERT_FALSE(s.answer);
        // Whatever the reason for the refusal, no job may have been handed to the container
        // manager.
        EXPECT_FALSE(s.launched);
        const Error& err = s.answer.error();
        // Only the start of the text is fixed, since a message may go on with the rule that was
        // broken.
        EXPECT_TRUE(err.Text().starts_with(c.message)) << err.Text();
        // Together these four checks pin the error kinds. A missing required secret, for example,
        // is refused but not invalid, and a refused connection to Vault is unavailable without
        // being refused.
        EXPECT_EQ(Is(err, ErrStartInvalid), c.outcome == Outcome::kInvalid);
        EXPECT_EQ(Is(err, ErrStartRefused), c.outcome != Outcome::kUnavailable);
        EXPECT_EQ(Is(err, ErrStartUnavailable), c.outcome == Outcome::kUnavailable);
        EXPECT_EQ(Is(err, ErrVaultUnavailable), c.outcome == Outcome::kUnavailable);
    }
}

// Records that name the secrets an operator has to act on; never a value, which the service
// never has.
TEST(SecretLaunch, WarnsOfMissingOptionalSecretsAndSkipsProxySecrets) {
    ExecutionSettings settings;
    settings.secrets = {.prefix = "p", .nomad_policies = {"mcp"}};
    // The lister holds no names, so the optional secret counts as missing. It does not stop the
    // launch.
    settings.secret_lister = std::make_shared<FakeSecretLister>();
    auto log = std::make_shared<LogCapture>();
    // One entry is missing in Vault and the other belongs to the proxy, so each of the two records
    // below must name exactly one of them.
    Start s =
        start(hosted("s-1", {secret("extra", "env", "EXTRA", false), secret("tok", "header")}),
              settings, "{{.SecretBlocks}}", trevask::testing::CaptureLogger(log));
    ASSERT_TRUE(s.answer && s.launched);
    EXPECT_EQ(s.launched->SecretBlocks, "");  // nothing found: no vault block either

    auto warned = log->WithMessage("Optional secrets missing in Vault, launching without them");
    // All missing optional names share a single warning, whose secrets field is an array.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warn");
    EXPECT_EQ(warned[0]["secrets"], nlohmann::json::array({"extra"}));
    auto skipped = log->WithMessage("Secrets not injected into the job skipped");
    ASSERT_EQ(skipped.size(), 1u);
    // Skipping a proxy secret is normal and needs nobody to act, hence the lower level.
    EXPECT_EQ(skipped[0]["level"], "debug");
    EXPECT_EQ(skipped[0]["secrets"], nlohmann::json::array({"tok"}));
}

// With injection off, or for a remote server, the template is carried as data only.
TEST(SecretLaunch, NothingIsAskedWhileInjectionIsOffOrForRemoteServers) {
    auto lister = std::make_shared<FakeSecretLister>();
    // An invalid entry and no placeholder: harmless while nothing is injected.
    model::ProvisionRequest req = hosted("s-1", {secret("api_key", "env", "not a name")});
    // No prefix, role or policies are set, which leaves injection off. The lister is still
    // supplied, so that a question to Vault would show up in its record.
    ExecutionSettings off;
    off.secret_lister = lister;
    Start s = start(req, off, "job {}");
    ASSERT_TRUE(s.answer && s.launched);
    // Null says that no plan was made at all, as opposed to a plan that came out empty.
    EXPECT_TRUE(s.launched->Secrets.is_null());

    // Copies the settings with the same lister, so the final check covers both starts. This time
    // injection is on, and only the request being for a remote server keeps Vault out of it.
    ExecutionSettings on = off;
    on.secrets = {.prefix = "p", .nomad_role = "r"};
    req.IsTrevaskInstance = false;
    req.RemoteURL = "https://mcp.example.com";
    EXPECT_TRUE(start(req, on, "job {}").answer);
    EXPECT_TRUE(lister->asked.empty());
}

}  // namespace
}  // namespace trevask::execution::service
