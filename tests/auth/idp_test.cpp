/*
 * Checks which signed tokens an IDPProvider accepts, which exact error a refusal carries, and what
 * the provider remembers between calls. A simulated identity provider publishes the key set and
 * counts its downloads, while a manual clock supplies the time both to the provider and to the
 * claims, so expiry can be tested to the second. The IDPTest tests look at the verdict on a token;
 * those on ValidationCacheTest keep one provider across calls and read its hit and size counters.
 * The download counter tells whether a key had to be fetched on the way.
 */
#include "common/auth/idp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/auth/keys.hpp"

namespace trevask::auth {
namespace {

using nlohmann::json;
using testing::Keys;

// Second in the configured audience list, after "other-api", so a token that names it matches only
// if the provider looks past the first entry.
constexpr std::string_view kAudience = "trevask-api";

class IDPTest : public ::testing::Test {
 protected:
    // Publishes three keys but leaves out keys.stranger, so a token signed by that one finds a
    // published key under its kid and then fails the signature check. The EC key is in the set to
    // show that its ID cannot serve an RS256 token.
    void SetUp() override { idp.SetKeys({keys.primary, keys.secondary, keys.ec}); }

    IDP Settings() const {
        return IDP{.Name = "keycloak",
                   .Issuer = idp.Issuer(),
                   .Audience = {"other-api", std::string(kAudience)},
                   .CacheTTL = std::chrono::hours(1)};
    }

    // The provider works with a pointer to the fixture's clock, so it must not be used after the
    // fixture is gone. EXPECT_TRUE is used because the ASSERT_ macros return without a value and
    // do not compile in a function that has to return one.
    std::shared_ptr<IDPProvider> Provider(size_t validation_cache_size = 10000) {
        auto p = NewAuthProvider(Settings(),
                                 {.clock = &clock, .validation_cache_size = validation_cache_size});
        EXPECT_TRUE(p) << p.error().Text();
        return *p;
    }

    // Claims that pass every check, five minutes from expiry.
    json Claims() const {
        // nlohmann reads a braced list of plain strings as an array and a list of name-value pairs
        // as an object, so "roles" and "group" become arrays inside the claims object. "aud" is a
        // single text here; tests that need a list patch it in.
        return {{"iss", idp.Issuer()},        {"sub", "f3a1"},      {"aud", kAudience},
                {"exp", now() + 300},         {"iat", now()},       {"preferred_username", "ada"},
                {"email", "ada@example.com"}, {"roles", {"admin"}}, {"group", {"eng", "ops"}},
                {"tenant_id", "t-1"}};
    }
    json With(json patch) const {
        json claims = Claims();
        // A merge patch removes a member whose new value is null, replaces an array as a whole and
        // adds what is not there yet. With({{"exp", nullptr}}) therefore gives claims without
        // "exp", not claims with a null in it.
        claims.merge_patch(patch);
        return claims;
    }
    // Whole seconds, as the token's time claims are written. The value stays the same until a test
    // moves the clock, so claims built at two places in a test agree.
    int64_t now() const { return clock.Now().Unix(); }

    const Keys& keys = Keys::Get();
    sim::IDPSimulator idp;
    ManualClock clock;
};

// Each bad setting lacks exactly one thing, so the error text can be tied to it. The valid
// provider at the end has an empty key cache and has caused no download: keys are fetched by the
// first validation that needs one, and construction works without reaching the identity provider.
TEST_F(IDPTest, NewAuthProviderNeedsAnIssuerAndAnAudienceAndMakesNoRequest) {
    IDP no_issuer = Settings();
    no_issuer.Issuer.clear();
    IDP no_audience = Settings();
    no_audience.Audience.clear();
    const struct {
        std::string name;
        IDP settings;
        std::string want;
    } cases[] = {
        {"no issuer", no_issuer, "IDP configuration error: issuer is required"},
        {"no audience", no_audience, "IDP configuration error: at least one audience is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = NewAuthProvider(c.settings);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().Text(), c.want);
        EXPECT_TRUE(Is(p.error(), ErrIDPConfig));
    }

    auto p = NewAuthProvider(Settings());
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->GetName(), "keycloak");
    EXPECT_EQ((*p)->GetIssuer(), idp.Issuer());
    EXPECT_EQ((*p)->GetAudience(), (std::vector<std::string>{"other-api", "trevask-api"}));
    EXPECT_EQ((*p)->JWKSURI(), idp.Issuer() + "/protocol/openid-connect/certs");
    EXPECT_EQ((*p)->CacheSize(), 0u);
    EXPECT_EQ(idp.Downloads(), 0);
}

// Runs each token through a provider of its own and compares the verdict, the full error text, the
// sentinel and the download count. The count shows how far a token got: one refused for its
// format, its alg or a missing or non-text kid costs no download, while an unknown kid, a bad
// signature or a failed claim is found only once the key set is there.
TEST_F(IDPTest, TokenCases) {
    const std::string iss = idp.Issuer();
    // Common start of the refusals raised while the key is being chosen: an alg outside the RS
    // family, an unusable kid or a failed lookup. They count as unverifiable rather than as a bad
    // signature, because no signature has been compared yet.
    const std::string keyfunc =
        "failed to parse token: token is unverifiable: error while "
        "executing keyfunc: ";
    // Both this header and the next name key-1, which is published, so it is the alg and not the
    // kid that gets the tokens refused.
    const json hs_header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "key-1"}};
    const json none_header = {{"alg", "none"}, {"typ", "JWT"}, {"kid", "key-1"}};
    // Appended rather than written "HTTP" + ...: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for operator+ of a literal and a temporary string.
    const std::string upper_scheme_iss = std::string("HTTP").append(iss, 4);
    // The space becomes part of the header segment, so decoding stops at its byte 0. This pins
    // down that the provider does not trim the token for its caller.
    const std::string leading_space = std::string(" ").append(keys.primary.Sign(Claims()));
    // The time rows set the limits: nbf equal to now passes, exp equal to now is expired, and so
    // is now + 0.5, since the fraction does not count. A missing exp is accepted. When exp and nbf
    // both fail, the two texts are joined and the row looks for the broader ErrTokenInvalidClaims.
    // For the audience, an azp that names a configured one is enough even if aud matches none.
    const struct {
        std::string name;
        std::string token;
        std::string want_error;  // empty: accepted
        // Compared for refused tokens only; accepted rows leave it empty.
        Error want_sentinel;
        // False for tokens refused before a key is looked up. Accepted rows keep the default too,
        // because their provider starts without keys.
        bool downloads = true;
    } cases[] = {
        {"RS256", keys.primary.Sign(Claims(), "RS256"), "", {}},
        {"RS384", keys.primary.Sign(Claims(), "RS384"), "", {}},
        {"RS512", keys.secondary.Sign(Claims(), "RS512"), "", {}},
        {"aud is a list with a match",
         keys.primary.Sign(With({{"aud", {"billing", kAudience}}})),
         "",
         {}},
        {"azp names a configured audience",
         keys.primary.Sign(With({{"aud", {"billing"}}, {"azp", kAudience}})),
         "",
         {}},
        {"no exp", keys.primary.Sign(With({{"exp", nullptr}})), "", {}},
        {"nbf is now", keys.primary.Sign(With({{"nbf", now()}})), "", {}},
        {"iat in the future is not checked",
         keys.primary.Sign(With({{"iat", now() + 3600}})),
         "",
         {}},
        {"exp with a fraction", keys.primary.Sign(With({{"exp", now() + 0.5}})),
         "failed to parse token: token has invalid claims: token is expired", ErrTokenExpired},

        {"signed by another key", keys.stranger.Sign(Claims()),
         "failed to parse token: token signature is invalid: RSA verification error",
         ErrTokenSignatureInvalid},
        {"RS384 header over an RS256 signature",
         [&] {
             // Both tokens carry the same claims, as the clock stands still, and differ in the
             // header and signature. The first part keeps "header.claims" of the RS384 token
             // without the last dot; the second brings that dot along with the RS256 signature, so
             // the result has three segments again.
             std::string t = keys.primary.Sign(Claims(), "RS256");
             std::string other = keys.primary.Sign(Claims(), "RS384");
             return other.substr(0, other.rfind('.')) + t.substr(t.rfind('.'));
         }(),
         "failed to parse token: token signature is invalid: RSA verification error",
         ErrTokenSignatureInvalid},
        {"HS256 with the public modulus as secret",
         sim::SignHS256(keys.primary.JWK()["n"].get<std::string>(), hs_header, Claims()),
         keyfunc + "unexpected signing method: HS256", ErrTokenUnverifiable, false},
        {"PS256", keys.primary.Sign(Claims(), "PS256"),
         keyfunc + "unexpected signing method: PS256", ErrTokenUnverifiable, false},
        {"ES256", keys.ec.Sign(Claims(), "ES256"), keyfunc + "unexpected signing method: ES256",
         ErrTokenUnverifiable, false},
        {"none", sim::JoinToken(none_header, Claims(), ""),
         keyfunc + "unexpected signing method: none", ErrTokenUnverifiable, false},
        {"no alg", sim::JoinToken({{"kid", "key-1"}}, Claims(), "sig"),
         "failed to parse token: token is unverifiable: signing method (alg) is unspecified",
         ErrTokenUnverifiable, false},
        {"no kid", keys.primary.SignWithHeader({{"alg", "RS256"}}, Claims()),
         keyfunc + "token missing key ID (kid) in header", ErrTokenUnverifiable, false},
        {"kid is a number", keys.primary.SignWithHeader({{"alg", "RS256"}, {"kid", 1}}, Claims()),
         keyfunc + "key ID (kid) is not a string", ErrTokenUnverifiable, false},
        {"unknown kid", keys.primary.SignWithHeader({{"alg", "RS256"}, {"kid", "key-9"}}, Claims()),
         keyfunc + "failed to get public key: key with ID key-9 not found in JWKS",
         ErrTokenUnverifiable},
        {"kid of an EC key",
         keys.primary.SignWithHeader({{"alg", "RS256"}, {"kid", "ec-1"}}, Claims()),
         keyfunc + "failed to get public key: key with ID ec-1 not found in JWKS",
         ErrTokenUnverifiable},
        {"expired one second ago", keys.primary.Sign(With({{"exp", now() - 1}})),
         "failed to parse token: token has invalid claims: token is expired", ErrTokenExpired},
        {"expires now", keys.primary.Sign(With({{"exp", now()}})),
         "failed to parse token: token has invalid claims: token is expired", ErrTokenExpired},
        {"not valid for another second", keys.primary.Sign(With({{"nbf", now() + 1}})),
         "failed to parse token: token has invalid claims: token is not valid yet",
         ErrTokenNotValidYet},
        {"expired and not yet valid",
         keys.primary.Sign(With({{"exp", now() - 1}, {"nbf", now() + 1}})),
         "failed to parse token: token has invalid claims: token is expired, token is not valid "
         "yet",
         ErrTokenInvalidClaims},
        {"issuer with a trailing slash", keys.primary.Sign(With({{"iss", iss + "/"}})),
         "IDP token is invalid: invalid issuer, expected " + iss + " got " + iss + "/",
         ErrIDPTokenInvalid},
        {"issuer in other letter case", keys.primary.Sign(With({{"iss", upper_scheme_iss}})),
         "IDP token is invalid: invalid issuer, expected " + iss + " got " + upper_scheme_iss,
         ErrIDPTokenInvalid},
        {"no issuer", keys.primary.Sign(With({{"iss", nullptr}})),
         "IDP token is invalid: invalid issuer, expected " + iss + " got ", ErrIDPTokenInvalid},
        {"no audience match", keys.primary.Sign(With({{"aud", {"billing"}}, {"azp", "billing"}})),
         "IDP token is invalid: invalid audience", ErrIDPTokenInvalid},
        {"no aud and no azp", keys.primary.Sign(With({{"aud", nullptr}})),
         "IDP token is invalid: invalid audience", ErrIDPTokenInvalid},
        {"two segments", "abc.def",
         "failed to parse token: token is malformed: token contains an invalid number of "
         "segments",
         ErrTokenMalformed, false},
        {"leading space", leading_space,
         "failed to parse token: token is malformed: could not base64 decode header: illegal "
         "base64 data at input byte 0",
         ErrTokenMalformed, false},
        {"exp as text", keys.primary.Sign(With({{"exp", "tomorrow"}})),
         "failed to parse token: token is malformed: could not JSON decode claim: member \"exp\" "
         "is not a number",
         ErrTokenMalformed, false},
        {"header is not an object", sim::JoinToken(json::array({"RS256"}), Claims(), "sig"),
         "failed to parse token: token is malformed: could not JSON decode header: header must "
         "be a JSON object",
         ErrTokenMalformed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider starts with empty caches. With a shared one, the first accepted row would
        // leave the keys behind and later rows would show no download.
        auto provider = Provider();
        // The simulator lives through the whole table and keeps counting, so a row can only be
        // judged by the difference.
        int downloads_before = idp.Downloads();
        auto claims = provider->ValidateToken(Context::Background(), c.token);
        EXPECT_EQ(idp.Downloads() - downloads_before, c.downloads ? 1 : 0);
        if (c.want_error.empty()) {
            ASSERT_TRUE(claims) << claims.error().Text();
            EXPECT_EQ(claims->Issuer, iss);
            continue;
        }
        ASSERT_FALSE(claims);
        EXPECT_EQ(claims.error().Text(), c.want_error);
        // The text alone would not show this: the sentinel has to be reachable through the
        // wrapping that added the prefixes.
        EXPECT_TRUE(Is(claims.error(), c.want_sentinel));
    }
}

// Claims() has neither "username" nor "user_id", so the first token shows the fallbacks: Username
// comes from "preferred_username" and UserID from "sub". The single-text "aud" comes back as a
// list of one, and "exp" as a point in time.
TEST_F(IDPTest, ClaimsAreCompletedFromTheStandardOnes) {
    auto provider = Provider();
    auto filled = provider->ValidateToken(Context::Background(), keys.primary.Sign(Claims()));
    ASSERT_TRUE(filled) << filled.error().Text();
    EXPECT_EQ(filled->Username, "ada");
    EXPECT_EQ(filled->UserID, "f3a1");
    EXPECT_EQ(filled->Audience, std::vector<std::string>{"trevask-api"});
    EXPECT_EQ(filled->Roles, std::vector<std::string>{"admin"});
    EXPECT_EQ(filled->Group, (std::vector<std::string>{"eng", "ops"}));
    EXPECT_EQ(filled->TenantID, "t-1");
    EXPECT_EQ(filled->ExpiresAt, clock.Now().Add(std::chrono::seconds(300)));

    // The fallback sources are still in this token, with the values "ada" and "f3a1", so the
    // result shows that the token's own fields take precedence.
    auto own = provider->ValidateToken(
        Context::Background(),
        keys.primary.Sign(With({{"username", "ada.l"}, {"user_id", "u-7"}})));
    ASSERT_TRUE(own) << own.error().Text();
    EXPECT_EQ(own->Username, "ada.l");
    EXPECT_EQ(own->UserID, "u-7");
}

TEST_F(IDPTest, KeySetFailuresReachTheCallerInsideTheParseError) {
    // The token itself is good; only the key set cannot be had. The status therefore has to come
    // through three layers of text: the fetch, the key lookup and the parse.
    idp.FailWith(500);
    auto claims = Provider()->ValidateToken(Context::Background(), keys.primary.Sign(Claims()));
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().Text(),
              "failed to parse token: token is unverifiable: error while executing keyfunc: "
              "failed to get public key: failed to fetch JWKS: JWKS endpoint returned status 500");
}

// --- the cache of validations ---

class ValidationCacheTest : public IDPTest {
 protected:
    Result<auth::Claims> Validate(const std::string& token) {
        return provider->ValidateToken(Context::Background(), token);
    }

    // Initialized after the base class members, so the clock it points to exists, but before SetUp
    // has published any keys. That order works because building a provider makes no request. On
    // the way out the provider goes first, ahead of the clock.
    std::shared_ptr<IDPProvider> provider = Provider();
};

TEST_F(ValidationCacheTest, ARepeatedTokenIsAnsweredFromTheCache) {
    std::string token = keys.primary.Sign(Claims());
    auto first = Validate(token);
    ASSERT_TRUE(first) << first.error().Text();
    // The first validation stores its result but is a miss, so the counter starts moving with the
    // second call.
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);

    auto again = Validate(token);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(provider->ValidationCacheHits(), 1u);
    EXPECT_EQ(provider->ValidationCacheSize(), 1u);

    // Another token text is another entry, even for the same claims.
    ASSERT_TRUE(Validate(keys.primary.Sign(Claims(), "RS512")));
    EXPECT_EQ(provider->ValidationCacheHits(), 1u);
    EXPECT_EQ(provider->ValidationCacheSize(), 2u);
    // Both tokens are signed by the same key, so the second one needs a full validation but no new
    // key set.
    EXPECT_EQ(idp.Downloads(), 1);
}

TEST_F(ValidationCacheTest, FailedValidationsAreNotRemembered) {
    // The signature is valid and the audience is not, so the token passes the parse and is refused
    // by a later check. Even then nothing is stored, and the second call is not answered from
    // memory.
    std::string token = keys.primary.Sign(With({{"aud", "billing"}}));
    ASSERT_FALSE(Validate(token));
    ASSERT_FALSE(Validate(token));
    EXPECT_EQ(provider->ValidationCacheSize(), 0u);
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);
}

TEST_F(ValidationCacheTest, ExpiryIsCheckedOnEveryUse) {
    // Valid for ten seconds: at 9 the cache answers, at 10 exp equals now and the token is
    // expired. The key, cached for an hour, plays no part in this.
    std::string token = keys.primary.Sign(With({{"exp", now() + 10}}));
    ASSERT_TRUE(Validate(token));
    clock.Advance(std::chrono::seconds(9));
    ASSERT_TRUE(Validate(token));
    EXPECT_EQ(provider->ValidationCacheHits(), 1u);

    clock.Advance(std::chrono::seconds(1));
    auto expired = Validate(token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().Text(),
              "failed to parse token: token has invalid claims: token is expired");
    // Still the one hit from second 9: a remembered token that has expired is refused with the
    // text of the full path and is not counted as a hit.
    EXPECT_EQ(provider->ValidationCacheHits(), 1u);
}

TEST_F(ValidationCacheTest, NotBeforeIsCheckedOnEveryUse) {
    // nbf equal to now is just valid, so one second back is enough to make the token early.
    std::string token = keys.primary.Sign(With({{"nbf", now()}}));
    ASSERT_TRUE(Validate(token));
    // A clock stepped back puts the token before its "nbf" again.
    clock.Advance(-std::chrono::seconds(1));
    auto early = Validate(token);
    ASSERT_FALSE(early);
    EXPECT_TRUE(Is(early.error(), ErrTokenNotValidYet));
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);
}

TEST_F(ValidationCacheTest, AnEntryEndsWithTheCachedKeyThatVerifiedIt) {
    // Two hours of validity against one hour for the cached key, so that the key is what runs out
    // first.
    std::string token = keys.primary.Sign(With({{"exp", now() + 7200}}));
    ASSERT_TRUE(Validate(token));

    // The key's entry expires: the token takes the full path, which downloads the set again.
    clock.Advance(std::chrono::hours(1));
    // Makes the full path visible: an answer from the cache would still succeed, while a download
    // now has to fail.
    idp.FailWith(503);
    auto no_keys = Validate(token);
    ASSERT_FALSE(no_keys);
    EXPECT_EQ(no_keys.error().Text(),
              "failed to parse token: token is unverifiable: error while executing keyfunc: "
              "failed to get public key: failed to fetch JWKS: JWKS endpoint returned status 503");
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);

    // Another token brings the same key in again; it keeps its identity, so the remembered
    // result holds again without a signature check.
    idp.SetKeys({keys.primary});
    ASSERT_TRUE(Validate(keys.primary.Sign(With({{"jti", "other"}}))));
    // The first validation, the one answered with 503, which counts as well, and the renewal for
    // the other token.
    EXPECT_EQ(idp.Downloads(), 3);
    ASSERT_TRUE(Validate(token));
    EXPECT_EQ(provider->ValidationCacheHits(), 1u);
}

TEST_F(ValidationCacheTest, ANewKeyUnderTheSameIDInvalidatesRememberedTokens) {
    std::string token = keys.primary.Sign(Claims());
    ASSERT_TRUE(Validate(token));

    // The provider replaces key-1's material; a token naming a new key brings the new set in.
    json replaced = keys.secondary.JWK();
    replaced["kid"] = "key-1";
    json third = keys.secondary.JWK();
    third["kid"] = "key-3";
    idp.SetKeySet({{"keys", {replaced, third}}});
    clock.Advance(std::chrono::seconds(10));  // unknown key IDs wait this long for a download
    ASSERT_TRUE(
        Validate(keys.secondary.SignWithHeader({{"alg", "RS256"}, {"kid", "key-3"}}, Claims())));
    // Only ten seconds have passed, so neither the token, valid for 300, nor the hour of the key's
    // entry has run out. What makes the remembered result unusable is the changed key alone, and
    // the full check then fails on the signature.
    auto stale = Validate(token);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(Is(stale.error(), ErrTokenSignatureInvalid)) << stale.error().Text();
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);
}

TEST_F(ValidationCacheTest, ClearCacheForgetsKeysAndValidations) {
    std::string token = keys.primary.Sign(Claims());
    ASSERT_TRUE(Validate(token));
    provider->ClearCache();
    EXPECT_EQ(provider->CacheSize(), 0u);
    EXPECT_EQ(provider->ValidationCacheSize(), 0u);
    ASSERT_TRUE(Validate(token));
    // The clock has not moved, so the second download comes from the clearing and not from an
    // expired key.
    EXPECT_EQ(idp.Downloads(), 2);
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);
}

TEST_F(ValidationCacheTest, IsBoundedAndGivesWayOldestFirst) {
    // Replaces the fixture's provider; Validate reads the member on each call and so uses the
    // small one from here on.
    provider = Provider(/*validation_cache_size=*/2);
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; i++) {
        // A differing "jti" makes each token a text of its own, and so an entry of its own, while
        // the verdict stays the same.
        tokens.push_back(keys.primary.Sign(With({{"jti", std::to_string(i)}})));
        ASSERT_TRUE(Validate(tokens.back()));
    }
    // With room for two, storing token 2 pushed out token 0, the oldest.
    EXPECT_EQ(provider->ValidationCacheSize(), 2u);
    ASSERT_TRUE(Validate(tokens[2]));
    ASSERT_TRUE(Validate(tokens[1]));
    EXPECT_EQ(provider->ValidationCacheHits(), 2u);
    // Token 0 is still valid and passes by the full path, which is why the hit count stays at 2.
    // It is asked for last because storing it again would push out another entry.
    ASSERT_TRUE(Validate(tokens[0]));
    EXPECT_EQ(provider->ValidationCacheHits(), 2u);
}

// Four workers make 100 validations each while another thread keeps emptying both caches. A
// validation may lose its key or its stored result between any two steps and still has to succeed.
// The clock is never moved, so no token can expire and a failure can only come from the interplay
// of the threads.
TEST_F(ValidationCacheTest, ConcurrentValidationsSucceedWhileCachesAreCleared) {
    const std::vector<std::string> tokens = {keys.primary.Sign(Claims()),
                                             keys.secondary.Sign(Claims()),
                                             keys.primary.Sign(With({{"jti", "x"}}), "RS384")};
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread clearer([&] {
        while (!done) {
            provider->ClearCache();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 100; i++) {
                // The offset by worker number has the threads on different tokens at the same
                // moment: in round 0 workers 0 to 3 take tokens 0, 1, 2 and 0.
                if (!Validate(tokens[(w + i) % tokens.size()])) {
                    failures++;
                }
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    // Set after the workers are joined, so the clearing goes on for as long as they run, and
    // before the join below, which would otherwise wait forever.
    done = true;
    clearer.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(ValidationCacheTest, SizeZeroTurnsItOff) {
    // Zero means no cache at all, not one without a limit: the repeated token is validated in full
    // both times.
    provider = Provider(/*validation_cache_size=*/0);
    std::string token = keys.primary.Sign(Claims());
    ASSERT_TRUE(Validate(token));
    ASSERT_TRUE(Validate(token));
    EXPECT_EQ(provider->ValidationCacheSize(), 0u);
    EXPECT_EQ(provider->ValidationCacheHits(), 0u);
}

}  // namespace
}  // namespace trevask::auth
