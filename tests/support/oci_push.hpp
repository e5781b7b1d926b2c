#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "common/http/client.hpp"

struct evp_pkey_st;

namespace trevask::testing {

inline constexpr std::string_view kOCIManifestType = "application/vnd.oci.image.manifest.v1+json";

// A P-256 key made with OpenSSL, signing as cosign does: ECDSA (ASN.1 DER) over the SHA-256
// of the payload.
class SigningKey {
 public:
    static SigningKey Generate();
    std::string PublicPEM() const;
    // The DER signature of payload.
    std::string Sign(std::string_view payload) const;

 private:
    std::shared_ptr<evp_pkey_st> key_;
};

// cosign's simple-signing payload for an image.
std::string CosignPayload(std::string_view docker_reference, std::string_view digest);

// One layer of a cosign signature manifest.
struct CosignSignature {
    std::string payload;
    std::string annotation;  // the base64 signature, as the layer's annotation carries it
};

// The payload for docker_reference and digest, signed by key.
CosignSignature SignImage(const SigningKey& key, std::string_view docker_reference,
                          std::string_view digest);

struct PushedImage {
    std::string digest;    // "sha256:<hex>" of the manifest
    std::string manifest;  // its exact bytes
};

// Pushes blobs, manifests, small images and cosign signatures to a registry through its API
// (http://host:port), with Basic credentials when given. Blocks; not thread-safe.
class OCIPusher {
 public:
    explicit OCIPusher(std::string url, std::string username = {}, std::string password = {});

    // Uploads a blob (POST then PUT ?digest=); returns its digest.
    Result<std::string> PushBlob(const std::string& repo, std::string_view data) const;
    // PUTs a manifest under a tag or digest; returns its digest.
    Result<std::string> PushManifest(const std::string& repo, const std::string& reference,
                                     const std::string& manifest,
                                     std::string_view media_type = kOCIManifestType) const;
    // A small OCI image: a config blob and one layer holding content, tagged.
    Result<PushedImage> PushImage(const std::string& repo, const std::string& tag,
                                  std::string_view content) const;
    // The cosign signature manifest of image_digest ("sha256-<hex>.sig"), one layer a
    // signature.
    Result<PushedImage> PushSignatures(const std::string& repo, std::string_view image_digest,
                                       const std::vector<CosignSignature>& signatures) const;
    // A small image tagged tag (its content the tag) and, with a key, its cosign signature
    // for <registry_host>/<repo>.
    Result<PushedImage> PushSignedImage(const std::string& repo, const std::string& tag,
                                        std::string_view registry_host,
                                        const SigningKey* key) const;

 private:
    http::Headers headers() const;

    std::string url_;
    std::string authorization_;
    http::Client http_;
};

// The lines of an images section, indented by two, for a registry on loopback (spoken to in
// plain HTTP): verify as given, digests pinned, answers cached for cache_ttl, key trusted when
// given, and only allowed's registries when not empty.
std::string ImagesSectionYAML(std::string_view verify, std::string_view registry_host,
                              const SigningKey* key, std::string_view allowed = "",
                              std::string_view cache_ttl = "0s");

// Writes an OCI image layout (oci-layout, index.json, blobs/sha256/...) of a small image whose
// manifest is tagged tag in the index, as `skopeo copy oci:DIR:TAG` reads it. Returns the
// manifest.
Result<PushedImage> WriteOCILayout(const std::string& dir, const std::string& tag,
                                   std::string_view content);

}  // namespace trevask::testing
