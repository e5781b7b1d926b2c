// Feeds arbitrary text to the bearer token parser and verifier. Whatever parses must give claims
// that survive their JSON form unchanged, a signing input that is the token's own prefix, and a
// signature check that fails cleanly for a key the input cannot know.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/auth/claims.hpp"
#include "common/auth/jws.hpp"
#include "common/core/clock.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// A real 2048-bit public key, made once.
const trevask::auth::RSAPublicKeyPtr& fuzzKey() {
    static const trevask::auth::RSAPublicKeyPtr key = [] {
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        std::string modulus(static_cast<size_t>(BN_num_bytes(n)), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
        BN_free(n);
        EVP_PKEY_free(pkey);
        auto made = trevask::auth::RSAPublicKey::New(modulus, 65537);
        check(made.has_value());
        return *made;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace trevask;
    using namespace trevask::auth;
    const std::string_view token(reinterpret_cast<const char*>(data), size);

    auto parsed = ParseToken(token);
    if (!parsed) {
        check(Is(parsed.error(), ErrTokenMalformed) || Is(parsed.error(), ErrTokenUnverifiable));
        return 0;
    }
    check(token.starts_with(parsed->SigningInput));
    check(parsed->Header.is_object());
    auto again = ClaimsFromJSON(ClaimsToJSON(parsed->Claims));
    check(again.has_value() && *again == parsed->Claims);

    static const ManualClock clock;
    KeyFunc key_func = [](const ParsedToken& t) -> Result<RSAPublicKeyPtr> {
        if (!IsRSAPKCS1Algorithm(t.Algorithm)) {
            return Errorf("unexpected signing method: {}", t.Algorithm);
        }
        return fuzzKey();
    };
    auto verified = VerifyToken(token, key_func, clock);
    // Nothing the fuzzer writes is signed by a key made at run time.
    check(!verified.has_value());
    check(Is(verified.error(), ErrTokenUnverifiable) ||
          Is(verified.error(), ErrTokenSignatureInvalid));
    return 0;
}
