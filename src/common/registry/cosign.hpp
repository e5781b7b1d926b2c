#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/registry/client.hpp"
#include "common/registry/reference.hpp"

struct evp_pkey_st;

namespace trevask::registry {

// The outcome of verifying an image's signatures; kNone when verification is off.
enum class Verification { kNone, kVerified, kUnsigned, kInvalid, kUntrusted, kError };

// "verified", "unsigned", "invalid", "untrusted", "error" (the values of the result label of
// trevask_execution_image_verifications_total); "none" for kNone.
std::string_view VerificationName(Verification v);

// A public key signatures are verified with, limited to the repositories under its prefix
// (every repository when it has none). Immutable; cheap to copy.
class TrustedKey {
 public:
    // A PEM public key (ECDSA P-256 or P-384, RSA, Ed25519), verified with SHA-256.
    static Result<TrustedKey> Parse(std::string_view pem, std::string_view prefix = {});

    bool Allows(const ImageReference& ref) const;
    // Whether signature is a valid signature of payload by this key.
    bool Verifies(std::string_view payload, std::string_view signature) const;
    // Whether signature cannot be one of this key's at all (not DER for an ECDSA key).
    bool Malformed(std::string_view signature) const;

 private:
    std::shared_ptr<evp_pkey_st> key_;
    std::optional<RepositoryPrefix> prefix_;
};

struct VerifyOutcome {
    Verification result = Verification::kNone;
    // Why it is not kVerified: wraps the kind of refusal (ErrImageNotSigned,
    // ErrSignatureInvalid, ErrSignatureNotTrusted, ErrDigestMismatch, ErrRegistryUnavailable).
    Error reason;
};

// Verifies the cosign signatures of ref's manifest with the given digest: the manifest tagged
// "sha256-<hex>.sig" in the same repository, whose simple-signing layers each carry a payload
// blob and its base64 signature in the annotation "dev.cosignproject.cosign/signature". A
// signature counts when a key allowed for the repository verifies it over the payload and the
// payload names the digest (critical.image.docker-manifest-digest) and the repository
// (critical.identity.docker-reference, compared normalised).
//
// One signature that counts makes the result kVerified, whatever the others are. Otherwise the
// first of these that applies decides:
//   kError     a registry failure while reading the signatures (the result is unknown);
//   kInvalid   with ErrDigestMismatch: an allowed key verifies a payload naming another digest;
//   kInvalid   a payload an allowed key verifies is malformed or names another repository; a
//              signature that is not base64 (or not DER, for ECDSA keys); a payload whose
//              sha256 differs from its layer's digest or that exceeds 1 MiB;
//   kUntrusted well-formed signatures that no allowed key verifies (also when no key is allowed
//              for the repository);
//   kUnsigned  no signature manifest, or one without simple-signing layers.
// Blocks on registry calls.
VerifyOutcome VerifySignatures(const Context& ctx, const RegistryClient& client,
                               const ImageReference& ref, std::string_view digest,
                               const std::vector<TrustedKey>& keys);

}  // namespace trevask::registry
