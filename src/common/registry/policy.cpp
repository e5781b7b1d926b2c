/*
 * Turns the text of an image reference into a decision on what to run or a refusal. Create builds
 * the policy and stops at the first bad entry of the configuration. Check parses the reference,
 * applies the allowed registries, looks in the cache and leaves the rest to resolve, which gets
 * the digest from the registry and has the signatures verified. Check then hands the answer to
 * remember, unless resolve cleared cacheable or the error is an outage. Concurrent calls share the
 * cache: mu_ is taken for the lookup and again for the store, and is free during the registry
 * calls between them.
 */
#include "common/registry/policy.hpp"

#include <fmt/format.h>

namespace trevask::registry {
namespace {

// Beyond this many entries the expired ones are dropped, and all of them if none had expired.
constexpr size_t kMaxCacheEntries = 4096;

// The kind of refusal an error of this library wraps.
const Error& kindOf(const Error& err) {
    // The first sentinel in this order that the chain holds is the kind, so an error wrapping two
    // of them is named by the earlier one. An error with none of them counts as an outage.
    for (const Error* kind : {&ErrImageNotAllowed, &ErrImageNotSigned, &ErrSignatureInvalid,
                              &ErrSignatureNotTrusted, &ErrDigestMismatch, &ErrImageNotFound}) {
        if (Is(err, *kind)) {
            return *kind;
        }
    }
    return ErrRegistryUnavailable;
}

// "<kind>: <image>: <detail>", with the kind and the detail in the chain.
Error refusal(const Error& kind, std::string_view image, const Error& detail) {
    std::string text = kind.Text();
    text.append(": ").append(image);
    if (detail) {
        text.append(": ").append(detail.Text());
    }
    // The detail keeps its own chain next to the kind, so Is finds both the sentinel and whatever
    // the detail wraps.
    std::vector<Error> causes = {kind};
    if (detail) {
        causes.push_back(detail);
    }
    return Error::WithCauses(std::move(text), std::move(causes));
}

}  // namespace

ImagePolicy::ImagePolicy(ImagePolicyConfig config, const Clock& clock, VerificationHook hook)
    : config_(std::move(config)), clock_(clock), hook_(std::move(hook)) {}

Result<std::unique_ptr<ImagePolicy>> ImagePolicy::Create(const ImagePolicyConfig& config,
                                                         const Clock& clock,
                                                         VerificationHook hook) {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<ImagePolicy> policy(new ImagePolicy(config, clock, std::move(hook)));
    if (config.verify == "off") {
        policy->mode_ = Mode::kOff;
    } else if (config.verify == "warn") {
        policy->mode_ = Mode::kWarn;
    } else if (config.verify == "enforce") {
        policy->mode_ = Mode::kEnforce;
    } else {
        // The mode is compared exactly, so an empty or capitalised one is refused instead of
        // falling back to kOff.
        return Errorf("image verify mode \"{}\" is not one of off, warn, enforce", config.verify);
    }
    for (const auto& text : config.allowed_registries) {
        auto prefix = RepositoryPrefix::Parse(text);
        if (!prefix) {
            return Wrap("allowed registries", prefix.error());
        }
        policy->allowed_.push_back(std::move(*prefix));
    }
    for (size_t i = 0; i < config.trusted_keys.size(); i++) {
        const auto& entry = config.trusted_keys[i];
        auto key = TrustedKey::Parse(entry.key, entry.prefix);
        if (!key) {
            return Wrap(fmt::format("trusted key {}", i), key.error());
        }
        policy->keys_.push_back(std::move(*key));
    }
    ClientOptions options;
    options.timeout = config.registry_timeout;
    options.insecure_registries = config.insecure_registries;
    for (const auto& c : config.credentials) {
        // Parsing as a prefix normalises the host: "index.docker.io" is stored as "docker.io", the
        // name that parsed references carry. A slash in the result means a repository path, as in
        // "ghcr.io/acme" or the bare word "acme" (read as docker.io/acme), and is refused.
        auto host = RepositoryPrefix::Parse(c.registry);
        if (!host || host->String().find('/') != std::string::npos) {
            return Errorf("credentials for \"{}\": not a registry host", c.registry);
        }
        options.credentials[host->String()] = {.username = c.username, .password = c.password};
    }
    options.http = config.http;
    policy->client_ = std::make_unique<RegistryClient>(std::move(options));
    return policy;
}

Result<ImageDecision> ImagePolicy::Check(const Context& ctx, std::string_view reference) const {
    auto ref = ParseReference(reference);
    if (!ref) {
        return refusal(ErrImageNotAllowed, reference, ref.error());
    }
    if (!allowed_.empty() &&
        std::none_of(allowed_.begin(), allowed_.end(),
                     [&](const RepositoryPrefix& p) { return p.Matches(*ref); })) {
        return refusal(ErrImageNotAllowed, reference,
                       Error::New(fmt::format("{} is not in the allowed registries", ref->Name())));
    }
    if (!Resolves()) {
        return ImageDecision{.image = std::string(reference),
                             .run_reference = std::string(reference)};
    }
    const std::string key(reference);
    {
        std::lock_guard lock(mu_);
        if (auto it = cache_.find(key); it != cache_.end()) {
            // An entry holds strictly before its expiry; from that instant on it is erased and the
            // reference resolved again. Two callers that miss at the same time both ask the
            // registry, and the later store replaces the earlier one.
            if (clock_.Monotonic() < it->second.expires) {
                return it->second.answer;
            }
            cache_.erase(it);
        }
    }
    bool cacheable = true;
    auto answer = resolve(ctx, *ref, reference, cacheable);
    // Both tests are needed. Under warn an outage during verification comes back as a successful
    // decision, which the flag alone keeps out of the cache; a failed Resolve leaves the flag true
    // and is judged by its error.
    if (cacheable && (answer || IsPolicyRefusal(answer.error()))) {
        remember(key, answer);
    }
    return answer;
}

Result<ImageDecision> ImagePolicy::resolve(const Context& ctx, const ImageReference& ref,
                                           std::string_view image, bool& cacheable) const {
    auto manifest = client_->Resolve(ctx, ref);
    if (!manifest) {
        return refusal(kindOf(manifest.error()), image, manifest.error());
    }
    ImageDecision decision{.image = std::string(image),
                           .image_digest = manifest->digest,
                           .run_reference = ref.Pinned(manifest->digest)};
    // Reached with kOff when pin_digests is set: the digest is wanted, but no signature is read
    // and the hook is not called.
    if (mode_ == Mode::kOff) {
        return decision;
    }
    VerifyOutcome verified = VerifySignatures(ctx, *client_, ref, manifest->digest, keys_);
    decision.verification = verified.result;
    if (hook_) {
        hook_(verified.result);
    }
    if (verified.result == Verification::kVerified) {
        return decision;
    }
    // An outage leaves the result unknown: it is asked again at the next start.
    cacheable = verified.result != Verification::kError;
    Error reason = refusal(kindOf(verified.reason), image, verified.reason);
    if (mode_ == Mode::kEnforce) {
        return reason;
    }
    decision.warning = reason.Text();
    return decision;
}

void ImagePolicy::remember(const std::string& key, const Result<ImageDecision>& answer) const {
    // A zero or negative TTL turns the cache off, and each Check resolves anew.
    if (config_.cache_ttl <= Duration::zero()) {
        return;
    }
    SteadyTime now = clock_.Monotonic();
    std::lock_guard lock(mu_);
    if (cache_.size() >= kMaxCacheEntries) {
        // Making room before the insert keeps the map at no more than 4096 entries.
        std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
        if (cache_.size() >= kMaxCacheEntries) {
            cache_.clear();
        }
    }
    cache_.insert_or_assign(key, Entry{.answer = answer, .expires = now + config_.cache_ttl});
}

}  // namespace trevask::registry
