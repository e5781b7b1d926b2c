/*
 * Checks how image references and repository prefixes are parsed, and which manifest URL a parsed
 * reference leads to. Each table row goes through ParseReference; accepted references then go on
 * to ManifestURL or RepositoryPrefix::Matches, so prefixes are compared with references that are
 * already normalised. Parse results hold either a value or an error and have to be tested before
 * they are dereferenced. SCOPED_TRACE puts the row's input into a failure message.
 */
#include <gtest/gtest.h>

#include "common/registry/client.hpp"
#include "common/registry/reference.hpp"

namespace trevask::registry {
namespace {

// Has exactly 64 lower-case hex digits after the prefix. The refusal table below expects 3 digits,
// or 64 upper-case ones, to be turned down.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A first component with a dot or a port, or the bare word localhost, is expected to be the
// registry; otherwise the registry is docker.io, so "acme/weather" stays on Docker Hub. A single
// name there gains "library/". The URL host for docker.io differs from the registry name stored in
// the reference.
TEST(ParseReference, NormalisesAndNamesTheURL) {
    const struct {
        std::string in;
        // The tag is "latest" only when the input has neither tag nor digest; a digest on its own
        // leaves the tag empty.
        std::string registry, repository, tag, digest, url;
    } cases[] = {
        {"weather:1.0", "docker.io", "library/weather", "1.0", "",
         "https://registry-1.docker.io/v2/library/weather/manifests/1.0"},
        {"library/weather", "docker.io", "library/weather", "latest", "",
         "https://registry-1.docker.io/v2/library/weather/manifests/latest"},
        {"acme/weather", "docker.io", "acme/weather", "latest", "",
         "https://registry-1.docker.io/v2/acme/weather/manifests/latest"},
        {"index.docker.io/acme/weather:2", "docker.io", "acme/weather", "2", "",
         "https://registry-1.docker.io/v2/acme/weather/manifests/2"},
        {"docker.io/weather", "docker.io", "library/weather", "latest", "",
         "https://registry-1.docker.io/v2/library/weather/manifests/latest"},
        {"ghcr.io/acme/weather:1.2.3", "ghcr.io", "acme/weather", "1.2.3", "",
         "https://ghcr.io/v2/acme/weather/manifests/1.2.3"},
        {"localhost/tools/x", "localhost", "tools/x", "latest", "",
         "https://localhost/v2/tools/x/manifests/latest"},
        {"localhost:5000/a/b@" + kDigest, "localhost:5000", "a/b", "", kDigest,
         "http://localhost:5000/v2/a/b/manifests/" + kDigest},
        {"ghcr.io/acme/weather:1@" + kDigest, "ghcr.io", "acme/weather", "1", kDigest,
         "https://ghcr.io/v2/acme/weather/manifests/" + kDigest},
        {"reg-1.example.com:8443/team/sub/my__app.v2:V1_2-x.3", "reg-1.example.com:8443",
         "team/sub/my__app.v2", "V1_2-x.3", "",
         "https://reg-1.example.com:8443/v2/team/sub/my__app.v2/manifests/V1_2-x.3"},
    };
    // Listing localhost:5000 as insecure is what gives that row an http URL. Plain "localhost" is
    // not listed, so its row still expects https.
    RegistryClient client({.insecure_registries = {"localhost:5000"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto ref = ParseReference(c.in);
        // ASSERT leaves the test at the first row that fails to parse, since the lines below
        // dereference ref.
        ASSERT_TRUE(ref) << ref.error().Text();
        EXPECT_EQ(ref->registry, c.registry);
        EXPECT_EQ(ref->repository, c.repository);
        EXPECT_EQ(ref->tag, c.tag);
        EXPECT_EQ(ref->digest, c.digest);
        // With both a tag and a digest, ManifestReference must choose the digest: the
        // ":1@sha256:..." row ends in the digest, not in "1".
        EXPECT_EQ(client.ManifestURL(*ref, ref->ManifestReference()), c.url);
    }
    auto hub = ParseReference("weather:1");
    ASSERT_TRUE(hub);
    // Pinned replaces the tag with the digest, so ":1" is gone, while String below keeps it.
    EXPECT_EQ(hub->Pinned(kDigest), "docker.io/library/weather@" + kDigest);
    EXPECT_EQ(hub->String(), "docker.io/library/weather:1");
}

TEST(ParseReference, RefusesWhatCouldAlterThePath) {
    const std::string cases[] = {
        "",
        "../etc/passwd",
        "acme/../x",
        "ghcr.io/acme/../../x",
        "acme/./x",
        "Acme/weather",
        "ghcr.io/Acme/weather",
        "acme weather",
        "acme/weather:1 ",
        "acme/weather@sha512:" + std::string(128, 'a'),
        "acme/weather@sha256:abc",
        "acme/weather@sha256:" + std::string(64, 'A'),
        "acme/weather:",
        ":tag",
        "acme/weather:-x",
        "acme/weather:" + std::string(129, 'a'),
        "ghcr.io/",
        "a//b",
        "a/b/",
        "acme/weather?x=1",
        "acme/weather#x",
        "%2e%2e/x",
        "acme/-weather",
        "ghcr.io:port/acme/x",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        auto ref = ParseReference(c);
        // The message is evaluated only on failure, when ref does hold a value, so String() can be
        // called on it.
        ASSERT_FALSE(ref) << ref->String();
        EXPECT_TRUE(Is(ref.error(), ErrInvalidReference));
        EXPECT_TRUE(IsPolicyRefusal(ref.error()));
    }
}

TEST(RepositoryPrefix, MatchesWholeComponentsAfterNormalisation) {
    const struct {
        std::string prefix, ref;
        bool want;
    } cases[] = {
        {"ghcr.io/acme", "ghcr.io/acme/x", true},
        {"ghcr.io/acme", "ghcr.io/acme/team/x:1", true},
        {"ghcr.io/acme", "ghcr.io/acmeevil/x", false},
        {"ghcr.io/acme", "ghcr.io/other/acme", false},
        {"ghcr.io/acme/", "ghcr.io/acme/x", true},
        {"registry.example.com", "registry.example.com/x/y", true},
        {"registry.example.com", "registry.example.com:5000/x", false},
        {"registry.example.com", "registry.example.community/x", false},
        {"docker.io/library", "weather:1", true},
        {"docker.io/library", "acme/weather", false},
        {"index.docker.io/library", "weather", true},
        {"docker.io", "acme/weather", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " " + c.ref);
        auto prefix = RepositoryPrefix::Parse(c.prefix);
        ASSERT_TRUE(prefix) << prefix.error().Text();
        auto ref = ParseReference(c.ref);
        ASSERT_TRUE(ref) << ref.error().Text();
        EXPECT_EQ(prefix->Matches(*ref), c.want);
    }
    // A prefix with a ".." component is refused at parsing instead of being kept as a prefix that
    // matches nothing.
    EXPECT_FALSE(RepositoryPrefix::Parse("ghcr.io/../x"));
}

}  // namespace
}  // namespace trevask::registry
