/*
 * Reads manifests and blobs from container registries over the OCI distribution HTTP API and sorts
 * failures into kinds. A read builds a Call and gives it to send, which adds a cached
 * authorization, lets follow walk the redirects and, on a 401, obtains a fresh authorization and
 * tries once more. Resolve finds a tag's manifest with HEAD and falls back to GET. The cached
 * authorizations, guarded by mu_, are the state that changes between calls. Errors made here carry
 * a kind among their causes, which is how IsPolicyRefusal tells a verdict on the image from an
 * outage.
 */
#include "common/registry/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"

namespace trevask::registry {
namespace {

// Covers multi-platform indexes and single manifests, in OCI and Docker form. HEAD and GET must
// send the same list: a registry may choose the manifest by it, and the digest would then belong
// to another document.
constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";
// hop counts from 0, so five redirects are followed with six requests in all; a sixth redirect is
// returned to the caller as it is.
constexpr int kMaxRedirects = 5;

// The kind becomes a cause so that Is finds it, and the optional cause follows so that As can
// still reach its details. The text is used as given; the cause adds nothing to it.
Error kindError(const Error& kind, std::string text, Error cause = {}) {
    std::vector<Error> causes = {kind};
    if (cause) {
        causes.push_back(std::move(cause));
    }
    return Error::WithCauses(std::move(text), std::move(causes));
}

// Picks the largest unit that divides evenly, so no limit is rounded in a message: 4194304 gives
// "4 MiB", 2048 gives "2 KiB" and 1536 gives "1536 bytes".
std::string sizeText(size_t bytes) {
    if (bytes % (1 << 20) == 0) {
        return fmt::format("{} MiB", bytes >> 20);
    }
    if (bytes % (1 << 10) == 0) {
        return fmt::format("{} KiB", bytes >> 10);
    }
    return fmt::format("{} bytes", bytes);
}

// "scheme://host[:port]" of an absolute URL.
std::string_view origin(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return url;
    }
    // The search starts 3 characters on, behind "://", whose slashes would otherwise end the
    // result. With no later slash, find gives npos and the whole URL is kept. The result is
    // compared as text, so a different letter case or an explicit default port makes a different
    // origin.
    return url.substr(0, url.find('/', scheme + 3));
}

// Accepts exactly 71 characters: the 7 of the prefix and 64 lower-case hex digits. Upper-case
// digits and other algorithms are refused, which keeps digests comparable as plain strings.
bool validDigest(std::string_view digest) {
    constexpr std::string_view kSHA256 = "sha256:";
    if (!digest.starts_with(kSHA256) || digest.size() != kSHA256.size() + 64) {
        return false;
    }
    return std::all_of(digest.begin() + kSHA256.size(), digest.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The scheme of an authentication challenge and its parameters, unquoted:
// `Bearer realm="https://auth/token",service="registry",scope="repository:x:pull"`.
struct Challenge {
    // Lower-cased by parseChallenge, as are the keys of params; the values keep their case.
    std::string scheme;
    std::map<std::string, std::string> params;
};

// Reports no errors. Malformed text gives fewer parameters, and an empty text gives an empty
// scheme, which authorize then refuses as unsupported.
Challenge parseChallenge(std::string_view text) {
    Challenge out;
    size_t space = text.find(' ');
    out.scheme = std::string(text.substr(0, space));
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Without a space the text is a scheme alone, and starting at the end skips the loop.
    size_t i = space == std::string_view::npos ? text.size() : space + 1;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) {
            i++;
        }
        size_t eq = text.find('=', i);
        // Trailing text without "=" is dropped, and the parameters read so far are kept.
        if (eq == std::string_view::npos) {
            break;
        }
        std::string key(text.substr(i, eq - i));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value;
        i = eq + 1;
        if (i < text.size() && text[i] == '"') {
            // A quoted value may contain commas, as in scope="repository:x:pull,push", so it ends
            // only at the closing quote. A backslash is dropped and the character behind it taken
            // literally. If the quote is never closed, the value runs to the end of the text and i
            // ends one past it, which the outer loop's test allows for.
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    i++;
                }
                value.push_back(text[i]);
            }
            i++;  // the closing quote
        } else {
            size_t end = std::min(text.find(',', i), text.size());
            value = std::string(text.substr(i, end - i));
            i = end;
        }
        // If a key occurs twice, the last value wins.
        out.params[std::move(key)] = std::move(value);
    }
    return out;
}

// Token servers use either name for the same thing, so both are read and fetchToken chooses.
struct TokenAnswer {
    std::string token;
    std::string access_token;
};

void ReadJSON(JSONReader& in, TokenAnswer& out) {
    in.Read("token", out.token).Read("access_token", out.access_token);
}

}  // namespace

// Unavailability is tested first, so an error that carries it beside another kind is not a
// refusal. Oversized manifests and blobs do count as refusals, because they carry ErrImageNotFound
// as well as ErrTooLarge.
bool IsPolicyRefusal(const Error& err) {
    if (!err || Is(err, ErrRegistryUnavailable)) {
        return false;
    }
    for (const Error* kind :
         {&ErrImageNotAllowed, &ErrImageNotSigned, &ErrSignatureInvalid, &ErrSignatureNotTrusted,
          &ErrDigestMismatch, &ErrImageNotFound, &ErrInvalidReference}) {
        if (Is(err, *kind)) {
            return true;
        }
    }
    return false;
}

std::string SHA256Digest(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out = "sha256:";
    for (unsigned int i = 0; i < len; i++) {
        // The padding matters: byte 0x0A must give "0a", so that 32 bytes always make 64 digits,
        // the form validDigest accepts.
        out.append(fmt::format("{:02x}", md[i]));
    }
    return out;
}

// The size limit belongs to an http::Client, not to a request, so there are two clients that
// differ only in it. options_.timeout replaces the timeout set in options_.http.
RegistryClient::RegistryClient(ClientOptions options) : options_(std::move(options)) {
    http::ClientOptions http = options_.http;
    http.timeout = options_.timeout;
    http.max_response_bytes = options_.max_manifest_bytes;
    manifests_ = std::make_unique<http::Client>(http);
    http.max_response_bytes = options_.max_token_bytes;
    small_ = std::make_unique<http::Client>(http);
}

std::string RegistryClient::baseURL(const ImageReference& ref) const {
    const auto& insecure = options_.insecure_registries;
    // The match is exact and against the registry as named in the reference, not against the host
    // from APIHost. An entry without the port does not cover a registry named with one.
    bool plain = std::find(insecure.begin(), insecure.end(), ref.registry) != insecure.end();
    std::string url = plain ? "http://" : "https://";
    url.append(APIHost(ref.registry)).append("/v2/").append(ref.repository);
    return url;
}

std::string RegistryClient::ManifestURL(const ImageReference& ref,
                                        std::string_view tag_or_digest) const {
    std::string url = baseURL(ref);
    url.append("/manifests/").append(tag_or_digest);
    return url;
}

// The pointer leads into options_ and lives as long as the client. Null means that requests go out
// anonymously.
const Credentials* RegistryClient::credentialsFor(std::string_view registry) const {
    auto it = options_.credentials.find(registry);
    return it == options_.credentials.end() ? nullptr : &it->second;
}

// Walks redirects itself so that the Authorization header can be decided anew for each hop. The
// method stays the same, so a HEAD remains a HEAD. Statuses such as 401 and 404 come back as
// answers, not as errors.
Result<http::ClientResponse> RegistryClient::follow(const Context& ctx, const Call& call,
                                                    const std::string& authorization) const {
    std::string url = call.url;
    for (int hop = 0;; hop++) {
        http::Headers headers;
        if (!call.accept.empty()) {
            headers.Set("Accept", call.accept);
        }
        // Credentials never leave the registry's own origin (storage redirects are presigned).
        if (!authorization.empty() && origin(url) == origin(call.url)) {
            headers.Set("Authorization", authorization);
        }
        auto resp = call.http->Do(ctx, {.method = call.method, .url = url, .headers = headers});
        if (!resp) {
            if (const auto* t = As<http::TransportError>(resp.error());
                t != nullptr && t->kind == http::TransportError::Kind::kTooLarge) {
                // It will not get smaller by asking again.
                return Error::WithCauses(
                    fmt::format("{} larger than {}", call.what, sizeText(call.limit)),
                    {ErrImageNotFound, ErrTooLarge});
            }
            // The transport error is kept as a cause, so callers can still inspect it behind the
            // kind.
            return kindError(ErrRegistryUnavailable, resp.error().Text(), resp.error());
        }
        // 304 lies in the redirect range but names no other place to go.
        if (resp->status < 300 || resp->status >= 400 || resp->status == 304) {
            return resp;
        }
        std::string location = resp->headers.Get("Location");
        // The caller then sees the 3xx status itself and treats it as an unexpected answer.
        if (location.empty() || hop >= kMaxRedirects) {
            return resp;
        }
        // A path belongs to the host that sent it, so it is joined to the current url, not to
        // call.url: after a hop to a storage host, a further "/x" means that host.
        if (location.starts_with("/")) {
            url = std::string(origin(url)) + location;
        } else if (location.starts_with("http://") || location.starts_with("https://")) {
            url = location;
        } else {
            // Other forms, such as a path without a leading slash, are not resolved.
            return resp;
        }
    }
}

// Tries with the cached authorization, or with none, and authorizes only when the registry answers
// 401. There is one second attempt and no loop, so a registry that keeps answering 401 cannot hold
// the caller here.
Result<http::ClientResponse> RegistryClient::send(const Context& ctx, const ImageReference& ref,
                                                  const Call& call) const {
    const std::string key = ref.Name();
    std::string authorization;
    {
        // The lock covers the lookup alone, so a slow registry does not hold up other threads. Two
        // threads may both meet a 401 and both authorize; the later one's value then stays in the
        // map.
        std::lock_guard lock(mu_);
        if (auto it = authorizations_.find(key); it != authorizations_.end()) {
            authorization = it->second;
        }
    }
    auto resp = follow(ctx, call, authorization);
    // No expiry time is tracked. An expired token shows itself as a 401 and is replaced on the
    // same path as a missing one.
    if (!resp || resp->status != 401) {
        return resp;
    }
    auto fresh = authorize(ctx, ref, resp->headers.Get("WWW-Authenticate"));
    if (!fresh) {
        return fresh.error();
    }
    resp = follow(ctx, call, *fresh);
    if (!resp) {
        return resp;
    }
    // Even a fresh authorization was refused. With credentials configured this counts as
    // unavailable, since it speaks about the credentials and not the image. Without them it counts
    // as not found, because registries commonly answer this way for repositories that do not
    // exist.
    if (resp->status == 401 || resp->status == 403) {
        if (credentialsFor(ref.registry) != nullptr) {
            return kindError(ErrRegistryUnavailable,
                             fmt::format("{} {}: registry refused the credentials for {} ({})",
                                         call.method, call.url, ref.registry, resp->status));
        }
        return kindError(ErrImageNotFound,
                         fmt::format("{} {}: access denied ({}): the repository does not exist "
                                     "or needs credentials",
                                     call.method, call.url, resp->status));
    }
    // Stored only now, when the registry has answered with something other than 401 or 403. A 404
    // still stores it, so later calls for the same name save the extra round trip.
    std::lock_guard lock(mu_);
    authorizations_[key] = std::move(*fresh);
    return resp;
}

// Returns the complete header value with its scheme, so send can cache and resend it without
// knowing which kind it is.
Result<std::string> RegistryClient::authorize(const Context& ctx, const ImageReference& ref,
                                              const std::string& text) const {
    Challenge challenge = parseChallenge(text);
    const Credentials* creds = credentialsFor(ref.registry);
    // parseChallenge has lower-cased the scheme, so "Bearer" and "BEARER" match too.
    if (challenge.scheme == "bearer") {
        return fetchToken(ctx, ref, challenge.params);
    }
    if (challenge.scheme == "basic") {
        if (creds == nullptr) {
            return kindError(ErrRegistryUnavailable,
                             fmt::format("registry {} asks for credentials and has none configured",
                                         ref.registry));
        }
        return "Basic " + Base64Encode(creds->username + ":" + creds->password);
    }
    return kindError(ErrRegistryUnavailable,
                     fmt::format("registry {} answered 401 with an unsupported challenge \"{}\"",
                                 ref.registry, text));
}

// Exchanges the challenge's parameters for a token, with credentials if there are some and
// anonymously if not. All its failures are of the unavailable kind, since none of them says
// anything about the image.
Result<std::string> RegistryClient::fetchToken(
    const Context& ctx, const ImageReference& ref,
    const std::map<std::string, std::string>& params) const {
    auto param = [&](const std::string& name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    std::string realm = param("realm");
    // The realm comes from the registry's answer and must be an absolute URL; a missing one is
    // empty and is refused here too.
    if (!realm.starts_with("http://") && !realm.starts_with("https://")) {
        return kindError(
            ErrRegistryUnavailable,
            fmt::format("registry {} named no usable token realm \"{}\"", ref.registry, realm));
    }
    std::string scope = param("scope");
    // A challenge without a scope gets one that covers pulling this repository and no more.
    if (scope.empty()) {
        scope = fmt::format("repository:{}:pull", ref.repository);
    }
    std::string url = realm;
    // The realm may already have a query. A service leaves a trailing "&" behind, so scope can be
    // appended directly in either case: realm R with service "registry" becomes
    // R?service=registry&scope= and then the encoded scope.
    url.append(realm.find('?') == std::string::npos ? "?" : "&");
    if (std::string service = param("service"); !service.empty()) {
        url.append("service=").append(http::PercentEncode(service)).append("&");
    }
    url.append("scope=").append(http::PercentEncode(scope));
    http::Headers headers;
    const Credentials* creds = credentialsFor(ref.registry);
    if (creds != nullptr) {
        headers.Set("Authorization",
                    "Basic " + Base64Encode(creds->username + ":" + creds->password));
    }
    auto resp = small_->Get(ctx, url, headers);
    if (!resp) {
        // Unlike in follow, an oversized answer is not "not found": it is the token server that
        // misbehaves, and the image may well exist.
        if (const auto* t = As<http::TransportError>(resp.error());
            t != nullptr && t->kind == http::TransportError::Kind::kTooLarge) {
            return kindError(
                ErrRegistryUnavailable,
                fmt::format("token answer larger than {}", sizeText(options_.max_token_bytes)));
        }
        return kindError(ErrRegistryUnavailable, resp.error().Text(), resp.error());
    }
    if (resp->status == 401 || resp->status == 403) {
        return kindError(
            ErrRegistryUnavailable,
            fmt::format("token server {} refused the {} ({})", realm,
                        creds != nullptr ? "credentials" : "anonymous request", resp->status));
    }
    if (resp->status != 200) {
        return kindError(ErrRegistryUnavailable,
                         fmt::format("token server {} answered status {}", realm, resp->status));
    }
    auto answer = DecodeJSONText<TokenAnswer>("token answer", resp->body);
    if (!answer) {
        return kindError(ErrRegistryUnavailable, answer.error().Text(), answer.error());
    }
    // token takes precedence when both are present.
    std::string token = answer->token.empty() ? answer->access_token : answer->token;
    if (token.empty()) {
        return kindError(ErrRegistryUnavailable,
                         fmt::format("token server {} answered no token", realm));
    }
    return "Bearer " + token;
}

namespace {

// The error of an answer that is not what was asked for.
Error statusError(std::string_view method, std::string_view url, int status) {
    std::string text = fmt::format("{} {}: status {}", method, url, status);
    // These statuses are about the server or the moment, and a later try may succeed. The rest,
    // such as a 403 on the first attempt or a redirect that was not followed, count as the image
    // not being available.
    if (status == 429 || status == 408 || status >= 500 || status < 200) {
        return kindError(ErrRegistryUnavailable, std::move(text));
    }
    return kindError(ErrImageNotFound, std::move(text));
}

Error manifestUnknown(std::string_view url) {
    return kindError(ErrImageNotFound, fmt::format("manifest unknown: {}", url));
}

}  // namespace

// Has three outcomes: an error, an empty optional for a 404, and a manifest. The caller decides
// whether absence is a failure, as fetchKnown does.
Result<std::optional<Manifest>> RegistryClient::FetchManifest(
    const Context& ctx, const ImageReference& ref, std::string_view tag_or_digest) const {
    Call call{.method = "GET",
              .url = ManifestURL(ref, tag_or_digest),
              .accept = std::string(kManifestAccept),
              .http = manifests_.get(),
              .limit = options_.max_manifest_bytes,
              .what = "manifest"};
    auto resp = send(ctx, ref, call);
    if (!resp) {
        return resp.error();
    }
    if (resp->status == 404) {
        return std::optional<Manifest>();
    }
    if (resp->status != 200) {
        return statusError(call.method, call.url, resp->status);
    }
    Manifest m;
    // Computed from the bytes received rather than taken from a header, so it describes what was
    // really sent. It must come before the body is moved away below.
    m.digest = SHA256Digest(resp->body);
    m.media_type = resp->headers.Get("Content-Type");
    m.body = std::move(resp->body);
    // Tells this manifest from one made by resolveByHead, which has a digest and media type but an
    // empty body.
    m.has_body = true;
    return std::optional<Manifest>(std::move(m));
}

Result<Manifest> RegistryClient::Resolve(const Context& ctx, const ImageReference& ref) const {
    if (!ref.digest.empty()) {
        // A pinned digest goes straight to GET: only the content can be hashed and compared, and a
        // HEAD would merely repeat the registry's claim.
        auto fetched = fetchKnown(ctx, ref, ref.digest);
        if (fetched && fetched->digest != ref.digest) {
            return kindError(ErrDigestMismatch,
                             fmt::format("the manifest's digest is {}", fetched->digest));
        }
        return fetched;
    }
    // For a tag, HEAD saves transferring the manifest. The result then has no body, so a caller
    // that needs the content must check has_body.
    const std::string& wanted = ref.ManifestReference();
    auto headed = resolveByHead(ctx, ref, wanted);
    if (!headed) {
        return headed.error();
    }
    if (*headed) {
        return std::move(**headed);
    }
    return fetchKnown(ctx, ref, wanted);
}

// An empty optional means that HEAD could not settle the matter and GET should be tried; a 404 is
// final and returned as an error.
Result<std::optional<Manifest>> RegistryClient::resolveByHead(const Context& ctx,
                                                              const ImageReference& ref,
                                                              const std::string& wanted) const {
    Call head{.method = "HEAD",
              .url = ManifestURL(ref, wanted),
              .accept = std::string(kManifestAccept),
              .http = manifests_.get(),
              .limit = options_.max_manifest_bytes,
              .what = "manifest"};
    auto resp = send(ctx, ref, head);
    if (!resp) {
        return resp.error();
    }
    if (resp->status == 404) {
        return manifestUnknown(head.url);
    }
    if (resp->status == 200) {
        // A HEAD answer has no body for the client's own limit to act on, so the announced length
        // is checked instead. A missing or unreadable length skips the check.
        std::string length = resp->headers.Get("Content-Length");
        size_t bytes = 0;
        if (std::from_chars(length.data(), length.data() + length.size(), bytes).ec ==
                std::errc() &&
            bytes > options_.max_manifest_bytes) {
            return Error::WithCauses(
                fmt::format("manifest larger than {}", sizeText(options_.max_manifest_bytes)),
                {ErrImageNotFound, ErrTooLarge});
        }
        std::string digest = resp->headers.Get("Docker-Content-Digest");
        // Without a well-formed digest header the answer is of no use here, and the GET that
        // follows computes the digest itself.
        if (validDigest(digest)) {
            return std::optional<Manifest>(Manifest{
                .digest = std::move(digest), .media_type = resp->headers.Get("Content-Type")});
        }
    } else if (resp->status != 405 && resp->status != 400) {
        // Some registries refuse HEAD; everything else answers GET alike.
        return statusError(head.method, head.url, resp->status);
    }
    return std::optional<Manifest>();
}

// Turns the empty optional of FetchManifest into an error, for callers that cannot go on without a
// manifest.
Result<Manifest> RegistryClient::fetchKnown(const Context& ctx, const ImageReference& ref,
                                            std::string_view tag_or_digest) const {
    auto fetched = FetchManifest(ctx, ref, tag_or_digest);
    if (!fetched) {
        return fetched.error();
    }
    if (!*fetched) {
        return manifestUnknown(ManifestURL(ref, tag_or_digest));
    }
    return std::move(**fetched);
}

Result<std::string> RegistryClient::Blob(const Context& ctx, const ImageReference& ref,
                                         std::string_view digest, size_t limit) const {
    // Small blobs use the client with the tighter cap, so an oversized answer is cut off earlier.
    const http::Client* http = limit <= options_.max_token_bytes ? small_.get() : manifests_.get();
    // The smaller of the two bounds is what a "larger than" error names. If the manifest client
    // caps at 4 MiB, a limit of 10 MiB still fails above 4 MiB and the message says so.
    size_t read_limit = std::min(limit, http->Options().max_response_bytes);
    std::string url = baseURL(ref);
    url.append("/blobs/").append(digest);
    Call call{.method = "GET", .url = url, .http = http, .limit = read_limit, .what = "blob"};
    auto resp = send(ctx, ref, call);
    if (!resp) {
        return resp.error();
    }
    if (resp->status == 404) {
        return kindError(ErrImageNotFound, fmt::format("blob unknown: {}", url));
    }
    if (resp->status != 200) {
        return statusError(call.method, url, resp->status);
    }
    // The client stops only at its own cap, which may be above limit. With a cap of 1 MiB and a
    // limit of 64 KiB, a blob of 100 KiB arrives whole and is refused here.
    if (resp->body.size() > limit) {
        return Error::WithCauses(fmt::format("blob larger than {}", sizeText(limit)),
                                 {ErrImageNotFound, ErrTooLarge});
    }
    return std::move(resp->body);
}

}  // namespace trevask::registry
