/*
 * Decides whether an image carries a signature made by one of the caller's public keys.
 * VerifySignatures fetches the signature manifest stored beside the image, then takes each
 * simple-signing layer through decoding, payload download, key check and claim check. The first
 * layer to pass them all settles the result as verified; failures are collected in Findings and
 * ranked only after the last layer. TrustedKey objects must come from Parse, since their methods
 * use the key it loads. The claims in a payload are decoded only after a key has verified its
 * bytes.
 */
#include "common/registry/cosign.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"

namespace trevask::registry {
namespace {

constexpr std::string_view kSimpleSigning = "application/vnd.dev.cosign.simplesigning.v1+json";
constexpr std::string_view kSignatureAnnotation = "dev.cosignproject.cosign/signature";

struct Descriptor {
    std::string media_type;
    std::string digest;
    std::map<std::string, std::string> annotations;
};

void ReadJSON(JSONReader& in, Descriptor& out) {
    in.Read("mediaType", out.media_type)
        .Read("digest", out.digest)
        .Read("annotations", out.annotations);
}

// Only the layers are read, as each one stands for a separate signature.
struct SignatureManifest {
    std::vector<Descriptor> layers;
};

void ReadJSON(JSONReader& in, SignatureManifest& out) {
    in.Read("layers", out.layers);
}

// What a simple-signing payload says about the image it signs.
struct Payload {
    std::string type;
    std::string digest;
    std::string reference;
};

// Flattens the nested object into three strings: critical.type,
// critical.image.docker-manifest-digest and critical.identity.docker-reference.
void ReadJSON(JSONReader& in, Payload& out) {
    in.Object("critical", [&](JSONReader& critical) {
        critical.Require("type", out.type)
            .Object("image",
                    [&](JSONReader& image) { image.Require("docker-manifest-digest", out.digest); })
            .Object("identity", [&](JSONReader& identity) {
                identity.Require("docker-reference", out.reference);
            });
    });
}

// Borrows the reference parser's digest rules by putting the digest behind a dummy name:
// "sha256:<hex>" is parsed as "x@sha256:<hex>".
bool validDigest(std::string_view digest) {
    auto parsed = ParseReference(fmt::format("x@{}", digest));
    return parsed.has_value();
}

// The findings over all signatures, kept in order of precedence below a verified one.
struct Findings {
    Error error;
    Error mismatch;
    Error invalid;
    Error untrusted;

    // The first finding of a kind wins, so the reported reason follows the order of the layers in
    // the manifest.
    static void keep(Error& slot, const Error& kind, std::string text) {
        if (!slot) {
            slot = Error::WithCauses(std::move(text), {kind});
        }
    }
    // Carries both ErrRegistryUnavailable and the original error as causes, so a caller can
    // recognise the outage and still match on the underlying failure.
    void Failed(std::string text, const Error& cause) {
        if (!error) {
            error = Error::WithCauses(std::move(text), {ErrRegistryUnavailable, cause});
        }
    }
    void Mismatch(std::string text) { keep(mismatch, ErrDigestMismatch, std::move(text)); }
    void Invalid(std::string text) { keep(invalid, ErrSignatureInvalid, std::move(text)); }
    void Untrusted(std::string text) { keep(untrusted, ErrSignatureNotTrusted, std::move(text)); }
};

VerifyOutcome outcome(Verification result, Error reason) {
    return {.result = result, .reason = std::move(reason)};
}

}  // namespace

std::string_view VerificationName(Verification v) {
    switch (v) {
        case Verification::kVerified:
            return "verified";
        case Verification::kUnsigned:
            return "unsigned";
        case Verification::kInvalid:
            return "invalid";
        case Verification::kUntrusted:
            return "untrusted";
        case Verification::kError:
            return "error";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumerators.
        case Verification::kNone:
            break;
    }
    return "none";
}

Result<TrustedKey> TrustedKey::Parse(std::string_view pem, std::string_view prefix) {
    TrustedKey out;
    // An empty prefix leaves prefix_ unset, and Allows then accepts every reference.
    if (!prefix.empty()) {
        auto parsed = RepositoryPrefix::Parse(prefix);
        if (!parsed) {
            return parsed.error();
        }
        out.prefix_ = std::move(*parsed);
    }
    // The BIO reads the caller's bytes in place and is released on return; the parsed key does not
    // depend on it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) {
        return Error::New("trusted key is not a PEM public key");
    }
    // Ownership passes to the shared pointer before the type check, so the early return for an
    // unsupported type frees the key too. Copies of a TrustedKey share one EVP_PKEY.
    out.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    int type = EVP_PKEY_get_base_id(key);
    // Malformed and Verifies rely on this list: both treat whatever is neither EC nor Ed25519 as
    // RSA. Another type added here needs its own handling in them.
    if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519) {
        return Errorf("trusted key of unsupported type {}", OBJ_nid2sn(type));
    }
    return out;
}

bool TrustedKey::Allows(const ImageReference& ref) const {
    return !prefix_ || prefix_->Matches(ref);
}

// Judges only the shape of the signature for this key's type, without looking at the payload. The
// answer chooses between "invalid" and "untrusted" in the report; acceptance rests on Verifies
// alone.
bool TrustedKey::Malformed(std::string_view signature) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    switch (EVP_PKEY_get_base_id(key_.get())) {
        case EVP_PKEY_EC: {
            // Strict DER: it parses whole and encodes back to the same bytes.
            const unsigned char* p = bytes;
            // The parser advances p, so bytes keeps the start for the comparison below. It also
            // stops at the end of the structure and accepts trailing data: a 71-byte signature
            // with one extra byte parses, but encodes back to 71 bytes rather than 72 and counts
            // as malformed.
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
            if (sig == nullptr) {
                return true;
            }
            // A null pointer makes i2d_ECDSA_SIG allocate the buffer, hence the OPENSSL_free. On
            // failure len is not positive, cannot equal the size of a signature that parsed, and
            // std::equal is not reached.
            unsigned char* der = nullptr;
            int len = i2d_ECDSA_SIG(sig, &der);
            bool same =
                len == static_cast<int>(signature.size()) && std::equal(der, der + len, bytes);
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
            return !same;
        }
        case EVP_PKEY_ED25519:
            return signature.size() != 64;
        default:
            // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
            return signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
    }
}

bool TrustedKey::Verifies(std::string_view payload, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally; the others sign the SHA-256 of the payload.
    const EVP_MD* digest =
        EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key_.get()) != 1) {
        return false;
    }
    // The one-shot call is needed because Ed25519 has no update and final steps. It can return 0
    // or a negative value on failure, so the result is compared with 1 instead of being tested for
    // non-zero.
    return EVP_DigestVerify(
               md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

// The digest must be the full "sha256:<hex>" form, as it is later compared as text with the one in
// the payload. Whatever the outcome, only kVerified comes without a reason.
VerifyOutcome VerifySignatures(const Context& ctx, const RegistryClient& client,
                               const ImageReference& ref, std::string_view digest,
                               const std::vector<TrustedKey>& keys) {
    std::string tag = "sha256-";
    // Turns "sha256:ab12..." into "sha256-ab12....sig", since a tag cannot contain a colon.
    // Without a colon, find gives npos, adding 1 wraps to 0, and the whole text is used.
    tag.append(digest.substr(digest.find(':') + 1)).append(".sig");
    auto fetched = client.FetchManifest(ctx, ref, tag);
    if (!fetched) {
        if (Is(fetched.error(), ErrRegistryUnavailable)) {
            return outcome(Verification::kError,
                           Error::WithCauses("reading signatures: " + fetched.error().Text(),
                                             {ErrRegistryUnavailable, fetched.error()}));
        }
        // Must come before the general case below: an oversized answer also wraps ErrImageNotFound
        // and would otherwise be reported as unsigned, although a signature manifest exists.
        if (Is(fetched.error(), ErrTooLarge)) {
            return outcome(Verification::kInvalid,
                           Error::WithCauses("signature " + fetched.error().Text(),
                                             {ErrSignatureInvalid, fetched.error()}));
        }
        return outcome(Verification::kUnsigned,
                       Error::WithCauses(fetched.error().Text(), {ErrImageNotSigned}));
    }
    if (!*fetched) {
        return outcome(
            Verification::kUnsigned,
            Error::WithCauses(fmt::format("no signature manifest {}", tag), {ErrImageNotSigned}));
    }
    auto manifest = DecodeJSONText<SignatureManifest>("signature manifest", (*fetched)->body);
    if (!manifest) {
        return outcome(Verification::kInvalid,
                       Error::WithCauses(manifest.error().Text(), {ErrSignatureInvalid}));
    }
    // Points into keys, which outlives the call. When no key covers the repository the list stays
    // empty and no layer can be verified.
    std::vector<const TrustedKey*> allowed;
    for (const auto& key : keys) {
        if (key.Allows(ref)) {
            allowed.push_back(&key);
        }
    }

    Findings found;
    for (const auto& layer : manifest->layers) {
        if (layer.media_type != kSimpleSigning) {
            continue;
        }
        // The map has no transparent comparator, so the lookup needs a std::string.
        auto annotation = layer.annotations.find(std::string(kSignatureAnnotation));
        // A missing annotation becomes an error result, so that it shares the branch below with
        // bad base64 and with text that decodes to nothing.
        auto signature = annotation == layer.annotations.end()
                             ? Result<std::string>(Error::New("no signature annotation"))
                             : Base64Decode(annotation->second);
        if (!signature || signature->empty()) {
            found.Invalid(fmt::format("signature of layer {} is not base64", layer.digest));
            continue;
        }
        // The digest comes from the manifest and goes into the blob request, so its form is
        // checked first.
        if (!validDigest(layer.digest)) {
            found.Invalid(
                fmt::format("signature layer has a malformed digest \"{}\"", layer.digest));
            continue;
        }
        auto payload = client.Blob(ctx, ref, layer.digest, kMaxBlobBytes);
        if (!payload) {
            if (Is(payload.error(), ErrRegistryUnavailable)) {
                found.Failed(fmt::format("reading signature payload {}: {}", layer.digest,
                                         payload.error().Text()),
                             payload.error());
            } else {
                found.Invalid(
                    fmt::format("signature payload {}: {}", layer.digest, payload.error().Text()));
            }
            continue;
        }
        // Ties the downloaded bytes to the layer, as Blob leaves this comparison to its caller.
        if (SHA256Digest(*payload) != layer.digest) {
            found.Invalid(
                fmt::format("signature payload does not match its digest {}", layer.digest));
            continue;
        }
        const TrustedKey* verifier = nullptr;
        // Stays true only if every key finds the shape wrong. All keys are asked, not just the
        // allowed ones: a signature well formed for a key of another repository is reported as
        // untrusted, not malformed. With no keys nothing can be judged, so it starts false.
        bool malformed = !keys.empty();
        for (const auto& key : keys) {
            malformed = malformed && key.Malformed(*signature);
        }
        for (const TrustedKey* key : allowed) {
            if (key->Verifies(*payload, *signature)) {
                verifier = key;
                break;
            }
        }
        if (verifier == nullptr) {
            if (malformed) {
                found.Invalid(fmt::format("signature of layer {} is malformed", layer.digest));
            } else {
                found.Untrusted(
                    fmt::format("no trusted key for {} verifies its signatures", ref.Name()));
            }
            continue;
        }
        auto claims = DecodeJSONText<Payload>("signature payload", *payload);
        if (!claims || claims->type != "cosign container image signature") {
            found.Invalid(claims ? std::string("signature payload of an unknown type")
                                 : claims.error().Text());
            continue;
        }
        // Binds the signature to this image. A genuine signature of another image, stored under
        // this tag, gets past the key check and is stopped here.
        if (claims->digest != digest) {
            found.Mismatch(fmt::format("signature names {}, not {}", claims->digest, digest));
            continue;
        }
        // The digest alone does not say where the image was meant to live, so the signed
        // repository must match too. Both sides are compared by Name() after parsing, not as raw
        // text.
        auto signed_ref = ParseReference(claims->reference);
        if (!signed_ref || signed_ref->Name() != ref.Name()) {
            found.Invalid(fmt::format("signature names repository \"{}\", not {}",
                                      claims->reference, ref.Name()));
            continue;
        }
        return outcome(Verification::kVerified, {});
    }
    // An outage ranks first because the unread payload might have been the one that verifies. With
    // one layer unavailable and another untrusted, the result is kError, which a later attempt can
    // change.
    if (found.error) {
        return outcome(Verification::kError, found.error);
    }
    if (found.mismatch) {
        return outcome(Verification::kInvalid, found.mismatch);
    }
    if (found.invalid) {
        return outcome(Verification::kInvalid, found.invalid);
    }
    if (found.untrusted) {
        return outcome(Verification::kUntrusted, found.untrusted);
    }
    // Reached only when no layer had the simple-signing media type, since every other path through
    // the loop returns or records a finding.
    return outcome(
        Verification::kUnsigned,
        Error::WithCauses("signature manifest has no simple-signing layers", {ErrImageNotSigned}));
}

}  // namespace trevask::registry
