#include "common/vault/client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/http_server.hpp"

namespace trevask::vault {
namespace {

class VaultClientTest : public ::testing::Test {
 protected:
    VaultClientTest() {
        auto r = std::make_shared<http::Router>();
        r->SetMode(http::Mode::kRelease);
        r->GET("/v1/sys/health", [this](http::RequestContext& c) {
            namespace_seen_ = c.Req().headers.Find("X-Vault-Namespace").value_or("<none>");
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
    cfg.TLSInsecure = true;
    EXPECT_FALSE((*NewClient(cfg))->HTTPOptions().verify_tls);

    cfg.Address = "";
    auto missing = NewClient(cfg);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("failed to create vault client: "));
}

TEST_F(VaultClientTest, RepeatsRequestsThatHitAServerError) {
    failures_left_ = 1;
    auto client = NewClient(config());
    EXPECT_TRUE((*client)->Health(Context::Background()));

    failures_left_ = 5;
    auto failed = (*client)->Health(Context::Background());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "vault health endpoint returned status 500");
}

}  // namespace
}  // namespace trevask::vault
