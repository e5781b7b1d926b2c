/*
 * Parses image references and registry prefixes into one normalised form and writes them back as
 * text. ParseReference peels the text from the right, digest first and then tag, and passes the
 * remaining name to splitName, which parts the registry from the path; validHost and validPath
 * then check the two halves. RepositoryPrefix::Parse uses the same split and checks, so a prefix
 * and a reference spell a registry alike and Matches can compare them as plain strings.
 */
#include "common/registry/reference.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trevask::registry {
namespace {

constexpr size_t kMaxNameLength = 255;

bool isLowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as text.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isTagChar(char c) {
    return isLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
}

Error invalid(std::string_view text, std::string_view why) {
    return Error::WithCauses(fmt::format("invalid reference \"{}\": {}", text, why),
                             {ErrInvalidReference});
}

// One path component: [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*.
bool validComponent(std::string_view c) {
    if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) {
        return false;
    }
    for (size_t i = 0; i < c.size();) {
        if (isLowerAlnum(c[i])) {
            i++;
            continue;
        }
        // A run of one repeated separator is judged by its length: "a.b", "a__b" and "a---b" pass,
        // "a..b" and "a___b" do not. The last character is known to be alphanumeric here, so the
        // search always finds the end of the run.
        size_t run = c.find_first_not_of(c[i], i) - i;
        bool ok = (c[i] == '.' && run == 1) || (c[i] == '_' && run <= 2) || c[i] == '-';
        if (!ok) {
            return false;
        }
        i += run;
    }
    return true;
}

bool validPath(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        // With no slash left the count is far too large, and substr cuts it to the end of the
        // text. Empty components fail in validComponent, which refuses "a//b" and a leading or
        // trailing slash.
        if (!validComponent(path.substr(start, slash - start))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// host[:port]: dot-separated labels of [a-z0-9-] not starting or ending with '-'.
bool validHost(std::string_view host) {
    size_t colon = host.find(':');
    // Without a colon the name is the whole host. A second colon would fall into the port and fail
    // there, so IPv6 addresses are refused.
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    if (name.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!isLowerAlnum(c) && c != '-') {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool looksLikeHost(std::string_view component) {
    return component.find_first_of(".:") != std::string_view::npos || component == "localhost";
}

struct SplitName {
    std::string registry;
    std::string path;
};

// Splits a name into registry and path, normalised for Docker Hub.
SplitName splitName(std::string_view name) {
    SplitName out;
    size_t slash = name.find('/');
    // The first component alone decides: "ghcr.io/acme/app" gives "ghcr.io" and "acme/app", while
    // "acme/app" goes whole to Docker Hub.
    if (slash != std::string_view::npos && looksLikeHost(name.substr(0, slash))) {
        out.registry = std::string(name.substr(0, slash));
        out.path = std::string(name.substr(slash + 1));
    } else if (slash == std::string_view::npos && looksLikeHost(name)) {
        // A host on its own leaves the path empty. ParseReference goes on to refuse that;
        // RepositoryPrefix::Parse takes it as a prefix for the whole registry.
        out.registry = std::string(name);
    } else {
        out.registry = std::string(kDockerHub);
        out.path = std::string(name);
    }
    if (out.registry == "index.docker.io") {
        out.registry = std::string(kDockerHub);
    }
    return out;
}

}  // namespace

std::string ImageReference::Name() const {
    std::string name = registry;
    name.append("/").append(repository);
    return name;
}

std::string ImageReference::String() const {
    std::string out = Name();
    if (!tag.empty()) {
        out.append(":").append(tag);
    }
    if (!digest.empty()) {
        out.append("@").append(digest);
    }
    return out;
}

std::string ImageReference::Pinned(std::string_view pinned_digest) const {
    std::string out = Name();
    out.append("@").append(pinned_digest);
    return out;
}

Result<ImageReference> ParseReference(std::string_view text) {
    if (text.empty()) {
        return invalid(text, "empty");
    }
    ImageReference ref;
    std::string_view rest = text;
    // The digest has to go first: its "sha256:" holds a colon that the tag search below would take
    // for the start of a tag.
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        std::string_view digest = rest.substr(at + 1);
        rest = rest.substr(0, at);
        constexpr std::string_view kSHA256 = "sha256:";
        if (!digest.starts_with(kSHA256)) {
            return invalid(text, "only sha256 digests are supported");
        }
        std::string_view hex = digest.substr(kSHA256.size());
        if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), isHex)) {
            return invalid(text, "a sha256 digest has 64 lower-case hex digits");
        }
        ref.digest = std::string(digest);
    }
    size_t colon = rest.rfind(':');
    size_t slash = rest.rfind('/');
    // A colon ahead of the last slash belongs to the port: in "localhost:5000/app" the colon is at
    // 9 and the slash at 14, so no tag is cut off. Without a slash the colon starts a tag, so
    // "localhost:5000" is tag "5000" of the name "localhost" and is refused below for want of a
    // repository.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        std::string_view tag = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-' ||
            !std::all_of(tag.begin(), tag.end(), isTagChar)) {
            return invalid(text, "malformed tag");
        }
        ref.tag = std::string(tag);
    }
    // Measured on the name as written, without tag and digest and before "library/" may be added.
    if (rest.size() > kMaxNameLength) {
        return invalid(text, "name longer than 255 characters");
    }
    SplitName name = splitName(rest);
    if (!validHost(name.registry)) {
        return invalid(text, "malformed registry host");
    }
    // splitName has already renamed "index.docker.io", so both spellings of Docker Hub get the
    // "library/" component.
    if (name.registry == kDockerHub && name.path.find('/') == std::string::npos) {
        name.path.insert(0, "library/");
    }
    if (!validPath(name.path)) {
        return invalid(text, "malformed repository name");
    }
    ref.registry = std::move(name.registry);
    ref.repository = std::move(name.path);
    // A reference with a digest alone keeps an empty tag, so String does not show a "latest" that
    // was not in the text.
    if (ref.tag.empty() && ref.digest.empty()) {
        ref.tag = "latest";
    }
    return ref;
}

std::string APIHost(std::string_view registry) {
    return std::string(registry == kDockerHub ? kDockerHubAPIHost : registry);
}

Result<RepositoryPrefix> RepositoryPrefix::Parse(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    SplitName name = splitName(text);
    // No "library/" is added to a prefix: "acme" becomes "docker.io/acme", which covers
    // docker.io/acme/app.
    if (!validHost(name.registry) || (!name.path.empty() && !validPath(name.path))) {
        return Errorf("invalid registry prefix \"{}\"", text);
    }
    RepositoryPrefix prefix;
    prefix.prefix_ = name.registry;
    if (!name.path.empty()) {
        prefix.prefix_.append("/").append(name.path);
    }
    return prefix;
}

bool RepositoryPrefix::Matches(const ImageReference& ref) const {
    std::string name = ref.Name();
    // The slash makes the match end at a whole component: "ghcr.io/acme" covers "ghcr.io/acme/app"
    // but not "ghcr.io/acme-labs/app". The character is read after starts_with has held, so the
    // index stays within the name.
    return name == prefix_ || (name.starts_with(prefix_) && name[prefix_.size()] == '/');
}

}  // namespace trevask::registry
