#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/auth/claims.hpp"
#include "common/auth/jwks.hpp"
#include "common/core/clock.hpp"
#include "common/core/result.hpp"

namespace trevask::auth {

// Why a token failed verification; the errors of VerifyToken wrap one of these.
inline const Error ErrTokenMalformed = Error::New("token is malformed");
inline const Error ErrTokenUnverifiable = Error::New("token is unverifiable");
inline const Error ErrTokenSignatureInvalid = Error::New("token signature is invalid");
inline const Error ErrTokenInvalidClaims = Error::New("token has invalid claims");
inline const Error ErrTokenExpired = Error::New("token is expired");
inline const Error ErrTokenNotValidYet = Error::New("token is not valid yet");

// A signed JWT in compact form, split and decoded but not verified.
struct ParsedToken {
    nlohmann::json Header;          // the protected header, a JSON object
    std::string Algorithm;          // its "alg"
    auth::Claims Claims;            // the payload
    std::string_view SigningInput;  // "header.payload", a view into the token text
    std::string Signature;          // decoded signature bytes
};

// Splits and decodes a compact JWS: three base64url segments without padding, a header object
// with a text "alg", and a payload that reads as Claims. No signature or time check.
Result<ParsedToken> ParseToken(std::string_view token);

// True for the algorithms verified here: RS256, RS384 and RS512.
bool IsRSAPKCS1Algorithm(std::string_view alg);

// Checks an RS256/RS384/RS512 signature over input.
Status VerifyRSASignature(std::string_view alg, const RSAPublicKey& key, std::string_view input,
                          std::string_view signature);

// Chooses the key for a parsed token; its error is carried into the verification error.
using KeyFunc = std::function<Result<RSAPublicKeyPtr>(const ParsedToken&)>;

// A verified token with the key that verified it.
struct VerifiedToken {
    auth::Claims Claims;
    RSAPublicKeyPtr Key;
    std::string KeyID;
    bool Valid = false;
};

// The whole check of a bearer token: parse, pick the key, verify the signature, then the time
// claims against the clock, read once the key is at hand, without leeway ("exp" when present
// must lie after now, "nbf" when present must not; "iat" is not checked). Errors read like
// "token is malformed: <detail>".
Result<VerifiedToken> VerifyToken(std::string_view token, const KeyFunc& key_func,
                                  const Clock& clock);

}  // namespace trevask::auth
