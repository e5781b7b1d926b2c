/*
 * Parses compact JWTs and checks their RSA signature and time claims. VerifyToken drives the
 * steps: ParseToken splits and decodes the text, the caller's KeyFunc picks a key from the still
 * unverified result, VerifyRSASignature checks the signed bytes, and the time claims are judged
 * last. The first failing step ends the check, and its error text starts with that of one of the
 * ErrToken values. Nothing is kept between calls except the digests that digestFor fetches once.
 */
#include "common/auth/jws.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"

namespace trevask::auth {
namespace {

Error malformed(std::string_view what, const Error& cause) {
    return Errorf("{}: {}: {}", ErrTokenMalformed, what, cause);
}

// Decodes one segment to a JSON object. Arrays, strings and other JSON values fail as malformed,
// so callers can read members without a type check of their own. The name only serves the error
// text, as in "could not base64 decode header".
Result<nlohmann::json> decodeSegment(std::string_view segment, std::string_view name) {
    auto bytes = Base64URLDecode(segment);
    if (!bytes) {
        return malformed(fmt::format("could not base64 decode {}", name), bytes.error());
    }
    auto parsed = ParseJSON(*bytes);
    if (!parsed) {
        return malformed(fmt::format("could not JSON decode {}", name), parsed.error());
    }
    nlohmann::json value = std::move(*parsed);
    if (!value.is_object()) {
        return malformed(fmt::format("could not JSON decode {}", name),
                         Error::New(fmt::format("{} must be a JSON object", name)));
    }
    return value;
}

// Message digests are fetched from the provider once; an implicit fetch on every verification
// costs a lock and a lookup.
const EVP_MD* digestFor(std::string_view alg) {
    // C++ initialises these statics once even when the first calls race. They are never freed, so
    // the returned pointer stays usable for the life of the process.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (alg == "RS256") {
        return sha256;
    }
    if (alg == "RS384") {
        return sha384;
    }
    if (alg == "RS512") {
        return sha512;
    }
    return nullptr;
}

struct MDCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The comparison is case-sensitive, so "rs256" and "none" both give false. Keep the list in step
// with digestFor, which maps the same three names to digests.
bool IsRSAPKCS1Algorithm(std::string_view alg) {
    return alg == "RS256" || alg == "RS384" || alg == "RS512";
}

Result<ParsedToken> ParseToken(std::string_view token) {
    // For "a.b.c" first is 1 and second is 3. Without any dot, first is npos and is handed on to
    // second, so no dot and a single dot fail the same test below; a third dot fails its other
    // half.
    size_t first = token.find('.');
    size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return Errorf("{}: token contains an invalid number of segments", ErrTokenMalformed);
    }

    ParsedToken out;
    auto header = decodeSegment(token.substr(0, first), "header");
    if (!header) {
        return header.error();
    }
    out.Header = *std::move(header);

    auto payload = decodeSegment(token.substr(first + 1, second - first - 1), "claim");
    if (!payload) {
        return payload.error();
    }
    auto claims = ClaimsFromJSON(*payload);
    if (!claims) {
        return malformed("could not JSON decode claim", claims.error());
    }
    out.Claims = *std::move(claims);

    JSONReader fields(out.Header);
    if (!fields.Has("alg") || !fields.Read("alg", out.Algorithm).Ok()) {
        return Errorf("{}: signing method (alg) is unspecified", ErrTokenUnverifiable);
    }

    auto signature = Base64URLDecode(token.substr(second + 1));
    if (!signature) {
        return malformed("could not base64 decode signature", signature.error());
    }
    out.Signature = *std::move(signature);
    // The signature covers the encoded text, so this keeps the exact bytes ("a.b" of "a.b.c")
    // instead of re-encoding the JSON. The view points into the caller's token, which must outlive
    // the result.
    out.SigningInput = token.substr(0, second);
    return out;
}

Status VerifyRSASignature(std::string_view alg, const RSAPublicKey& key, std::string_view input,
                          std::string_view signature) {
    const EVP_MD* md = digestFor(alg);
    if (md == nullptr) {
        return Errorf("unexpected signing method: {}", alg);
    }
    std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
    // With no key context given, OpenSSL uses its default RSA padding, PKCS#1 v1.5, which the RS
    // algorithms call for. EVP_DigestVerify returns 1 only for a match; 0 and negative values both
    // mean failure, hence the comparison with 1.
    if (ctx == nullptr ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.Native()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                         input.size()) != 1) {
        // OpenSSL queues errors per thread; left there, they could be mistaken for the failure of
        // a later, unrelated call.
        ERR_clear_error();
        return Error::New("RSA verification error");
    }
    return Ok();
}

Result<VerifiedToken> VerifyToken(std::string_view token, const KeyFunc& key_func,
                                  const Clock& clock) {
    auto parsed = ParseToken(token);
    if (!parsed) {
        return parsed.error();
    }
    auto key = key_func(*parsed);
    if (!key) {
        return Errorf("{}: error while executing keyfunc: {}", ErrTokenUnverifiable, key.error());
    }
    if (auto verified =
            VerifyRSASignature(parsed->Algorithm, **key, parsed->SigningInput, parsed->Signature);
        !verified) {
        return Errorf("{}: {}", ErrTokenSignatureInvalid, verified.error());
    }

    // Both time problems are reported together, as one "invalid claims" error.
    std::vector<Error> problems;
    // Read after key_func, which may have blocked on a key download, so that the claims are judged
    // at the current time.
    const Time now = clock.Now();
    const Claims& claims = parsed->Claims;
    // With "exp" at 100 a token passes at 99 and fails at 100; with "nbf" at 100 it fails at 99
    // and passes at 100. An absent claim sets no limit.
    if (const auto& exp = claims.GetExpirationTime(); exp && !now.Before(*exp)) {
        problems.push_back(ErrTokenExpired);
    }
    if (const auto& nbf = claims.GetNotBefore(); nbf && now.Before(*nbf)) {
        problems.push_back(ErrTokenNotValidYet);
    }
    if (!problems.empty()) {
        std::string text(ErrTokenInvalidClaims.Text());
        for (size_t i = 0; i < problems.size(); i++) {
            text += (i == 0 ? ": " : ", ") + problems[i].Text();
        }
        problems.insert(problems.begin(), ErrTokenInvalidClaims);
        return Error::WithCauses(std::move(text), std::move(problems));
    }

    // This moves the claims out of parsed, which the reference used by the time checks still
    // names, so it has to come after them.
    VerifiedToken out{.Claims = std::move(parsed->Claims), .Key = *std::move(key)};
    // Key selection has refused a "kid" that is not text already.
    JSONReader(parsed->Header).Read("kid", out.KeyID);
    out.Valid = true;
    return out;
}

}  // namespace trevask::auth
