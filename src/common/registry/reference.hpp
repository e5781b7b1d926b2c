#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/core/result.hpp"

namespace trevask::registry {

// Docker Hub's registry name in normalised references, and the host its API answers on.
inline constexpr std::string_view kDockerHub = "docker.io";
inline constexpr std::string_view kDockerHubAPIHost = "registry-1.docker.io";

// Found in the chain of every error of ParseReference.
inline const Error ErrInvalidReference = Error::New("invalid reference");

// A container image reference in Docker's normalised form: "weather:1" is registry
// "docker.io", repository "library/weather", tag "1". Every part has been checked against the
// reference grammar, so that each can be put into a URL path as it is.
struct ImageReference {
    std::string registry;    // host[:port]; "docker.io" for Docker Hub
    std::string repository;  // path components separated by '/'
    std::string tag;         // "latest" when the text named neither tag nor digest
    std::string digest;      // "sha256:<64 hex>", or empty

    // registry/repository
    std::string Name() const;
    // registry/repository[:tag][@digest]
    std::string String() const;
    // registry/repository@digest
    std::string Pinned(std::string_view digest) const;
    // What the manifest is asked for by: the digest when there is one, else the tag.
    const std::string& ManifestReference() const { return digest.empty() ? tag : digest; }
};

// Parses and normalises a reference as Docker does: a first component without '.' or ':' and
// other than "localhost" is a Docker Hub path; one-component Docker Hub names get "library/";
// "index.docker.io" is "docker.io". Names are lower-case [a-z0-9] components separated by '.',
// '_', '__' or runs of '-'; tags match [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}; digests are
// sha256:<64 lower-case hex> (other algorithms are refused). Anything else is refused with an
// error that wraps ErrInvalidReference.
Result<ImageReference> ParseReference(std::string_view text);

// The host the registry's API answers on: registry-1.docker.io for docker.io, else the
// registry itself.
std::string APIHost(std::string_view registry);

// A registry, optionally with a repository prefix ("ghcr.io/acme", "registry.example.com",
// "docker.io/library"), normalised like references ("index.docker.io" is "docker.io"; a first
// component that is no host names a Docker Hub path). Matches a reference whose name is the
// prefix or continues it by whole path components.
class RepositoryPrefix {
 public:
    static Result<RepositoryPrefix> Parse(std::string_view text);

    bool Matches(const ImageReference& ref) const;
    const std::string& String() const { return prefix_; }

 private:
    std::string prefix_;  // registry[/path]
};

}  // namespace trevask::registry
