/*
 * Drives the AuthMiddleware stage through a router and checks the status, the JSON body, the log
 * records and the context values that a handler behind it can read. The fixture builds a router
 * from an AuthConfig, Serve sends one Call through it, the handler copies what it finds into seen,
 * and log output lands in capture. Both seen and capture last for the whole test, so a test that
 * sends several requests must reset them or allow for what has piled up. FakeProvider gives a
 * fixed answer, while the last test uses NewAuthProvider against a simulated issuer.
 */
#include "common/middleware/auth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/auth/context.hpp"
#include "common/auth/idp.hpp"
#include "tests/auth/keys.hpp"
#include "tests/middleware/chain.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::middleware {
namespace {

using nlohmann::json;
using testing::Call;
using testing::NewRouter;
using testing::Serve;

// Answers every token with the same result and remembers what it was asked.
class FakeProvider final : public auth::Provider {
 public:
    explicit FakeProvider(Result<auth::Claims> answer) : answer_(std::move(answer)) {}
    std::string GetName() const override { return "fake"; }
    std::string GetIssuer() const override { return "https://idp.test"; }
    std::vector<std::string> GetAudience() const override { return {"api"}; }
    Result<auth::Claims> ValidateToken(const Context&, std::string_view token) override {
        // The view refers to the caller's buffer, so the text is copied to stay readable after the
        // request has ended.
        tokens.emplace_back(token);
        return answer_;
    }

    // Kept in order of arrival and byte for byte, so stray spaces stay visible to a test.
    std::vector<std::string> tokens;

 private:
    // Holds claims or an error, which lets one class play both the accepting and the rejecting
    // provider.
    Result<auth::Claims> answer_;
};

// UserID and Subject differ, so finding "u-1" in the context shows which of the two was used.
const auth::Claims kClaims{.Issuer = "https://idp.test",
                           .Subject = "s-1",
                           .UserID = "u-1",
                           .Username = "ada",
                           .Roles = {"admin"},
                           .Group = {"eng"}};

// What the handler behind the stage saw.
struct Seen {
    bool reached = false;
    // Null until the handler finds claims. It then points at the fixture's seen_claims and not
    // into the request context, which is gone once Serve returns.
    const auth::Claims* claims = nullptr;
    std::string token, user_id;
    std::vector<std::string> groups;
};

class AuthMiddlewareTest : public ::testing::Test {
 protected:
    // A router with the stage on /v1 and on /health, like a group whose paths include both.
    std::shared_ptr<http::Router> Router(AuthConfig config) {
        auto router = NewRouter();
        // The lambda holds the fixture's this pointer, so the router must not serve requests after
        // the test object is destroyed.
        auto handler = [this](http::RequestContext& c) {
            seen.reached = true;
            // Value yields null for an absent key, so a request that skipped authentication leaves
            // the matching field of seen at its default.
            if (const auth::Claims* claims = c.Ctx().Value(auth::kClaimsKey)) {
                seen_claims = *claims;
                seen.claims = &seen_claims;
            }
            if (const std::string* token = c.Ctx().Value(auth::kTokenKey)) {
                seen.token = *token;
            }
            if (const std::string* id = c.Ctx().Value(auth::kUserIDKey)) {
                seen.user_id = *id;
            }
            if (const auto* groups = c.Ctx().Value(auth::kGroupsKey)) {
                seen.groups = *groups;
            }
            c.String(200, "ok");
        };
        // The stage is attached per route, ahead of the handler. "/health/deep" lies below a
        // skipped path and shows whether skipping works by prefix or by whole path.
        for (std::string path : {"/v1/instances", "/health", "/health/deep", "/swagger"}) {
            router->Handle("GET", path, {AuthMiddleware(config), handler});
            // With a real OPTIONS route, a 200 can be traced to the handler through seen.reached,
            // not just to the stage.
            router->Handle("OPTIONS", path, {AuthMiddleware(config), handler});
        }
        return router;
    }

    // Leaves SkipPaths untouched, so the defaults apply unless a test sets them. A null provider
    // is a valid argument and stands for a service without authentication configured.
    AuthConfig Config(std::shared_ptr<auth::Provider> provider, bool detailed = false) {
        AuthConfig config;
        config.AuthProvider = std::move(provider);
        config.DetailedErrors = detailed;
        config.Logger = testing_log;
        return config;
    }

    static Call Get(std::string path, std::string authorization = "") {
        Call call{.method = "GET", .path = std::move(path)};
        // An empty argument leaves the header out altogether; it does not send a header with an
        // empty value.
        if (!authorization.empty()) {
            call.headers.Set("Authorization", authorization);
        }
        return call;
    }

    static json Body(const http::Response& resp) { return json::parse(resp.body); }
    static json Refusal(std::string message) {
        // nlohmann turns a list of pairs that start with strings into an object, here {"success":
        // false, "error": message}.
        return {{"success", false}, {"error", std::move(message)}};
    }

    // Must stay declared before testing_log: members are initialised in declaration order, and
    // CaptureLogger reads this pointer.
    std::shared_ptr<trevask::testing::LogCapture> capture =
        std::make_shared<trevask::testing::LogCapture>();
    logger::Logger testing_log = trevask::testing::CaptureLogger(capture);
    Seen seen;
    auth::Claims seen_claims;
};

// Rows that fail two checks at once fix the order of the checks. With neither header nor provider
// the answer is 401 and not 500, so the header is examined before the provider. OPTIONS and
// "/health" succeed with a null provider, so both are let through before either check.
TEST_F(AuthMiddlewareTest, ChecksRunInOrder) {
    auto valid = std::make_shared<FakeProvider>(kClaims);
    const struct {
        std::string name;
        std::shared_ptr<auth::Provider> provider;
        Call call;
        int status;
        json body;  // null: the handler answered
    } cases[] = {
        {"OPTIONS without a header",
         nullptr,
         {.method = "OPTIONS", .path = "/v1/instances"},
         200,
         nullptr},
        {"skip path", nullptr, Get("/health"), 200, nullptr},
        {"skip paths match whole paths only", valid, Get("/health/deep"), 401,
         Refusal("authentication required")},
        {"no header", valid, Get("/v1/instances"), 401, Refusal("authentication required")},
        {"no header and no provider", nullptr, Get("/v1/instances"), 401,
         Refusal("authentication required")},
        {"lower-case scheme", valid, Get("/v1/instances", "bearer abc"), 401,
         Refusal("invalid authorization header format")},
        {"bare scheme", valid, Get("/v1/instances", "Bearer"), 401,
         Refusal("invalid authorization header format")},
        {"scheme and space only", valid, Get("/v1/instances", "Bearer "), 401,
         Refusal("invalid authorization header format")},
        {"basic credentials", valid, Get("/v1/instances", "Basic dXNlcjpwdw=="), 401,
         Refusal("invalid authorization header format")},
        {"no provider", nullptr, Get("/v1/instances", "Bearer abc"), 500,
         Refusal("authentication service not configured")},
        {"valid token", valid, Get("/v1/instances", "Bearer abc"), 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the rows, so reached would otherwise still be true from the
        // first row and fail the refusals after it.
        seen = {};
        http::Response resp = Serve(*Router(Config(c.provider)), c.call);
        EXPECT_EQ(resp.status, c.status);
        // A null expected body means the handler answered. Tying reached to it also catches a
        // stage that writes a refusal but lets the handler run.
        EXPECT_EQ(seen.reached, c.body.is_null());
        if (!c.body.is_null()) {
            EXPECT_EQ(Body(resp), c.body);
            // Comparing parsed JSON ignores member order, so the raw text is checked too. A plain
            // nlohmann::json object sorts its keys and would print "error" before "success".
            EXPECT_TRUE(resp.body.starts_with(R"({"success":false,"error":)")) << resp.body;
            EXPECT_FALSE(resp.headers.Has("WWW-Authenticate"));
        }
    }
}

TEST_F(AuthMiddlewareTest, RefusalsAreLoggedWithThePathAndClientAddress) {
    // Without a provider, the three requests below stop at three different checks: absent header,
    // wrong scheme, absent provider. They share one capture, so a count of 1 per message shows
    // that none of them also logs another's refusal.
    auto router = Router(Config(nullptr));
    Serve(*router, Get("/v1/instances"));
    Serve(*router, Get("/v1/instances", "Token abc"));
    Serve(*router, Get("/v1/instances", "Bearer abc"));

    auto missing = capture->WithMessage("Missing authorization header");
    // ASSERT ends the test here on a wrong count, before missing[0] could index an empty result.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["level"], "warn");
    EXPECT_EQ(missing[0]["path"], "/v1/instances");
    EXPECT_EQ(missing[0]["remote_addr"], "10.0.0.7");
    auto format = capture->WithMessage("Invalid authorization header format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0]["level"], "warn");
    auto no_provider = capture->WithMessage("Auth provider not configured");
    ASSERT_EQ(no_provider.size(), 1u);
    EXPECT_EQ(no_provider[0]["level"], "error");
}

TEST_F(AuthMiddlewareTest, ExplicitSkipPathsReplaceTheDefaults) {
    AuthConfig none = Config(std::make_shared<FakeProvider>(kClaims));
    // An explicitly empty list differs from a field left alone: no path is skipped, so "/health"
    // now needs a token.
    none.SkipPaths = std::vector<std::string>{};
    EXPECT_EQ(Serve(*Router(none), Get("/health")).status, 401);

    // The copy keeps the provider, so the 401 for "/health" comes from the absent header and not
    // from a missing provider. The list is used as given and not merged with the defaults.
    AuthConfig swagger_only = none;
    swagger_only.SkipPaths = std::vector<std::string>{"/swagger"};
    EXPECT_EQ(Serve(*Router(swagger_only), Get("/health")).status, 401);
    EXPECT_EQ(Serve(*Router(swagger_only), Get("/swagger")).status, 200);

    EXPECT_EQ(DefaultAuthConfig().SkipPaths, (std::vector<std::string>{"/health", "/swagger"}));
}

TEST_F(AuthMiddlewareTest, TheTokenIsPassedOnAsSent) {
    auto provider = std::make_shared<FakeProvider>(kClaims);
    auto router = Router(Config(provider));
    // One space ends the scheme and the second belongs to the token, which gives " spaced". The
    // trailing space in the next request survives in the same way.
    Serve(*router, Get("/v1/instances", "Bearer  spaced"));
    Serve(*router, Get("/v1/instances", "Bearer a.b.c "));
    EXPECT_EQ(provider->tokens, (std::vector<std::string>{" spaced", "a.b.c "}));
}

TEST_F(AuthMiddlewareTest, SuccessPutsClaimsUserAndTokenIntoTheRequestContext) {
    auto router = Router(Config(std::make_shared<FakeProvider>(kClaims)));
    http::Response resp = Serve(*router, Get("/v1/instances", "Bearer tok-1"));
    EXPECT_EQ(resp.status, 200);
    ASSERT_NE(seen.claims, nullptr);
    EXPECT_EQ(*seen.claims, kClaims);
    // The token is stored without its "Bearer " prefix.
    EXPECT_EQ(seen.token, "tok-1");
    EXPECT_EQ(seen.user_id, "u-1");
    EXPECT_EQ(seen.groups, std::vector<std::string>{"eng"});
}

TEST_F(AuthMiddlewareTest, RejectedTokensAnswerInvalidTokenUnlessErrorsAreDetailed) {
    // The text becomes "IDP token is invalid: invalid audience", the form expected in the log and
    // in the detailed answer.
    Error why = Errorf("{}: invalid audience", auth::ErrIDPTokenInvalid);
    auto provider = std::make_shared<FakeProvider>(why);
    for (bool detailed : {false, true}) {
        SCOPED_TRACE(detailed);
        // Records from the first pass would otherwise make the count below 2.
        capture->Clear();
        http::Response resp =
            Serve(*Router(Config(provider, detailed)), Get("/v1/instances", "Bearer tok"));
        EXPECT_EQ(resp.status, 401);
        EXPECT_EQ(Body(resp), Refusal(detailed ? why.Text() : "invalid token"));
        EXPECT_FALSE(seen.reached);

        auto records = capture->WithMessage("Token validation failed");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["level"], "warn");
        EXPECT_EQ(records[0]["path"], "/v1/instances");
        EXPECT_EQ(records[0]["remote_addr"], "10.0.0.7");
        // The full reason is logged in both modes, so the cause can still be found when the client
        // was told just "invalid token".
        EXPECT_EQ(records[0]["error_details"], "IDP token is invalid: invalid audience");
        EXPECT_EQ(records[0]["error"], "IDP token is invalid: invalid audience");
    }
}

TEST_F(AuthMiddlewareTest, TheHeadersRecordNeverContainsCredentials) {
    const std::string token = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.c2lnbmF0dXJl";
    // Covers an accepted and a rejected token, with detailed errors switched on, so the log output
    // of both outcomes is searched.
    for (auto answer : {Result<auth::Claims>(kClaims),
                        Result<auth::Claims>(Error::New("token signature is invalid"))}) {
        capture->Clear();
        Call call = Get("/v1/instances", "Bearer " + token);
        // Adds a second value under a differently cased name. Both must end up under the one
        // "Authorization" entry.
        call.headers.Add("authorization", "Bearer second-" + token);
        call.headers.Set("Cookie", "session=" + token);
        call.headers.Set("x-request-id", "r-1");
        Serve(*Router(Config(std::make_shared<FakeProvider>(answer), true)), call);

        // Searches the whole captured text and not just the headers record, so a token in another
        // message fails the test too.
        EXPECT_EQ(capture->Text().find("c2VjcmV0LXBheWxvYWQ"), std::string::npos)
            << capture->Text();
        auto records = capture->WithMessage("headers");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["level"], "debug");
        // Names appear in canonical case, and masking works per value: two Authorization values
        // give two masks. The request id stays readable.
        EXPECT_EQ(records[0]["headers"],
                  json({{"Authorization", {kMaskedHeaderValue, kMaskedHeaderValue}},
                        {"Cookie", {kMaskedHeaderValue}},
                        {"X-Request-Id", {"r-1"}}}));
    }
}

// The stage in front of the real validator and a simulated identity provider.
TEST_F(AuthMiddlewareTest, ProductionAndDevelopmentAnswersForAWrongIssuer) {
    const auto& keys = trevask::testing::Keys::Get();
    sim::IDPSimulator idp;
    idp.SetKeys({keys.primary});
    auto provider = auth::NewAuthProvider(
        {.Issuer = idp.Issuer(), .Audience = {"api"}, .CacheTTL = std::chrono::hours(1)});
    ASSERT_TRUE(provider);
    // A trailing slash is the sole difference from the configured issuer, so the refusal shows
    // that issuers are compared exactly.
    std::string token =
        keys.primary.Sign({{"iss", idp.Issuer() + "/"}, {"aud", "api"}, {"sub", "s-1"}});

    for (bool detailed : {false, true}) {
        SCOPED_TRACE(detailed);
        http::Response resp =
            Serve(*Router(Config(*provider, detailed)), Get("/v1/instances", "Bearer " + token));
        EXPECT_EQ(resp.status, 401);
        EXPECT_EQ(Body(resp), Refusal(detailed ? "IDP token is invalid: invalid issuer, expected " +
                                                     idp.Issuer() + " got " + idp.Issuer() + "/"
                                               : "invalid token"));
    }
    // Same key, audience and subject with the exact issuer: the 200 pins the earlier refusal on
    // the slash.
    std::string valid = keys.primary.Sign({{"iss", idp.Issuer()}, {"aud", "api"}, {"sub", "s-1"}});
    EXPECT_EQ(Serve(*Router(Config(*provider)), Get("/v1/instances", "Bearer " + valid)).status,
              200);
    // The token names no user besides "sub", so the subject serves as the user id.
    EXPECT_EQ(seen.user_id, "s-1");
}

}  // namespace
}  // namespace trevask::middleware
