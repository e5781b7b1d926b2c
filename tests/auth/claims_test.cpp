/*
 * Tests how token claims are read from JSON, written back to JSON and placed in a request context.
 * The reading tests compare whole records and exact error texts, so a changed default or wording
 * shows up here. The context test checks both the full claims record and the single values derived
 * from it.
 */
#include "common/auth/claims.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/auth/context.hpp"

namespace trevask::auth {
namespace {

using nlohmann::json;

TEST(ClaimsFromJSON, ReadsEveryClaim) {
    auto c = ClaimsFromJSON(json::parse(R"({
        "iss": "https://idp/realms/r", "sub": "s-1", "aud": "api", "exp": 1700000300,
        "nbf": 1700000000.9, "iat": 1700000000, "jti": "j-1", "user_id": "u-1",
        "username": "ada", "email": "ada@example.com", "roles": ["admin", "dev"],
        "group": ["eng"], "token_type": "Bearer", "tenant_id": "t-1", "resource": "r",
        "scope": "openid email", "preferred_username": "ada.l", "given_name": "Ada",
        "family_name": "Lovelace", "email_verified": true, "name": "Ada Lovelace", "azp": "web",
        "unknown": {"ignored": [1, 2]}, "resource_access": null})"));
    ASSERT_TRUE(c) << c.error().Text();
    // The payload covers the lenient cases too: a single text for "aud" becomes a list of one, the
    // fraction of "nbf" is dropped (1700000000.9 reads as 1700000000), and an unknown member or a
    // null one causes no error.
    Claims want{.Issuer = "https://idp/realms/r",
                .Subject = "s-1",
                .Audience = {"api"},
                .ExpiresAt = Time::FromUnix(1700000300),
                .NotBefore = Time::FromUnix(1700000000),
                .IssuedAt = Time::FromUnix(1700000000),
                .ID = "j-1",
                .UserID = "u-1",
                .Username = "ada",
                .Email = "ada@example.com",
                .Roles = {"admin", "dev"},
                .Group = {"eng"},
                .TokenType = "Bearer",
                .TenantID = "t-1",
                .Resource = "r",
                .Scope = "openid email",
                .PreferredUsername = "ada.l",
                .GivenName = "Ada",
                .FamilyName = "Lovelace",
                .EmailVerified = true,
                .Name = "Ada Lovelace",
                .AuthorizedParty = "web"};
    EXPECT_EQ(*c, want);
    // The JSON form reads back to the same record; "aud" is written as a list.
    json back = ClaimsToJSON(want);
    EXPECT_EQ(back["aud"], json::array({"api"}));
    EXPECT_EQ(ClaimsFromJSON(back).value(), want);
}

// Each payload has one fault, and the message has to name the member. For roles it also gives the
// index, counted from 0, so the number in second place is "roles[1]". The values 1e300 and
// 18446744073709551615 (2^64 - 1) are valid JSON numbers, hence a range error and not a type
// error.
TEST(ClaimsFromJSON, RefusesMembersOfTheWrongType) {
    const struct {
        std::string payload, want;
    } cases[] = {
        {R"({"aud": 5})", R"(member "aud" is not a text or a list of texts)"},
        {R"({"aud": ["a", 5]})", R"(member "aud" is not a text or a list of texts)"},
        {R"({"exp": "soon"})", R"(member "exp" is not a number)"},
        {R"({"nbf": 1e300})", R"(member "nbf" is not a number of seconds within range)"},
        {R"({"iat": 18446744073709551615})",
         R"(member "iat" is not a number of seconds within range)"},
        {R"({"roles": "admin"})", R"(member "roles" is string, not a list)"},
        {R"({"roles": ["admin", 1]})", R"(member "roles[1]" is number, not text)"},
        {R"({"email_verified": "yes"})", R"(member "email_verified" is string, not a boolean)"},
        {R"({"sub": 12})", R"(member "sub" is number, not text)"},
        {R"([1])", "claims must be a JSON object"},
    };
    for (const auto& c : cases) {
        // Adds the payload to a failure's output, as the loop's assertions share the same source
        // lines.
        SCOPED_TRACE(c.payload);
        auto claims = ClaimsFromJSON(json::parse(c.payload));
        // Ends the whole test on failure, since there would be no error to read below.
        ASSERT_FALSE(claims);
        EXPECT_EQ(claims.error().Text(), c.want);
    }
}

TEST(ClaimsToJSON, LeavesOutEmptyMembers) {
    // A default record gives an empty object, so unset times and a false EmailVerified are left
    // out as well as empty texts and lists.
    EXPECT_EQ(ClaimsToJSON(Claims{}), json::object());
    EXPECT_EQ(ClaimsToJSON(Claims{.Subject = "s", .Roles = {"r"}}),
              json({{"sub", "s"}, {"roles", {"r"}}}));
}

TEST(WithClaims, PutsTheUserAndTheClaimsIntoTheContext) {
    Context base = Context::Background();
    // A null pointer must hand back the very same context state, not a new layer without values.
    EXPECT_EQ(detail::stateOf(WithClaims(base, nullptr)), detail::stateOf(base));
    EXPECT_EQ(detail::stateOf(WithUser(base, nullptr)), detail::stateOf(base));

    Claims claims{.Subject = "s-1",
                  .UserID = "u-1",
                  .Username = "ada",
                  .Email = "ada@example.com",
                  .Roles = {"admin"},
                  .Group = {"eng", "ops"},
                  .TenantID = "t-1"};
    Context ctx = WithClaims(base, &claims);
    // Stops the test before the pointer is dereferenced in the next check.
    ASSERT_NE(ctx.Value(kClaimsKey), nullptr);
    EXPECT_EQ(*ctx.Value(kClaimsKey), claims);
    EXPECT_EQ(*ctx.Value(kUserIDKey), "u-1");
    EXPECT_EQ(*ctx.Value(kUsernameKey), "ada");
    EXPECT_EQ(*ctx.Value(kEmailKey), "ada@example.com");
    EXPECT_EQ(*ctx.Value(kRolesKey), std::vector<std::string>{"admin"});
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*ctx.Value(kGroupsKey), (std::vector<std::string>{"eng", "ops"}));
    EXPECT_EQ(*ctx.Value(kTenantIDKey), "t-1");
    // Claims do not carry the raw token, so its key stays unset.
    EXPECT_EQ(ctx.Value(kTokenKey), nullptr);

    // A key of another component with the same name reads nothing.
    static constexpr ContextKey<std::string> kForeignUserID{"user_id"};
    // The context does hold a user ID under kUserIDKey, so a null here shows that the lookup goes
    // by more than the key's name.
    EXPECT_EQ(ctx.Value(kForeignUserID), nullptr);
}

}  // namespace
}  // namespace trevask::auth
