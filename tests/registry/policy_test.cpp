/*
 * Checks the image policy, which turns an image reference into a decision: the digest found, the
 * reference to run and the result of the signature check. The first tests use FakeRegistry, an
 * in-process server that counts requests and can be made to answer wrongly. The later ones push
 * images and signatures to a real docker-registry and are skipped if it is not installed. Failures
 * come in two kinds throughout: refusals, for which IsPolicyRefusal is true, and outages of the
 * registry, for which it is false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/core/clock.hpp"
#include "common/core/encoding.hpp"
#include "common/registry/policy.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/oci_push.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/registry_server.hpp"

namespace trevask::registry {
namespace {

using namespace std::chrono_literals;
using testing::CosignSignature;
using testing::OCIPusher;
using testing::RegistryServer;
using testing::SigningKey;

const Context kCtx = Context::Background();

// A registry answering manifests from a map, counting requests; optionally it asks for a
// Bearer token from its own /token endpoint first, and leaves out Docker-Content-Digest.
class FakeRegistry {
 public:
    // The handlers capture this, so the object must stay where it was built. The server is created
    // last, when the routes are in place.
    FakeRegistry() {
        auto router = std::make_shared<http::Router>();
        router->SetMode(http::Mode::kRelease);
        auto manifest = [this](http::RequestContext& c) { serve(c); };
        // HEAD has a route of its own, and both methods end in serve(), where they are told apart
        // for the count.
        router->Handle("HEAD", "/v2/*path", {manifest});
        router->GET("/v2/*path", manifest);
        router->GET("/token", [this](http::RequestContext& c) {
            token_requests++;
            // Only the service and scope named in the challenge from serve() are accepted, so a
            // client that does not pass them on gets no token.
            if (c.Req().Query("service") != "fake" ||
                c.Req().Query("scope") != "repository:acme/weather:pull") {
                c.String(400, "bad token request");
                return;
            }
            c.JSON(200, nlohmann::json{{"access_token", "t0ken"}});
        });
        server_ = std::make_unique<testing::TestHTTPServer>(router);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
    // Serves body for repo:reference, and for repo:<its digest>.
    void Put(const std::string& repo, const std::string& reference, const std::string& body) {
        std::lock_guard lock(mu_);
        // Putting another body under the same reference moves the tag. The entry for the old
        // digest stays, as in a registry where an untagged manifest can still be fetched.
        manifests_[repo + ":" + reference] = body;
        manifests_[repo + ":" + SHA256Digest(body)] = body;
    }
    // Takes the whole key, "repo:reference", and does not compute a digest. A test can so store a
    // body under a digest that is not its own.
    void PutRaw(const std::string& key, const std::string& body) {
        std::lock_guard lock(mu_);
        manifests_[key] = body;
    }

    // Atomic because the handlers run on the server's threads while the test reads the counts and
    // changes the switches.
    std::atomic<int> requests{0};
    std::atomic<int> heads{0};
    std::atomic<int> token_requests{0};
    std::atomic<bool> send_digest{true};
    std::atomic<bool> require_token{false};

 private:
    void serve(http::RequestContext& c) {
        // Counted before any check, so answers of 401 and 404 are included.
        requests++;
        if (c.Method() == "HEAD") {
            heads++;
        }
        if (require_token && c.Header("Authorization") != "Bearer t0ken") {
            // Tells the client where to get a token and for what. After that it is expected to
            // send the request again with the token.
            c.SetHeader("WWW-Authenticate",
                        "Bearer realm=\"http://" + Host() +
                            "/token\",service=\"fake\",scope=\"repository:acme/weather:pull\"");
            c.String(401, "");
            return;
        }
        std::string path = c.Param("path");
        if (path.starts_with("/")) {
            path.erase(0, 1);
        }
        // For "acme/weather/manifests/1" this finds 12. The repository is the first 12 characters,
        // the reference starts 11 further on, after "/manifests/", and the key becomes
        // "acme/weather:1".
        size_t at = path.find("/manifests/");
        std::string body;
        {
            std::lock_guard lock(mu_);
            // A path without "/manifests/" is treated as an unknown manifest and also ends in a
            // 404.
            auto it = at == std::string::npos
                          ? manifests_.end()
                          : manifests_.find(path.substr(0, at) + ":" + path.substr(at + 11));
            if (it == manifests_.end()) {
                c.String(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
                return;
            }
            // Copied under the lock, so that hashing and sending can be done after it is released
            // while a test replaces the entry.
            body = it->second;
        }
        if (send_digest) {
            c.SetHeader("Docker-Content-Digest", SHA256Digest(body));
        }
        c.Data(200, "application/vnd.oci.image.manifest.v1+json", body);
    }

    std::mutex mu_;
    std::map<std::string, std::string> manifests_;  // Guarded by mu_.
    // Declared last, so it is destroyed first. The server is gone before the map, the mutex and
    // the counters that its handlers use.
    std::unique_ptr<testing::TestHTTPServer> server_;
};

// The test registries speak plain HTTP on a local port, so the host has to be listed as insecure.
ImagePolicyConfig pinning(const std::string& insecure) {
    return {.pin_digests = true, .insecure_registries = {insecure}};
}

std::unique_ptr<ImagePolicy> makePolicy(const ImagePolicyConfig& config,
                                        const Clock& clock = SystemClock(),
                                        VerificationHook hook = {}) {
    // If the settings are refused, the test is marked as failed and the caller gets a null
    // pointer.
    auto policy = ImagePolicy::Create(config, clock, std::move(hook));
    EXPECT_TRUE(policy) << policy.error().Text();
    return policy ? std::move(*policy) : nullptr;
}

// The digest is the same whether the fake names it in a header or the policy has to hash the body,
// so both rounds expect the same values and differ only in the number of requests.
TEST(ImagePolicyFake, ResolvesByHeadOrByBodyAndCachesForTheTTL) {
    for (bool digest_header : {true, false}) {
        SCOPED_TRACE(digest_header ? "Docker-Content-Digest" : "body digest");
        FakeRegistry fake;
        fake.send_digest = digest_header;
        fake.Put("acme/weather", "1", R"({"v":1})");
        ManualClock clock;
        auto config = pinning(fake.Host());
        config.cache_ttl = 10min;
        auto policy = makePolicy(config, clock);
        const std::string image = fake.Host() + "/acme/weather:1";

        auto first = policy->Check(kCtx, image);
        ASSERT_TRUE(first) << first.error().Text();
        EXPECT_EQ(first->image, image);
        EXPECT_EQ(first->image_digest, SHA256Digest(R"({"v":1})"));
        // The run reference carries the digest in place of the tag, so a tag that moves later does
        // not change what runs.
        EXPECT_EQ(first->run_reference, fake.Host() + "/acme/weather@" + first->image_digest);
        EXPECT_EQ(first->verification, Verification::kNone);
        // HEAD alone when the digest header is there, HEAD then GET when it is not.
        EXPECT_EQ(fake.requests, digest_header ? 1 : 2);
        EXPECT_EQ(fake.heads, 1);

        // The tag moves: unseen within the TTL, at no cost; seen once the entry expires.
        fake.Put("acme/weather", "1", R"({"v":2})");
        const int before = fake.requests;
        auto cached = policy->Check(kCtx, image);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->image_digest, first->image_digest);
        EXPECT_EQ(fake.requests, before);
        // One second past the TTL, so the entry has expired whichever way the exact limit is
        // treated.
        clock.Advance(10min + 1s);
        auto moved = policy->Check(kCtx, image);
        ASSERT_TRUE(moved) << moved.error().Text();
        EXPECT_EQ(moved->image_digest, SHA256Digest(R"({"v":2})"));
        EXPECT_GT(fake.requests, before);
    }
}

TEST(ImagePolicyFake, DigestReferenceIsCheckedNotResolved) {
    FakeRegistry fake;
    const std::string body = R"({"v":1})";
    fake.Put("acme/weather", "1", body);
    const std::string digest = SHA256Digest(body);
    const std::string other = SHA256Digest("other");
    // The fake still sends the true digest of the body in its header, which differs from the one
    // asked for.
    fake.PutRaw("acme/weather:" + other, body);  // a registry answering the wrong manifest
    auto policy = makePolicy([&] {
        auto c = pinning(fake.Host());
        // With a TTL of 0 the checks below do not rest on an earlier answer.
        c.cache_ttl = 0s;
        return c;
    }());

    // Tag and digest: the digest wins, and the tag is never asked for.
    auto checked = policy->Check(kCtx, fake.Host() + "/acme/weather:nosuchtag@" + digest);
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(checked->image_digest, digest);
    // A reference with a digest is fetched by GET. The fake has no tag called nosuchtag, so asking
    // for it would have failed.
    EXPECT_EQ(fake.heads, 0);

    const std::string wrong = fake.Host() + "/acme/weather@" + other;
    auto mismatch = policy->Check(kCtx, wrong);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().Text().starts_with("image digest mismatch: " + wrong))
        << mismatch.error().Text();
    EXPECT_TRUE(Is(mismatch.error(), ErrDigestMismatch));
    // The wrong content is a refusal of the image and not an outage, although the registry caused
    // it.
    EXPECT_TRUE(IsPolicyRefusal(mismatch.error()));

    const std::string missing = fake.Host() + "/acme/weather@" + SHA256Digest("missing");
    auto unknown = policy->Check(kCtx, missing);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Text().starts_with("image not found: " + missing));
    EXPECT_TRUE(IsPolicyRefusal(unknown.error()));
}

// No credentials are configured. The first request is answered with 401, the policy fetches a
// token from the address in the challenge and asks again.
TEST(ImagePolicyFake, FetchesAnonymousBearerToken) {
    FakeRegistry fake;
    fake.require_token = true;
    fake.Put("acme/weather", "1", R"({"v":1})");
    auto policy = makePolicy(pinning(fake.Host()));
    auto decision = policy->Check(kCtx, fake.Host() + "/acme/weather:1");
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_EQ(decision->image_digest, SHA256Digest(R"({"v":1})"));
    // One token is enough for the whole check.
    EXPECT_EQ(fake.token_requests, 1);
}

TEST(ImagePolicyFake, RefusesLargeManifestsAsPolicy) {
    FakeRegistry fake;
    // One byte over the limit. The content does not matter, as the size is refused before the
    // manifest is of any use.
    fake.Put("acme/weather", "big", std::string(kMaxManifestBytes + 1, ' '));
    for (bool digest_header : {true, false}) {
        fake.send_digest = digest_header;
        // A new policy for each round, so nothing is carried over from the one before.
        auto policy = makePolicy(pinning(fake.Host()));
        const std::string image = fake.Host() + "/acme/weather:big";
        auto refused = policy->Check(kCtx, image);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(),
                  "image not found: " + image + ": manifest larger than 4 MiB");
        EXPECT_TRUE(IsPolicyRefusal(refused.error()));
    }
}

TEST(ImagePolicyFake, AllowedRegistriesRefuseBeforeAnyCall) {
    FakeRegistry fake;
    fake.Put("acme/weather", "1", R"({"v":1})");
    for (bool pin : {true, false}) {
        SCOPED_TRACE(pin);
        auto config = pinning(fake.Host());
        config.pin_digests = pin;
        // Entries are a registry host with a path below it.
        config.allowed_registries = {"ghcr.io/acme", "docker.io/library"};
        auto policy = makePolicy(config);
        const std::string image = fake.Host() + "/acme/weather:1";
        auto refused = policy->Check(kCtx, image);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Text().starts_with("image not allowed: " + image));
        EXPECT_TRUE(Is(refused.error(), ErrImageNotAllowed));
        // Matching goes by whole path segments: "ghcr.io/acmeevil" begins with the same letters as
        // "ghcr.io/acme" but is not below it.
        EXPECT_TRUE(policy->Check(kCtx, "ghcr.io/acmeevil/x:1")
                        .error()
                        .Text()
                        .starts_with("image not allowed"));
        // With pinning on, this reference would have to be resolved at a real registry, so it is
        // checked without pinning only. "weather:1" has no host and counts as
        // docker.io/library/weather, which the list allows.
        if (!pin) {
            // Nothing to resolve: the allowed reference runs as given, without a call.
            auto allowed = policy->Check(kCtx, "weather:1");
            ASSERT_TRUE(allowed) << allowed.error().Text();
            EXPECT_EQ(allowed->run_reference, "weather:1");
            EXPECT_EQ(allowed->image_digest, "");
        }
        // The text begins with an allowed prefix, but the reference is refused as malformed and
        // not judged by the list.
        auto invalid = policy->Check(kCtx, "ghcr.io/acme/../x:1");
        EXPECT_TRUE(Is(invalid.error(), ErrInvalidReference));
    }
    // Holds over both rounds: the list is applied before the network is used, with pinning or
    // without.
    EXPECT_EQ(fake.requests, 0);
}

TEST(ImagePolicyFake, UnreachableRegistryIsAnOutage) {
    int port = 0;
    {
        // The fake exists only to get a port number. Leaving the block closes the server, so a
        // connection to that port should be refused.
        FakeRegistry gone;  // a port that was just closed
        port = std::stoi(gone.Host().substr(gone.Host().find(':') + 1));
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto policy = makePolicy(pinning(host));
    auto down = policy->Check(kCtx, host + "/acme/weather:1");
    ASSERT_FALSE(down);
    EXPECT_TRUE(
        down.error().Text().starts_with("registry unavailable: " + host + "/acme/weather:1"))
        << down.error().Text();
    EXPECT_TRUE(Is(down.error(), ErrRegistryUnavailable));
    // An outage says nothing about the image, so callers can tell it from a refusal.
    EXPECT_FALSE(IsPolicyRefusal(down.error()));
}

// Bad settings fail when the policy is created, not at the first check: an unknown verify mode, a
// key that cannot be parsed and a registry entry that is not a valid name.
TEST(ImagePolicyConfig, RefusesBadSettings) {
    EXPECT_FALSE(ImagePolicy::Create({.verify = "strict"}));
    EXPECT_FALSE(
        ImagePolicy::Create({.verify = "enforce", .trusted_keys = {{.key = "not a key"}}}));
    EXPECT_FALSE(ImagePolicy::Create({.allowed_registries = {"Bad Host/x"}}));
}

// Against a real docker-registry: images and signatures pushed through its API.
class ImagePolicyRegistry : public ::testing::Test {
 protected:
    // Runs once for the suite, so its tests share one registry. They push to different
    // repositories and do not get in each other's way. Without the program server_ stays null,
    // which SetUp turns into a skip.
    static void SetUpTestSuite() {
        if (auto missing = testing::MissingProgram({"docker-registry"})) {
            return;
        }
        auto started = RegistryServer::Start();
        ASSERT_TRUE(started) << started.error().Text();
        // Ownership passes to the raw static pointer and ends with the delete in
        // TearDownTestSuite.
        server_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) {
            GTEST_SKIP() << "docker-registry is not installed (scripts/setup.sh docker-registry)";
        }
    }

    static RegistryServer* server_;
};
RegistryServer* ImagePolicyRegistry::server_ = nullptr;

TEST_F(ImagePolicyRegistry, ResolvesPushedTagAndDigest) {
    OCIPusher push(server_->URL());
    auto pushed = push.PushImage("acme/weather", "1.2.3", "layer one");
    ASSERT_TRUE(pushed) << pushed.error().Text();
    auto policy = makePolicy(pinning(server_->Host()));
    const std::string name = server_->Host() + "/acme/weather";

    auto tag = policy->Check(kCtx, name + ":1.2.3");
    ASSERT_TRUE(tag) << tag.error().Text();
    // The digest the policy finds is compared with the one that came from the push, so the two are
    // worked out independently.
    EXPECT_EQ(tag->image_digest, pushed->digest);
    EXPECT_EQ(tag->run_reference, name + "@" + pushed->digest);

    auto digest = policy->Check(kCtx, name + "@" + pushed->digest);
    ASSERT_TRUE(digest) << digest.error().Text();
    EXPECT_EQ(digest->run_reference, name + "@" + pushed->digest);

    auto missing = policy->Check(kCtx, name + ":nosuchtag");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("image not found: " + name + ":nosuchtag"));
}

TEST_F(ImagePolicyRegistry, ResolvesWhatSkopeoPushed) {
    if (auto missing = testing::MissingProgram({"skopeo"})) {
        GTEST_SKIP() << *missing << " is not installed (scripts/setup.sh skopeo)";
    }
    testing::TempDir dir;
    auto layout = testing::WriteOCILayout((dir.Path() / "layout").string(), "v1", "skopeo layer");
    ASSERT_TRUE(layout) << layout.error().Text();
    const std::string name = server_->Host() + "/acme/copied";
    auto copied = testing::RunCommand(
        {"skopeo", "copy", "--preserve-digests", "--dest-tls-verify=false",
         "oci:" + (dir.Path() / "layout").string() + ":v1", "docker://" + name + ":v1"},
        {"HOME=" + dir.Path().string()});
    ASSERT_TRUE(copied) << copied.error().Text();
    ASSERT_EQ(copied->status, 0) << copied->error_output;
    auto policy = makePolicy(pinning(server_->Host()));
    auto decision = policy->Check(kCtx, name + ":v1");
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_EQ(decision->image_digest, layout->digest);
}

TEST_F(ImagePolicyRegistry, VerifiesCosignSignatures) {
    const SigningKey trusted = SigningKey::Generate();
    const SigningKey stranger = SigningKey::Generate();
    const std::string host = server_->Host();
    enum Key { kTrusted, kStranger };
    // The defaults describe a good signature: made with the trusted key, for this repository and
    // this digest. A case changes just what it wants to break.
    struct Sig {
        Key key = kTrusted;
        std::string reference;  // "" for the image's own repository
        bool other_digest = false;
        std::string annotation;  // replaces the signature when set
        bool truncate = false;
    };
    const struct {
        std::string name;
        // No value means that no signature manifest is pushed; an empty vector pushes one without
        // layers. Both count as unsigned.
        std::optional<std::vector<Sig>> sigs;  // nothing: no signature manifest
        std::string key_prefix;
        Verification want;
        std::string refusal;
    } cases[] = {
        {"verified", std::vector<Sig>{{}}, "", Verification::kVerified, ""},
        {"verified-by-prefix", std::vector<Sig>{{}}, host + "/acme", Verification::kVerified, ""},
        {"unsigned", std::nullopt, "", Verification::kUnsigned, "image not signed"},
        {"no-layers", std::vector<Sig>{}, "", Verification::kUnsigned, "image not signed"},
        {"stranger", std::vector<Sig>{{.key = kStranger}}, "", Verification::kUntrusted,
         "image signature not trusted"},
        {"prefix-elsewhere", std::vector<Sig>{{}}, host + "/other", Verification::kUntrusted,
         "image signature not trusted"},
        {"other-digest", std::vector<Sig>{{.other_digest = true}}, "", Verification::kInvalid,
         "image digest mismatch"},
        {"other-repository", std::vector<Sig>{{.reference = host + "/acme/other"}}, "",
         Verification::kInvalid, "image signature invalid"},
        {"not-base64", std::vector<Sig>{{.annotation = "!!not base64!!"}}, "",
         Verification::kInvalid, "image signature invalid"},
        {"not-der", std::vector<Sig>{{.truncate = true}}, "", Verification::kInvalid,
         "image signature invalid"},
        {"bad-then-good", std::vector<Sig>{{.key = kStranger}, {.truncate = true}, {}}, "",
         Verification::kVerified, ""},
    };
    OCIPusher push(server_->URL());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a repository and image content of its own, so signatures of one case
        // cannot be found by another.
        const std::string repo = "acme/" + c.name;
        auto image = push.PushImage(repo, "1", "content of " + c.name);
        ASSERT_TRUE(image) << image.error().Text();
        if (c.sigs) {
            std::vector<CosignSignature> signatures;
            for (const auto& s : *c.sigs) {
                auto sig = testing::SignImage(
                    s.key == kTrusted ? trusted : stranger,
                    s.reference.empty() ? host + "/" + repo : s.reference,
                    s.other_digest ? SHA256Digest("another image") : image->digest);
                if (!s.annotation.empty()) {
                    sig.annotation = s.annotation;
                }
                if (s.truncate) {
                    // Dropping the last byte leaves valid base64 around a broken DER structure, so
                    // the failure comes later than in the "not-base64" case.
                    auto der = Base64Decode(sig.annotation);
                    ASSERT_TRUE(der);
                    sig.annotation = Base64Encode(der->substr(0, der->size() - 1));
                }
                signatures.push_back(sig);
            }
            auto pushed = push.PushSignatures(repo, image->digest, signatures);
            ASSERT_TRUE(pushed) << pushed.error().Text();
        }
        std::vector<Verification> seen;
        // Not const, because the same settings are used again below with verify changed to warn.
        ImagePolicyConfig config{
            .verify = "enforce",
            .insecure_registries = {host},
            .trusted_keys = {{.key = trusted.PublicPEM(), .prefix = c.key_prefix}}};
        auto enforce =
            makePolicy(config, SystemClock(), [&](Verification v) { seen.push_back(v); });
        const std::string ref = host + "/" + repo + ":1";
        auto decision = enforce->Check(kCtx, ref);
        // The hook is called exactly once for a check, and also when the image is then refused.
        EXPECT_EQ(seen, std::vector<Verification>{c.want});
        if (c.want == Verification::kVerified) {
            ASSERT_TRUE(decision) << decision.error().Text();
            EXPECT_EQ(decision->verification, Verification::kVerified);
            // The run reference is pinned to the digest whose signature was checked.
            EXPECT_EQ(decision->run_reference, host + "/" + repo + "@" + image->digest);
            EXPECT_EQ(decision->warning, "");
            continue;
        }
        ASSERT_FALSE(decision);
        EXPECT_TRUE(decision.error().Text().starts_with(c.refusal + ": " + ref))
            << decision.error().Text();
        EXPECT_TRUE(IsPolicyRefusal(decision.error()));

        // Under warn the same reason is a warning, and the image runs pinned.
        config.verify = "warn";
        // A policy of its own, so it reaches its result without anything the enforcing one has
        // cached.
        auto warn = makePolicy(config);
        auto warned = warn->Check(kCtx, ref);
        ASSERT_TRUE(warned) << warned.error().Text();
        EXPECT_EQ(warned->verification, c.want);
        // The warning is the same text that enforce gives as its error, reference included.
        EXPECT_EQ(warned->warning, decision.error().Text());
        EXPECT_EQ(warned->run_reference, host + "/" + repo + "@" + image->digest);
    }
}

TEST(ImagePolicyBasicAuth, RightCredentialsResolveWrongOnesAreAnOutage) {
    if (auto missing = testing::MissingProgram({"docker-registry", "htpasswd"})) {
        GTEST_SKIP() << *missing
                     << " is not installed (scripts/setup.sh docker-registry apache2-utils)";
    }
    // This test needs a registry with a login, so it starts its own instead of using the suite's.
    auto server = RegistryServer::Start({.username = "ci", .password = "s3cret"});
    ASSERT_TRUE(server) << server.error().Text();
    // A reference into server, which owns the process and has to outlive the pushes and checks.
    const auto& s = **server;
    OCIPusher push(s.URL(), "ci", "s3cret");
    auto image = push.PushImage("acme/private", "1", "private layer");
    ASSERT_TRUE(image) << image.error().Text();
    const std::string ref = s.Host() + "/acme/private:1";

    const struct {
        std::string name;
        std::vector<ImagePolicyConfig::Credential> credentials;
        bool resolves;
    } cases[] = {
        {"right", {{.registry = s.Host(), .username = "ci", .password = "s3cret"}}, true},
        {"wrong", {{.registry = s.Host(), .username = "ci", .password = "wrong"}}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is listed as insecure in each case, so the credentials are the only difference
        // between them.
        auto config = pinning(s.Host());
        config.credentials = c.credentials;
        auto decision = makePolicy(config)->Check(kCtx, ref);
        if (c.resolves) {
            ASSERT_TRUE(decision) << decision.error().Text();
            EXPECT_EQ(decision->image_digest, image->digest);
            continue;
        }
        ASSERT_FALSE(decision);
        EXPECT_TRUE(decision.error().Text().starts_with("registry unavailable: " + ref))
            << decision.error().Text();
        // A refused login counts as an outage and not as a refusal: the registry could not be
        // asked, so nothing is known about the image.
        EXPECT_FALSE(IsPolicyRefusal(decision.error()));
    }
}

}  // namespace
}  // namespace trevask::registry
