/*
 * Tests the Vault client over HTTP against two kinds of server: a small router that serves only
 * the health endpoint, and a simulator that holds secrets and checks tokens. The first shows which
 * headers, TLS settings and retries the client uses. The second covers listing names and reading
 * single fields, where errors must name the path but not reveal tokens or values. The last test
 * covers where the token comes from, using the process environment and a temporary file.
 */
#include "common/vault/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "tests/sim/vault_sim.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::vault {
namespace {

// Serves a health endpoint whose first failures_left_ answers are errors, and remembers the
// namespace header of the latest request. The handler uses the fixture's fields through this, so
// server_ is declared last and destroyed before them.
class VaultClientTest : public ::testing::Test {
 protected:
    VaultClientTest() {
        auto r = std::make_shared<http::Router>();
        r->SetMode(http::Mode::kRelease);
        r->GET("/v1/sys/health", [this](http::RequestContext& c) {
            // The placeholder tells a header that was not sent from one sent with some value.
            namespace_seen_ = c.Req().headers.Find("X-Vault-Namespace").value_or("<none>");
            // The count drops on each request, even below zero: with 1, the first request gets 500
            // and the second gets 200.
            if (failures_left_-- > 0) {
                c.String(500, "internal");
                return;
            }
            c.JSON(200, nlohmann::json{{"initialized", true},
                                       {"sealed", false},
                                       {"standby", false},
                                       {"version", "1.15.0"},
                                       {"cluster_name", "vault-cluster"}});
        });
        server_ = std::make_unique<testing::TestHTTPServer>(r);
    }

    Config config() const {
        Config cfg;
        cfg.Address = server_->URL();
        cfg.Timeout = std::chrono::seconds(5);
        cfg.MaxRetries = 1;
        cfg.JWTRole = "execution";
        cfg.SecretEngine = {.Type = "kv", .Version = 2, .Path = "secret"};
        return cfg;
    }

    std::string namespace_seen_;
    std::atomic<int> failures_left_{0};
    std::unique_ptr<testing::TestHTTPServer> server_;
};

TEST_F(VaultClientTest, SendsTheNamespaceOnlyWhenSet) {
    Config cfg = config();
    auto plain = NewClient(cfg);
    ASSERT_TRUE(plain);
    auto health = (*plain)->Health(Context::Background());
    ASSERT_TRUE(health) << health.error().Text();
    EXPECT_TRUE(health->initialized);
    EXPECT_EQ(health->version, "1.15.0");
    EXPECT_EQ(namespace_seen_, "<none>");

    cfg.Namespace = "trevask";
    auto scoped = NewClient(cfg);
    ASSERT_TRUE((*scoped)->Health(Context::Background()));
    EXPECT_EQ(namespace_seen_, "trevask");
}

TEST_F(VaultClientTest, KeepsItsSettingsAndVerifiesTLSUnlessTold) {
    Config cfg = config();
    auto client = NewClient(cfg);
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->HTTPOptions().verify_tls);
    EXPECT_EQ((*client)->GetConfig().JWTRole, "execution");
    EXPECT_EQ((*client)->GetConfig().SecretEngine.Path, "secret");
    // The first client was built with checking on; only a config that asks for it turns
    // certificate checks off.
    cfg.TLSInsecure = true;
    EXPECT_FALSE((*NewClient(cfg))->HTTPOptions().verify_tls);

    cfg.Address = "";
    auto missing = NewClient(cfg);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("failed to create vault client: "));
}

TEST_F(VaultClientTest, RepeatsRequestsThatHitAServerError) {
    // One failure fits within the single retry set in config(), so the caller sees success. Five
    // outlast it, and the status of the failed answer becomes the error.
    failures_left_ = 1;
    auto client = NewClient(config());
    EXPECT_TRUE((*client)->Health(Context::Background()));

    failures_left_ = 5;
    auto failed = (*client)->Health(Context::Background());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "vault health endpoint returned status 500");
}

// Runs against a simulator that knows two tokens, one of them meant for listing only. Each call to
// list() builds a new client, so a test can choose the token per request.
class ListSecretsTest : public ::testing::Test {
 protected:
    Result<std::vector<std::string>> list(std::string token, std::string_view mount,
                                          std::string_view path) {
        Config cfg;
        cfg.Address = vault_.URL();
        cfg.Timeout = std::chrono::seconds(5);
        cfg.Token = std::move(token);
        auto client = NewClient(cfg);
        // ASSERT_TRUE would not compile here, since it returns without a value and this function
        // has a result.
        EXPECT_TRUE(client);
        return (*client)->ListSecrets(Context::Background(), mount, path);
    }

    sim::VaultSim vault_{{.token = "nomad-token", .list_token = "s.list-only"}};
};

TEST_F(ListSecretsTest, ListsNamesWithTheServicesToken) {
    vault_.Put("secret/trevask/servers/s-1/api_key", {{"value", "never-read"}});
    vault_.Put("secret/trevask/servers/s-1/cert", {{"value", "never-read"}});
    auto names = list("s.list-only", "secret", "trevask/servers/s-1");
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(*names, (std::vector<std::string>{"api_key", "cert"}));

    // Nothing is stored under s-2, and that counts as an empty list rather than an error.
    auto none = list("s.list-only", "secret", "trevask/servers/s-2");
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());

    // Both listings are checked here. The shared prefix ends in "s-" to match s-1 and s-2, and the
    // metadata segment shows that names are listed without reading any value.
    for (const sim::RecordedRequest& req : vault_.Requests()) {
        EXPECT_EQ(req.headers.Get("X-Vault-Token"), "s.list-only");
        EXPECT_TRUE(req.target.starts_with("/v1/secret/metadata/trevask/servers/s-")) << req.target;
    }
}

TEST_F(ListSecretsTest, FailuresSayWhyAndNeverShowTheToken) {
    auto denied = list("s.wrong", "secret", "trevask/servers/s-1");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Text(),
              "failed to list vault secrets at secret/metadata/trevask/servers/s-1: permission "
              "denied");

    // During the outage the error must carry the HTTP status, yet leave out the token that went
    // with the request.
    vault_.SetOutage(true);
    auto sealed = list("s.list-only", "secret", "trevask/servers/s-1");
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().Text().find("status 503"), std::string::npos);
    EXPECT_EQ(sealed.error().Text().find("s.list-only"), std::string::npos);
    vault_.SetOutage(false);

    // Counted after the earlier requests, so any growth comes from the loop. A parent segment, a
    // trailing slash, a space or a query in the path must each be refused before anything is sent;
    // otherwise they could change which URL is asked for.
    const size_t sent = vault_.Requests().size();
    for (auto [mount, path] : std::vector<std::pair<std::string, std::string>>{
             {"secret", "trevask/servers/../other"},
             {"secret", "trevask/servers/s-1/"},
             {"secret", "trevask/servers/s 1"},
             {"secret", "trevask/servers/s-1?list=false#"},
             {"secret/", "p"},
             {"", "p"},
         }) {
        SCOPED_TRACE(mount + " " + path);
        EXPECT_FALSE(list("s.list-only", mount, path));
    }
    EXPECT_EQ(vault_.Requests().size(), sent) << "an invalid path is never requested";
}

TEST_F(ListSecretsTest, AnUnreachableVaultIsAnError) {
    // Built by hand because list() always points at the simulator. Creating the client succeeds
    // even though the address is unreachable, so the failure shows up only on the first request.
    Config cfg;
    cfg.Address = "http://127.0.0.1:1";
    cfg.Timeout = std::chrono::seconds(5);
    auto client = NewClient(cfg);
    ASSERT_TRUE(client);
    auto listed = (*client)->ListSecrets(Context::Background(), "secret", "p/s-1");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().Text().starts_with("failed to list vault secrets at "))
        << listed.error().Text();
}

TEST_F(ListSecretsTest, ReadsOneFieldOfTheServicesOwnSecretAndNeverQuotesIt) {
    vault_.Put("kv/trevask/registry", {{"username", "reader"}, {"password", "hunter2"}});
    Config cfg;
    cfg.Address = vault_.URL();
    cfg.Timeout = std::chrono::seconds(5);
    cfg.Token = "nomad-token";
    auto client = NewClient(cfg);
    ASSERT_TRUE(client);
    const Context& ctx = Context::Background();

    // Reads take the full API path with its data segment, while the simulator stores the same
    // secret under kv/trevask/registry.
    auto password = (*client)->ReadSecretField(ctx, "kv/data/trevask/registry", "password");
    ASSERT_TRUE(password) << password.error().Text();
    EXPECT_EQ(*password, "hunter2");

    struct Case {
        std::string path, field, error;
    };
    // A missing field, a missing secret and a malformed path give three different errors. In the
    // first case the secret does exist, so the check for its password in the text matters most
    // there.
    for (const Case& c : std::vector<Case>{
             {"kv/data/trevask/registry", "token",
              "vault secret at kv/data/trevask/registry has no text field \"token\""},
             {"kv/data/trevask/none", "password",
              "failed to read vault secret at kv/data/trevask/none: not found"},
             {"kv/data/../registry", "password", "invalid vault secret path"},
         }) {
        SCOPED_TRACE(c.path + " " + c.field);
        auto read = (*client)->ReadSecretField(ctx, c.path, c.field);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().Text().starts_with(c.error)) << read.error().Text();
        EXPECT_EQ(read.error().Text().find("hunter2"), std::string::npos);
    }
}

TEST(ReadTokenTest, TakesTheEnvironmentFirstThenTheTrimmedFile) {
    // The process id keeps test runs that share the temporary directory from using the same file.
    const auto file =
        std::filesystem::temp_directory_path() / ("vault-token-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // first read. Its leading spaces and newline must not reach the token.
    std::ofstream(file) << "  s.from-file\n";
    ::unsetenv("VAULT_TOKEN");
    EXPECT_EQ(ReadToken("").value_or("?"), "");
    EXPECT_EQ(ReadToken(file.string()).value_or("?"), "s.from-file");
    ::setenv("VAULT_TOKEN", "", 1);
    EXPECT_EQ(ReadToken(file.string()).value_or("?"), "s.from-file");
    ::setenv("VAULT_TOKEN", "s.from-env", 1);
    // The file still holds its own token here, so this result shows that the variable wins.
    EXPECT_EQ(ReadToken(file.string()).value_or("?"), "s.from-env");
    ::unsetenv("VAULT_TOKEN");
    // The variable has just been unset; with it in place the missing file would not be noticed.
    std::filesystem::remove(file);
    auto missing = ReadToken(file.string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Text().find("failed to read vault token file"), std::string::npos);
}

}  // namespace
}  // namespace trevask::vault
