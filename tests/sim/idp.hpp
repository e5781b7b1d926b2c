#pragma once

#include <openssl/types.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/duration.hpp"
#include "common/http/router.hpp"
#include "common/http/types.hpp"

namespace trevask::testing {
class TestHTTPServer;
}

namespace trevask::sim {

// A signing key pair made for a test: RSA or EC P-256, with the key ID the identity provider
// publishes it under. Copies share the key.
class TestKey {
 public:
    static TestKey RSA(std::string kid, int bits = 2048);
    static TestKey EC(std::string kid);

    const std::string& KeyID() const { return kid_; }

    // The public half as the identity provider publishes it: kid, kty, alg, use, and for RSA
    // "n", "e" and a self-signed certificate chain (x5c, x5t, x5t#S256), for EC crv, x, y.
    nlohmann::json JWK() const;

    // A compact JWS with the header {"alg", "typ": "JWT", "kid"}.
    std::string Sign(const nlohmann::json& claims, std::string_view alg = "RS256") const;
    // A compact JWS with exactly this header, signed as its "alg" says: RS* with PKCS #1 v1.5,
    // PS* with PSS, ES* with ECDSA (raw r||s); any other "alg" gets an RS256 signature.
    std::string SignWithHeader(const nlohmann::json& header, const nlohmann::json& claims) const;

 private:
    TestKey(std::string kid, std::shared_ptr<EVP_PKEY> pkey);

    std::string kid_;
    std::shared_ptr<EVP_PKEY> pkey_;
};

// "base64url(header).base64url(claims).base64url(signature)" with no padding.
std::string JoinToken(const nlohmann::json& header, const nlohmann::json& claims,
                      std::string_view signature);
// A token signed with HMAC-SHA256 under a shared secret.
std::string SignHS256(std::string_view secret, const nlohmann::json& header,
                      const nlohmann::json& claims);

// An OpenID Connect identity provider's key set endpoint on a free loopback port: serves the
// keys the test gives it at ISSUER/protocol/openid-connect/certs, can answer errors, hold its
// answers, and counts downloads. Thread-safe.
class IDPSimulator {
 public:
    explicit IDPSimulator(std::string realm_path = "/realms/trevask");
    ~IDPSimulator();
    IDPSimulator(const IDPSimulator&) = delete;
    IDPSimulator& operator=(const IDPSimulator&) = delete;

    // "http://127.0.0.1:PORT/realms/trevask".
    std::string Issuer() const;
    std::string CertsURL() const;

    // Serves these keys from now on (also how a test rotates keys).
    void SetKeys(const std::vector<TestKey>& keys);
    // Serves this document as the key set.
    void SetKeySet(const nlohmann::json& document);
    // Answers with this status and body until the next SetKeys or SetKeySet.
    void FailWith(int status, std::string body = "");

    // While held, downloads wait (up to 10 s) before they are answered.
    void Hold();
    void Release();
    // Every download takes at least this long before it is answered (a slow provider).
    void SetDelay(Duration delay);
    // Waits up to the timeout until at least n downloads have arrived.
    bool WaitForDownloads(int n, Duration timeout = std::chrono::seconds(10)) const;

    // Downloads that arrived so far, those answered so far, and the headers of the last one.
    int Downloads() const;
    int Answered() const;
    http::Headers LastHeaders() const;

 private:
    void serve(http::RequestContext& c);

    const std::string realm_path_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    int status_ = 200;                     // Guarded by mu_.
    std::string body_ = R"({"keys":[]})";  // Guarded by mu_.
    bool held_ = false;                    // Guarded by mu_.
    Duration delay_{};                     // Guarded by mu_.
    int downloads_ = 0;                    // Guarded by mu_.
    int answered_ = 0;                     // Guarded by mu_.
    http::Headers last_headers_;           // Guarded by mu_.
    std::unique_ptr<testing::TestHTTPServer> server_;
};

}  // namespace trevask::sim
