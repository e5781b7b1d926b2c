/*
 * Decides whether an image digest carries a cosign signature made by one of the configured keys.
 * The digest is turned into a tag in the image's own repository, the manifest under that tag is
 * fetched, and its simple-signing layers are tried in order until one verifies. For a layer, the
 * signature comes from an annotation and the signed payload from a blob; the key check runs before
 * the payload's JSON is read, so claims are judged only once a key has vouched for them. Failures
 * gather in a shared record of findings, and when no layer verifies, a fixed precedence turns that
 * record into a single outcome.
 */
#include "common/registry/cosign.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <optional>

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

// Found by the JSON decoder through the argument type, so it has to stay in the namespace of
// Descriptor.
void ReadJSON(JSONReader& in, Descriptor& out) {
    in.Read("mediaType", out.media_type)
        .Read("digest", out.digest)
        .Read("annotations", out.annotations);
}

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

// Reads three claims from their nested places: critical.type,
// critical.image.docker-manifest-digest and critical.identity.docker-reference. Nothing outside
// these reaches Payload, so other parts of the signed text do not affect the result.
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

// Borrows the reference parser by placing the digest after a dummy name, as in "x@sha256:<hex>",
// so layer digests obey the same syntax as digests in image references.
bool validDigest(std::string_view digest) {
    auto parsed = ParseReference(fmt::format("x@{}", digest));
    return parsed.has_value();
}

// The findings over all signatures, kept in order of precedence below a verified one.
struct Findings {
    // A layer's payload could not be read because the registry was unavailable, so nothing is
    // known about that signature.
    Error error;
    // A signature verified by an allowed key, but for another digest.
    Error mismatch;
    // A malformed signature or payload, or claims that do not fit the image.
    Error invalid;
    // A well-formed signature that no allowed key verifies.
    Error untrusted;

    // The first finding of a kind wins and later ones are dropped, so with two invalid layers the
    // reason describes the earlier one.
    static void keep(Error& slot, const Error& kind, std::string text) {
        if (!slot) {
            slot = Error::WithCauses(std::move(text), {kind});
        }
    }
    // Wraps the kind as well as the cause, so callers can test for ErrRegistryUnavailable and
    // still reach the underlying error.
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

// The switch has no default, which lets the compiler warn when a new enumerator is not handled;
// kNone and values outside the enumeration fall through to "none".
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
        case Verification::kNone:
            break;
    }
    return "none";
}

// An empty prefix leaves prefix_ unset, and such a key may sign for every repository. Only EC, RSA
// and Ed25519 keys get through, a rule that Malformed depends on when it treats its default case
// as RSA.
Result<TrustedKey> TrustedKey::Parse(std::string_view pem, std::string_view prefix) {
    TrustedKey out;
    if (!prefix.empty()) {
        auto parsed = RepositoryPrefix::Parse(prefix);
        if (!parsed) {
            return parsed.error();
        }
        out.prefix_ = std::move(*parsed);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) {
        return Error::New("trusted key is not a PEM public key");
    }
    // Ownership is taken before the type check, so the early return for an unsupported type also
    // frees the key. Copies of a TrustedKey share the one EVP_PKEY.
    out.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519) {
        return Errorf("trusted key of unsupported type {}", OBJ_nid2sn(type));
    }
    return out;
}

bool TrustedKey::Allows(const ImageReference& ref) const {
    return !prefix_ || prefix_->Matches(ref);
}

// Looks only at the form of the signature, without the payload: true means this key could not have
// produced these bytes. False says nothing about whether the signature verifies.
bool TrustedKey::Malformed(std::string_view signature) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    switch (EVP_PKEY_get_base_id(key_.get())) {
        case EVP_PKEY_EC: {
            // Strict DER: it parses whole and encodes back to the same bytes.
            const unsigned char* p = bytes;
            // Parsing alone would accept trailing bytes: 70 bytes of DER followed by one extra
            // byte parse, but encode back to 70 bytes rather than 71, and the length comparison
            // below catches that.
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
            if (sig == nullptr) {
                return true;
            }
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
            // An RSA signature is as long as the modulus, for example 256 bytes for a 2048-bit
            // key.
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
    // The call returns 0 for a signature that does not match and may return a negative value for
    // other failures, so only exactly 1 counts as verified.
    return EVP_DigestVerify(
               md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

namespace {

// "sha256-<hex>.sig": the tag cosign stores the signatures of an image digest under.
std::string signatureTag(std::string_view digest) {
    // For example, "sha256:ab12" becomes "sha256-ab12.sig"; the colon has to go because tags
    // cannot contain one.
    std::string tag = "sha256-";
    tag.append(digest.substr(digest.find(':') + 1)).append(".sig");
    return tag;
}

// The outcome when the signature manifest cannot be read.
VerifyOutcome unreadableSignatures(const Error& err) {
    // Tested first, so an outage is reported as an error to retry and never as a missing or bad
    // signature.
    if (Is(err, ErrRegistryUnavailable)) {
        return outcome(Verification::kError, Error::WithCauses("reading signatures: " + err.Text(),
                                                               {ErrRegistryUnavailable, err}));
    }
    // A manifest cut off at its limit does exist, so it counts as invalid rather than unsigned.
    // The client's text "manifest larger than 4 MiB" becomes "signature manifest larger than 4
    // MiB".
    if (Is(err, ErrTooLarge)) {
        return outcome(Verification::kInvalid,
                       Error::WithCauses("signature " + err.Text(), {ErrSignatureInvalid, err}));
    }
    return outcome(Verification::kUnsigned, Error::WithCauses(err.Text(), {ErrImageNotSigned}));
}

// Checks the simple-signing layers of one signature manifest, one at a time, and keeps what
// each failed with. Lives for one VerifySignatures call; blocks on the registry.
class SignatureCheck {
 public:
    // Keeps references to its arguments and pointers into keys, so all of them must outlive the
    // object and the key vector must not change meanwhile.
    SignatureCheck(const Context& ctx, const RegistryClient& client, const ImageReference& ref,
                   std::string_view digest, const std::vector<TrustedKey>& keys)
        : ctx_(ctx), client_(client), ref_(ref), digest_(digest), keys_(keys) {
        for (const auto& key : keys) {
            if (key.Allows(ref)) {
                allowed_.push_back(&key);
            }
        }
    }

    // Whether the layer holds a signature of the image by a trusted key, naming its digest.
    bool Verifies(const Descriptor& layer) {
        // The annotation is decoded first because that needs no registry call; a layer without a
        // usable signature costs no blob read.
        auto signature = signatureOf(layer);
        if (!signature) {
            return false;
        }
        auto payload = payloadOf(layer);
        if (!payload) {
            return false;
        }
        return signedByTrustedKey(layer, *payload, *signature) && claimsMatch(*payload);
    }

    const Findings& Found() const { return found_; }

 private:
    std::optional<std::string> signatureOf(const Descriptor& layer) {
        auto annotation = layer.annotations.find(std::string(kSignatureAnnotation));
        auto signature = annotation == layer.annotations.end()
                             ? Result<std::string>(Error::New("no signature annotation"))
                             : Base64Decode(annotation->second);
        // A missing annotation, undecodable text and an empty result all end as the same invalid
        // finding.
        if (!signature || signature->empty()) {
            found_.Invalid(fmt::format("signature of layer {} is not base64", layer.digest));
            return std::nullopt;
        }
        return std::move(*signature);
    }

    // The signed payload, read from the registry and checked against the layer's digest.
    std::optional<std::string> payloadOf(const Descriptor& layer) {
        if (!validDigest(layer.digest)) {
            found_.Invalid(
                fmt::format("signature layer has a malformed digest \"{}\"", layer.digest));
            return std::nullopt;
        }
        auto payload = client_.Blob(ctx_, ref_, layer.digest, kMaxBlobBytes);
        if (!payload) {
            // Only an outage leaves the question open. Other failures, such as a blob that is
            // absent or larger than 1 MiB, count against the signature itself.
            if (Is(payload.error(), ErrRegistryUnavailable)) {
                found_.Failed(fmt::format("reading signature payload {}: {}", layer.digest,
                                          payload.error().Text()),
                              payload.error());
            } else {
                found_.Invalid(
                    fmt::format("signature payload {}: {}", layer.digest, payload.error().Text()));
            }
            return std::nullopt;
        }
        // The client returns blobs without checking their digest, so the bytes are tied to the
        // layer here before any key sees them.
        if (SHA256Digest(*payload) != layer.digest) {
            found_.Invalid(
                fmt::format("signature payload does not match its digest {}", layer.digest));
            return std::nullopt;
        }
        return std::move(*payload);
    }

    // A signature no configured key could have made is malformed rather than untrusted.
    bool signedByTrustedKey(const Descriptor& layer, const std::string& payload,
                            const std::string& signature) {
        // Stays true only if the form is wrong for all configured keys, including those whose
        // prefix excludes this repository. With an EC and an RSA key, a proper EC signature is
        // therefore untrusted, not malformed. With no keys at all it starts false, and the
        // signature is untrusted.
        bool malformed = !keys_.empty();
        for (const auto& key : keys_) {
            malformed = malformed && key.Malformed(signature);
        }
        // Only keys allowed for this repository can make the signature count.
        for (const TrustedKey* key : allowed_) {
            if (key->Verifies(payload, signature)) {
                return true;
            }
        }
        if (malformed) {
            found_.Invalid(fmt::format("signature of layer {} is malformed", layer.digest));
        } else {
            found_.Untrusted(
                fmt::format("no trusted key for {} verifies its signatures", ref_.Name()));
        }
        return false;
    }

    // Runs after a key has verified the payload, and ties what was signed to the image in question
    // by type, digest and repository.
    bool claimsMatch(const std::string& payload) {
        auto claims = DecodeJSONText<Payload>("signature payload", payload);
        if (!claims || claims->type != "cosign container image signature") {
            found_.Invalid(claims ? std::string("signature payload of an unknown type")
                                  : claims.error().Text());
            return false;
        }
        // An exact text comparison, so the caller's digest must be in the same "sha256:<hex>" form
        // as the claim.
        if (claims->digest != digest_) {
            found_.Mismatch(fmt::format("signature names {}, not {}", claims->digest, digest_));
            return false;
        }
        // Only repository names are compared, so a tag in the claimed reference plays no part. A
        // valid signature over the same digest made for another repository is refused.
        auto signed_ref = ParseReference(claims->reference);
        if (!signed_ref || signed_ref->Name() != ref_.Name()) {
            found_.Invalid(fmt::format("signature names repository \"{}\", not {}",
                                       claims->reference, ref_.Name()));
            return false;
        }
        return true;
    }

    const Context& ctx_;
    const RegistryClient& client_;
    const ImageReference& ref_;
    const std::string_view digest_;
    const std::vector<TrustedKey>& keys_;
    std::vector<const TrustedKey*> allowed_;  // the keys that may sign ref_
    Findings found_;
};

// The outcome when no layer verified: the finding of highest precedence.
VerifyOutcome verdict(const Findings& found) {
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
    return outcome(
        Verification::kUnsigned,
        Error::WithCauses("signature manifest has no simple-signing layers", {ErrImageNotSigned}));
}

}  // namespace

// The digest should be the resolved one of the image, since both the signature tag and the
// comparison with the signed claim use it.
VerifyOutcome VerifySignatures(const Context& ctx, const RegistryClient& client,
                               const ImageReference& ref, std::string_view digest,
                               const std::vector<TrustedKey>& keys) {
    const std::string tag = signatureTag(digest);
    auto fetched = client.FetchManifest(ctx, ref, tag);
    if (!fetched) {
        return unreadableSignatures(fetched.error());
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
    SignatureCheck check(ctx, client, ref, digest, keys);
    for (const auto& layer : manifest->layers) {
        // One verified layer is enough: findings from earlier layers are discarded and later
        // layers are not read. Layers of other media types are skipped without leaving a finding.
        if (layer.media_type == kSimpleSigning && check.Verifies(layer)) {
            return outcome(Verification::kVerified, {});
        }
    }
    return verdict(check.Found());
}

}  // namespace trevask::registry
