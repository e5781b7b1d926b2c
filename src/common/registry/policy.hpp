#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/registry/client.hpp"
#include "common/registry/cosign.hpp"
#include "common/registry/reference.hpp"

namespace trevask::registry {

struct ImagePolicyConfig {
    bool pin_digests = false;
    std::string verify = "off";  // "off", "warn" or "enforce"
    // Registries, optionally with a repository prefix; empty allows every registry.
    std::vector<std::string> allowed_registries;
    std::vector<std::string> insecure_registries;
    struct TrustedKey {
        std::string key;     // PEM public key
        std::string prefix;  // registry[/repository prefix] it is limited to; empty for all
    };
    std::vector<TrustedKey> trusted_keys;
    struct Credential {
        std::string registry;
        std::string username;
        std::string password;
        // Where Vault keeps the password instead (field "password" of a KV secret, e.g.
        // "kv/data/trevask/registry"); read once at start into password.
        std::string password_vault_path;
    };
    std::vector<Credential> credentials;
    Duration registry_timeout = std::chrono::seconds(10);
    Duration cache_ttl = std::chrono::minutes(10);
    // TLS settings of registry calls (the timeout and size limits are the policy's).
    http::ClientOptions http;
};

// What to run for an image reference.
struct ImageDecision {
    std::string image;         // the reference as given
    std::string image_digest;  // "sha256:<hex>"; empty when nothing was resolved
    // "<registry>/<repository>@sha256:<hex>", or the reference as given when neither pinning
    // nor verification is on.
    std::string run_reference;
    Verification verification = Verification::kNone;
    // Under "warn", why verification failed ("image not signed: <image>: ..."); else empty.
    std::string warning;
};

// Called with the result of every verification that ran (not for answers from the cache).
using VerificationHook = std::function<void(Verification)>;

// Decides whether and as what an image reference is run: refuses references outside the
// allowed registries (in every mode, before any registry call), resolves tags to digests and
// verifies cosign signatures as configured.
//
// Errors begin with the kind of refusal and name the reference as given, e.g.
// "image not signed: ghcr.io/acme/weather:1.2.3: no signature manifest ...". Their chains hold
// the kind's sentinel (ErrImageNotAllowed, ...); IsPolicyRefusal tells the refusals (which
// asking again will not change) from ErrRegistryUnavailable (which it may). Notably:
//   - an invalid reference is "image not allowed" (and wraps ErrInvalidReference);
//   - a manifest of more than 4 MiB is "image not found: <ref>: manifest larger than 4 MiB";
//   - credentials a registry refuses are "registry unavailable": the operator fixes them and
//     the launch is retried; the image is not at fault.
// Under "enforce" a verification that fails is such an error; under "warn" it is a decision
// carrying the same text as its warning. Both pin the digest whatever pin_digests says.
//
// Answers (decisions and refusals by policy, never outages) are cached by normalised reference
// for cache_ttl, so that repeated starts of one image cost no registry call; after the TTL the
// reference is resolved again and a moved tag is seen.
//
// Thread-safe; Check blocks on registry calls, never while holding the cache's lock.
class ImagePolicy {
 public:
    // Fails on an unknown verify mode, a key that is not a PEM public key of a supported type,
    // or a malformed registry prefix.
    static Result<std::unique_ptr<ImagePolicy>> Create(const ImagePolicyConfig& config,
                                                       const Clock& clock = SystemClock(),
                                                       VerificationHook hook = {});

    Result<ImageDecision> Check(const Context& ctx, std::string_view reference) const;

    // Whether Check makes registry calls at all (pinning or verification is on).
    bool Resolves() const { return config_.pin_digests || mode_ != Mode::kOff; }

 private:
    enum class Mode { kOff, kWarn, kEnforce };
    struct Entry {
        Result<ImageDecision> answer;
        SteadyTime expires;
    };

    ImagePolicy(ImagePolicyConfig config, const Clock& clock, VerificationHook hook);
    Result<ImageDecision> resolve(const Context& ctx, const ImageReference& ref,
                                  std::string_view image, bool& cacheable) const;
    void remember(const std::string& key, const Result<ImageDecision>& answer) const;

    const ImagePolicyConfig config_;
    const Clock& clock_;
    VerificationHook hook_;
    Mode mode_ = Mode::kOff;
    std::vector<RepositoryPrefix> allowed_;
    std::vector<TrustedKey> keys_;
    std::unique_ptr<RegistryClient> client_;
    mutable std::mutex mu_;
    mutable std::map<std::string, Entry, std::less<>> cache_;  // Guarded by mu_.
};

}  // namespace trevask::registry
