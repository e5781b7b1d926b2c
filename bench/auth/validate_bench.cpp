// Token validations per second with the signing key cached: every validation verifying the RSA
// signature, repeated tokens answered by the cache of validations, and a raw RSA verification as
// the ceiling of the former.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/auth/idp.hpp"
#include "common/auth/jws.hpp"
#include "tests/sim/idp.hpp"

namespace trevask::auth {
namespace {

constexpr std::string_view kAudience = "trevask-api";

// One simulated identity provider and key for the whole run; keys are downloaded once.
struct Fixture {
    sim::TestKey key = sim::TestKey::RSA("bench-key", 2048);
    sim::IDPSimulator idp;

    Fixture() { idp.SetKeys({key}); }

    // A token the size of a typical access token (about 900 bytes).
    std::string Token(int serial) const {
        int64_t now = SystemClock().Now().Unix();
        return key.Sign({{"iss", idp.Issuer()},
                         {"sub", "7c1f7e3a-2b8e-4a7e-9a51-2d1f0b8c4e11"},
                         {"aud", {"account", kAudience}},
                         {"azp", "trevask-web"},
                         {"exp", now + 3600},
                         {"iat", now},
                         {"jti", "bench-" + std::to_string(serial)},
                         {"typ", "Bearer"},
                         {"scope", "openid email profile"},
                         {"email_verified", true},
                         {"preferred_username", "ada.lovelace"},
                         {"email", "ada@example.com"},
                         {"given_name", "Ada"},
                         {"family_name", "Lovelace"},
                         {"roles", {"admin", "operator", "viewer"}},
                         {"group", {"/eng", "/ops"}},
                         {"tenant_id", "tenant-42"}});
    }

    std::shared_ptr<IDPProvider> Provider(size_t validation_cache_size) const {
        auto p = NewAuthProvider({.Issuer = idp.Issuer(),
                                  .Audience = {std::string(kAudience)},
                                  .CacheTTL = std::chrono::hours(1)},
                                 {.validation_cache_size = validation_cache_size});
        return *p;
    }

    static Fixture& Get() {
        static Fixture fixture;
        return fixture;
    }
};

// Validates the tokens in turn, one per iteration.
void validateLoop(benchmark::State& state, IDPProvider& provider,
                  const std::vector<std::string>& tokens) {
    size_t i = 0;
    for (auto _ : state) {
        auto claims = provider.ValidateToken(Context::Background(), tokens[i++ % tokens.size()]);
        if (!claims) {
            state.SkipWithError(claims.error().Text().c_str());
            break;
        }
        benchmark::DoNotOptimize(claims);
    }
    state.SetItemsProcessed(state.iterations());
}

// Every validation parses and verifies: the path of a token seen for the first time.
void BM_ValidateEveryTime(benchmark::State& state) {
    static auto provider = Fixture::Get().Provider(0);
    static const std::vector<std::string> tokens = {Fixture::Get().Token(0)};
    validateLoop(state, *provider, tokens);
}
BENCHMARK(BM_ValidateEveryTime)->UseRealTime();
BENCHMARK(BM_ValidateEveryTime)->Threads(2)->UseRealTime();

// The same token again: a digest and a lookup.
void BM_ValidateRepeatedToken(benchmark::State& state) {
    static auto provider = Fixture::Get().Provider(10000);
    static const std::vector<std::string> tokens = {Fixture::Get().Token(0)};
    validateLoop(state, *provider, tokens);
}
BENCHMARK(BM_ValidateRepeatedToken)->UseRealTime();
BENCHMARK(BM_ValidateRepeatedToken)->Threads(2)->UseRealTime();

// Tokens that never repeat within the cache's reach: the full path plus the cache's own cost.
void BM_ValidateWithCacheMisses(benchmark::State& state) {
    static auto provider = Fixture::Get().Provider(1);
    static const std::vector<std::string> tokens = {Fixture::Get().Token(1),
                                                    Fixture::Get().Token(2)};
    validateLoop(state, *provider, tokens);
}
BENCHMARK(BM_ValidateWithCacheMisses)->UseRealTime();

// The RSA-2048 PKCS #1 v1.5 SHA-256 check alone: the ceiling of validating every time.
void BM_RSAVerify(benchmark::State& state) {
    static const std::string token = Fixture::Get().Token(0);
    auto parsed = ParseToken(token);
    auto key = Fixture::Get().Provider(0)->PublicKey(Context::Background(), "bench-key");
    if (!parsed || !key) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        auto ok = VerifyRSASignature("RS256", **key, parsed->SigningInput, parsed->Signature);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RSAVerify)->UseRealTime();

}  // namespace
}  // namespace trevask::auth

BENCHMARK_MAIN();
