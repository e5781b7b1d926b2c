#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/client.hpp"
#include "common/registry/reference.hpp"

namespace trevask::registry {

// The kinds of refusal; every error of this library wraps exactly one of them. All but
// ErrRegistryUnavailable are refusals by policy, which asking again will not change; use
// IsPolicyRefusal to tell them apart from an outage.
inline const Error ErrImageNotAllowed = Error::New("image not allowed");
inline const Error ErrImageNotSigned = Error::New("image not signed");
inline const Error ErrSignatureInvalid = Error::New("image signature invalid");
inline const Error ErrSignatureNotTrusted = Error::New("image signature not trusted");
inline const Error ErrDigestMismatch = Error::New("image digest mismatch");
inline const Error ErrImageNotFound = Error::New("image not found");
inline const Error ErrRegistryUnavailable = Error::New("registry unavailable");
// Beside another kind: an answer that was cut off at its size limit.
inline const Error ErrTooLarge = Error::New("answer too large");

// True for every refusal by policy (not allowed, not signed, signature invalid or not trusted,
// digest mismatch, not found, invalid reference); false for ErrRegistryUnavailable and for
// errors of no kind.
bool IsPolicyRefusal(const Error& err);

inline constexpr size_t kMaxManifestBytes = 4 << 20;
inline constexpr size_t kMaxTokenBytes = 1 << 20;
inline constexpr size_t kMaxBlobBytes = 1 << 20;

struct Credentials {
    std::string username;
    std::string password;
};

struct ClientOptions {
    // Limit of each registry call; the caller's context ends one earlier when it ends first.
    Duration timeout = std::chrono::seconds(10);
    // Registries (host[:port], as in references) spoken to in plain HTTP; all others over HTTPS.
    std::vector<std::string> insecure_registries;
    // Basic credentials by registry (host[:port], "docker.io" for Docker Hub).
    std::map<std::string, Credentials, std::less<>> credentials;
    size_t max_manifest_bytes = kMaxManifestBytes;
    size_t max_token_bytes = kMaxTokenBytes;
    // TLS settings; timeout and size limit are taken from the fields above.
    http::ClientOptions http;
};

struct Manifest {
    std::string digest;      // "sha256:<hex>"
    std::string media_type;  // the answer's Content-Type
    std::string body;        // empty when it was resolved by HEAD alone
    bool has_body = false;
};

// A client of the OCI Distribution API for reading manifests and blobs of one registry or
// many. It answers the registries' challenges: anonymous or Basic-authenticated Bearer tokens
// from the realm a 401 names, and Basic credentials; tokens are kept per repository and asked
// for again when refused. Answers are read up to their size limits and no further. Redirects of
// blob and manifest answers are followed (without credentials to another host).
//
// Errors wrap ErrImageNotFound (404, or any other refusal of the request by the registry,
// including a manifest larger than its limit: "manifest larger than 4 MiB"), or
// ErrRegistryUnavailable (no answer, a timeout, 5xx, 429, a failing token server, and
// credentials the registry refuses: an operator's misconfiguration to be fixed and retried,
// not a fault of the image). Anonymous access refused after a token was granted is "not
// found", as Docker Hub answers so for repositories that do not exist.
//
// Thread-safe; every call blocks up to the timeout or the end of the caller's context.
class RegistryClient {
 public:
    explicit RegistryClient(ClientOptions options);
    RegistryClient(const RegistryClient&) = delete;
    RegistryClient& operator=(const RegistryClient&) = delete;

    // The digest of the manifest the reference names. A tag is resolved by HEAD, then by GET
    // when the answer has no usable Docker-Content-Digest (the digest of the body then). A
    // digest is checked rather than resolved: the manifest is read by it and its body must
    // hash to it, else the error wraps ErrDigestMismatch.
    Result<Manifest> Resolve(const Context& ctx, const ImageReference& ref) const;

    // The manifest by tag or digest (GET), or nothing when the registry has none (404).
    Result<std::optional<Manifest>> FetchManifest(const Context& ctx, const ImageReference& ref,
                                                  std::string_view tag_or_digest) const;

    // A blob of the reference's repository, read up to limit bytes (else the error wraps
    // ErrImageNotFound and ErrTooLarge). Its digest is not checked here.
    Result<std::string> Blob(const Context& ctx, const ImageReference& ref, std::string_view digest,
                             size_t limit) const;

    // The URL of the reference's manifest.
    std::string ManifestURL(const ImageReference& ref, std::string_view tag_or_digest) const;

 private:
    struct Call {
        std::string method;
        std::string url;
        std::string accept;
        const http::Client* http = nullptr;
        size_t limit = 0;
        std::string what;  // "manifest", "blob": names the limit when it is exceeded
    };

    // The manifest a HEAD names by its Docker-Content-Digest, or nothing when a GET must tell.
    Result<std::optional<Manifest>> resolveByHead(const Context& ctx, const ImageReference& ref,
                                                  const std::string& wanted) const;
    // The manifest by tag or digest (GET); its absence is an error.
    Result<Manifest> fetchKnown(const Context& ctx, const ImageReference& ref,
                                std::string_view tag_or_digest) const;
    Result<http::ClientResponse> send(const Context& ctx, const ImageReference& ref,
                                      const Call& call) const;
    Result<http::ClientResponse> follow(const Context& ctx, const Call& call,
                                        const std::string& authorization) const;
    Result<std::string> authorize(const Context& ctx, const ImageReference& ref,
                                  const std::string& challenge) const;
    Result<std::string> fetchToken(const Context& ctx, const ImageReference& ref,
                                   const std::map<std::string, std::string>& params) const;
    std::string baseURL(const ImageReference& ref) const;
    const Credentials* credentialsFor(std::string_view registry) const;

    ClientOptions options_;
    std::unique_ptr<http::Client> manifests_;  // reads up to max_manifest_bytes
    std::unique_ptr<http::Client> small_;      // token answers and blobs, up to max_token_bytes
    mutable std::mutex mu_;
    // Authorization header values by registry and repository. Guarded by mu_.
    mutable std::map<std::string, std::string, std::less<>> authorizations_;
};

// "sha256:<hex>" of data.
std::string SHA256Digest(std::string_view data);

}  // namespace trevask::registry
