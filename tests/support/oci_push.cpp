/*
 * Builds minimal OCI images and cosign signatures, then delivers them to a registry through
 * OCIPusher or to a directory through WriteOCILayout. Both routes share the descriptor and
 * manifest helpers, so digests are computed from the same bytes that are stored. The pusher
 * uploads blobs before the manifest that names them, since a registry may refuse a manifest whose
 * blobs it does not have. For a signed image, the digest of the pushed manifest goes into the
 * signed payload and into the tag of the signature manifest. The first failed push ends the
 * sequence and its error is returned.
 */
#include "tests/support/oci_push.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/core/strings.hpp"
#include "common/registry/client.hpp"

namespace trevask::testing {
namespace {

using registry::SHA256Digest;

constexpr std::string_view kConfigType = "application/vnd.oci.image.config.v1+json";
constexpr std::string_view kLayerType = "application/vnd.oci.image.layer.v1.tar";
constexpr std::string_view kSimpleSigning = "application/vnd.dev.cosign.simplesigning.v1+json";

// data must be exactly the bytes that get stored, because a reader checks both digest and size
// against them.
nlohmann::json descriptor(std::string_view media_type, std::string_view data) {
    return {{"mediaType", media_type}, {"digest", SHA256Digest(data)}, {"size", data.size()}};
}

// The config does not depend on the layer, so images built here differ only in their layer
// descriptor.
std::string imageConfig() {
    return R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
}

// The returned text must be sent or written unchanged: its digest identifies the image, and even
// different whitespace would change it.
std::string imageManifest(const std::string& config, const nlohmann::json& layers) {
    nlohmann::json manifest = {{"schemaVersion", 2},
                               {"mediaType", kOCIManifestType},
                               {"config", descriptor(kConfigType, config)},
                               {"layers", layers}};
    return JSONText(manifest);
}

}  // namespace

SigningKey SigningKey::Generate() {
    SigningKey out;
    // The deleter frees the key when the last copy goes; copies of a SigningKey share one key.
    out.key_ = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
    return out;
}

std::string SigningKey::PublicPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // data points into memory owned by the BIO, so the string has to copy it before bio is freed
    // on return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string SigningKey::Sign(std::string_view payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    // With a null buffer this call only reports the largest size a signature can have. The second
    // call writes the signature and sets len to its real size, which varies because DER drops
    // leading zero bytes, so the string is cut to fit.
    EVP_DigestSign(md.get(), nullptr, &len, data, payload.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                   payload.size());
    sig.resize(len);
    return sig;
}

// The doubled braces are fmt's escape for literal ones. Both arguments are inserted without JSON
// escaping, so they must not contain quotes or backslashes.
std::string CosignPayload(std::string_view docker_reference, std::string_view digest) {
    return fmt::format(
        R"({{"critical":{{"identity":{{"docker-reference":"{}"}},"image":{{"docker-manifest-digest":"{}"}},"type":"cosign container image signature"}},"optional":null}})",
        docker_reference, digest);
}

CosignSignature SignImage(const SigningKey& key, std::string_view docker_reference,
                          std::string_view digest) {
    CosignSignature out;
    out.payload = CosignPayload(docker_reference, digest);
    // The signature covers out.payload byte for byte, so that same string has to be uploaded as
    // the layer.
    out.annotation = Base64Encode(key.Sign(out.payload));
    return out;
}

OCIPusher::OCIPusher(std::string url, std::string username, std::string password)
    : url_(std::move(url)), http_(http::ClientOptions{.timeout = std::chrono::seconds(30)}) {
    // With an empty username no Authorization header is sent and the password is ignored.
    if (!username.empty()) {
        authorization_ = "Basic " + Base64Encode(username + ":" + password);
    }
}

http::Headers OCIPusher::headers() const {
    http::Headers h;
    if (!authorization_.empty()) {
        h.Set("Authorization", authorization_);
    }
    return h;
}

// The registry answers the POST with 202 and the address of an upload session; the PUT to that
// address sends the whole blob and closes the session with its digest. Any status other than 202
// and then 201 becomes an error carrying the response body.
Result<std::string> OCIPusher::PushBlob(const std::string& repo, std::string_view data) const {
    const auto ctx = Context::Background();
    auto started =
        http_.Post(ctx, fmt::format("{}/v2/{}/blobs/uploads/", url_, repo), "", headers());
    if (!started) {
        return started.error();
    }
    std::string location = started->headers.Get("Location");
    if (started->status != 202 || location.empty()) {
        return Errorf("starting an upload to {}: status {}: {}", repo, started->status,
                      started->body);
    }
    // Location may be a bare path or a full URL; a path such as /v2/app/blobs/uploads/1 gets the
    // registry's URL in front.
    if (location.starts_with("/")) {
        location.insert(0, url_);
    }
    const std::string digest = SHA256Digest(data);
    // The address may already carry a query with the session's state, which must be kept: "?s=1"
    // becomes "?s=1&digest=...", while an address without one gets "?digest=...".
    location.append(location.find('?') == std::string::npos ? "?" : "&")
        .append("digest=")
        .append(digest);
    http::Headers h = headers();
    h.Set("Content-Type", "application/octet-stream");
    auto put = http_.Put(ctx, location, std::string(data), h);
    if (!put) {
        return put.error();
    }
    if (put->status != 201) {
        return Errorf("uploading a blob to {}: status {}: {}", repo, put->status, put->body);
    }
    return digest;
}

Result<std::string> OCIPusher::PushManifest(const std::string& repo, const std::string& reference,
                                            const std::string& manifest,
                                            std::string_view media_type) const {
    http::Headers h = headers();
    h.Set("Content-Type", media_type);
    auto put = http_.Put(Context::Background(),
                         fmt::format("{}/v2/{}/manifests/{}", url_, repo, reference), manifest, h);
    if (!put) {
        return put.error();
    }
    if (put->status != 201) {
        return Errorf("putting manifest {}:{}: status {}: {}", repo, reference, put->status,
                      put->body);
    }
    // Computed here from the sent bytes, not read from the response.
    return SHA256Digest(manifest);
}

Result<PushedImage> OCIPusher::PushImage(const std::string& repo, const std::string& tag,
                                         std::string_view content) const {
    const std::string config = imageConfig();
    // The config goes up as a blob of its own, since the manifest refers to both it and the layer
    // by digest.
    for (std::string_view blob : {std::string_view(config), content}) {
        if (auto pushed = PushBlob(repo, blob); !pushed) {
            return pushed.error();
        }
    }
    PushedImage image;
    image.manifest =
        imageManifest(config, nlohmann::json::array({descriptor(kLayerType, content)}));
    auto digest = PushManifest(repo, tag, image.manifest);
    if (!digest) {
        return digest.error();
    }
    image.digest = *digest;
    return image;
}

Result<PushedImage> OCIPusher::PushSignatures(
    const std::string& repo, std::string_view image_digest,
    const std::vector<CosignSignature>& signatures) const {
    const std::string config = R"({"architecture":"","os":"","rootfs":{"type":"layers"}})";
    if (auto pushed = PushBlob(repo, config); !pushed) {
        return pushed.error();
    }
    // Starts as an explicit array so that an empty signature list serializes as [] and not as
    // null.
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& sig : signatures) {
        if (auto pushed = PushBlob(repo, sig.payload); !pushed) {
            return pushed.error();
        }
        nlohmann::json layer = descriptor(kSimpleSigning, sig.payload);
        layer["annotations"] = {{"dev.cosignproject.cosign/signature", sig.annotation}};
        layers.push_back(std::move(layer));
    }
    PushedImage out;
    out.manifest = imageManifest(config, layers);
    std::string tag = "sha256-";
    // Turns "sha256:ab12" into the tag "sha256-ab12.sig", the name under which cosign looks for an
    // image's signatures; a tag cannot contain a colon. A digest without a colon is used whole,
    // because npos + 1 wraps to 0.
    tag.append(image_digest.substr(image_digest.find(':') + 1)).append(".sig");
    auto digest = PushManifest(repo, tag, out.manifest);
    if (!digest) {
        return digest.error();
    }
    out.digest = *digest;
    return out;
}

Result<PushedImage> OCIPusher::PushSignedImage(const std::string& repo, const std::string& tag,
                                               std::string_view registry_host,
                                               const SigningKey* key) const {
    // Using the tag as content gives different tags different layers, and so different manifest
    // digests.
    auto image = PushImage(repo, tag, tag);
    // Returns the push error, or the unsigned image when there is no key.
    if (!image || key == nullptr) {
        return image;
    }
    const std::string name = fmt::format("{}/{}", registry_host, repo);
    if (auto pushed = PushSignatures(repo, image->digest, {SignImage(*key, name, image->digest)});
        !pushed) {
        return pushed.error();
    }
    // The result describes the image itself; the signature manifest's digest is not returned.
    return image;
}

std::string ImagesSectionYAML(std::string_view verify, std::string_view registry_host,
                              const SigningKey* key, std::string_view allowed,
                              std::string_view cache_ttl) {
    std::string yaml = fmt::format(
        "  verify: {}\n  pin_digests: true\n  cache_ttl: {}\n  insecure_registries: [\"{}\"]\n",
        verify, cache_ttl, registry_host);
    if (!allowed.empty()) {
        yaml += fmt::format("  allowed_registries: [\"{}\"]\n", allowed);
    }
    if (key != nullptr) {
        yaml += "  trusted_keys:\n    - key: |\n";
        // The PEM ends in a newline, so it is trimmed first to avoid a blank last line. Eight
        // spaces put the text deeper than "key:", as a YAML block scalar needs.
        for (const std::string& line : Split(TrimSpace(key->PublicPEM()), "\n")) {
            yaml += "        " + line + "\n";
        }
    }
    return yaml;
}

Result<PushedImage> WriteOCILayout(const std::string& dir, const std::string& tag,
                                   std::string_view content) {
    namespace fs = std::filesystem;
    auto write = [&](const fs::path& path, std::string_view data) -> Status {
        std::error_code ec;
        // A failure here is not checked on its own: the file then cannot be opened, and the stream
        // test below reports it.
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            return Errorf("writing {} failed", path.string());
        }
        return Ok();
    };
    auto blob = [&](std::string_view data) {
        // Skips the seven characters of "sha256:", because the layout names the algorithm as a
        // directory and the file by the hex alone.
        std::string hex = SHA256Digest(data).substr(7);
        return write(fs::path(dir) / "blobs" / "sha256" / hex, data);
    };
    const std::string config = imageConfig();
    PushedImage image;
    image.manifest =
        imageManifest(config, nlohmann::json::array({descriptor(kLayerType, content)}));
    image.digest = SHA256Digest(image.manifest);
    nlohmann::json manifest_descriptor = descriptor(kOCIManifestType, image.manifest);
    // The tag lives in the index entry and not in the manifest, so the same content under another
    // tag keeps its digest.
    manifest_descriptor["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
    nlohmann::json index = {{"schemaVersion", 2},
                            {"mediaType", "application/vnd.oci.image.index.v1+json"},
                            {"manifests", nlohmann::json::array({manifest_descriptor})}};
    // The list is built in full before the loop starts, so all five writes are attempted, in this
    // order, even if an early one fails. The loop then returns the first error.
    for (Status st : {blob(config), blob(content), blob(image.manifest),
                      write(fs::path(dir) / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"),
                      write(fs::path(dir) / "index.json", JSONText(index))}) {
        if (!st) {
            return st.error();
        }
    }
    return image;
}

}  // namespace trevask::testing
