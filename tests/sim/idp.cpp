/*
 * Creates signing keys and tokens with OpenSSL and serves the matching public keys over HTTP, so
 * token verification can be tested against a controllable provider. A key yields both its
 * published JWK form and compact JWS tokens signed with its private half. The simulator keeps one
 * current status and body, which the setters replace and the request handler reads under a shared
 * mutex. One condition variable serves both directions: it wakes requests that are being held and
 * tests that wait for a number of downloads.
 */
#include "tests/sim/idp.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <thread>

#include "common/core/encoding.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::sim {
namespace {

constexpr std::string_view kCertsPath = "/protocol/openid-connect/certs";

// Turns a failed OpenSSL call into an exception, so a broken setup stops the test at its cause.
void check(bool ok, std::string_view what) {
    if (!ok) {
        throw std::runtime_error("openssl: " + std::string(what));
    }
}

std::string b64url(std::string_view bytes) {
    return Base64URLEncode(bytes);
}

// Big-endian bytes of a number. With no width the result is minimal, so 65537 gives the three
// bytes 01 00 01; with a width it is padded on the left with zeros, so 1 at width 32 gives 31 zero
// bytes and then 01.
std::string bnBytes(const BIGNUM* bn, int width = 0) {
    std::string out(static_cast<size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
    if (width > 0) {
        check(BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width) == width,
              "BN_bn2binpad");
    } else {
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    }
    return out;
}

std::string bnParam(EVP_PKEY* pkey, const char* name, int width = 0) {
    // Starting from null makes OpenSSL allocate the number, which this function must then free.
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, name);
    std::string out = bnBytes(bn, width);
    BN_free(bn);
    return out;
}

// Chosen by suffix alone, so RS384, PS384 and ES384 share a digest; an unknown name falls back to
// SHA-256.
const EVP_MD* digestFor(std::string_view alg) {
    if (alg.ends_with("384")) {
        return EVP_sha384();
    }
    if (alg.ends_with("512")) {
        return EVP_sha512();
    }
    return EVP_sha256();
}

std::string digest(const EVP_MD* md, std::string_view data) {
    std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
    unsigned int size = 0;
    check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     md, nullptr) == 1,
          "EVP_Digest");
    return out;
}

// A self-signed certificate for the key, as identity providers publish in "x5c".
std::string selfSignedCertificate(EVP_PKEY* pkey, std::string_view common_name) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
    // Issuer equals subject, as self-signing requires. The name belongs to the certificate and is
    // not freed here.
    X509_set_issuer_name(cert.get(), name);
    check(X509_set_pubkey(cert.get(), pkey) == 1, "X509_set_pubkey");
    check(X509_sign(cert.get(), pkey, EVP_sha256()) > 0, "X509_sign");
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets a separate variable.
    int len = i2d_X509(cert.get(), nullptr);
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &out);
    return der;
}

// ECDSA signatures come from OpenSSL in DER; JWS wants r and s side by side, 32 bytes each.
std::string ecdsaRaw(std::string_view der) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    check(sig != nullptr, "d2i_ECDSA_SIG");
    // Both numbers are borrowed from sig, so they are copied out before it is freed. Padding
    // matters: r or s can have leading zero bytes, and without them the result would not be the 64
    // bytes a verifier splits in half.
    std::string out = bnBytes(ECDSA_SIG_get0_r(sig), 32) + bnBytes(ECDSA_SIG_get0_s(sig), 32);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

// --- keys and tokens ---

TestKey::TestKey(std::string kid, std::shared_ptr<EVP_PKEY> pkey)
    : kid_(std::move(kid)), pkey_(std::move(pkey)) {}

TestKey TestKey::RSA(std::string kid, int bits) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
    check(pkey != nullptr, "EVP_RSA_gen");
    return TestKey(std::move(kid), std::shared_ptr<EVP_PKEY>(pkey, &EVP_PKEY_free));
}

TestKey TestKey::EC(std::string kid) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    check(pkey != nullptr, "EVP_EC_gen");
    return TestKey(std::move(kid), std::shared_ptr<EVP_PKEY>(pkey, &EVP_PKEY_free));
}

// The key type picks the form. EC coordinates are padded to the full 32 bytes of P-256, while the
// RSA modulus and exponent use the minimal encoding that JWK asks for.
nlohmann::json TestKey::JWK() const {
    if (EVP_PKEY_is_a(pkey_.get(), "EC")) {
        return {
            {"kid", kid_},
            {"kty", "EC"},
            {"alg", "ES256"},
            {"use", "sig"},
            {"crv", "P-256"},
            {"x", b64url(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
            {"y", b64url(bnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))},
        };
    }
    // Made anew on each call with the current time, so x5c and both thumbprints may differ between
    // calls while "n" and "e" stay the same. The certificate is in standard Base64, unlike the
    // other binary members, which are base64url; the thumbprints hash its DER bytes.
    std::string cert = selfSignedCertificate(pkey_.get(), kid_);
    return {
        {"kid", kid_},
        {"kty", "RSA"},
        {"alg", "RS256"},
        {"use", "sig"},
        {"n", b64url(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N))},
        {"e", b64url(bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E))},
        {"x5c", {Base64Encode(cert)}},
        {"x5t", b64url(digest(EVP_sha1(), cert))},
        {"x5t#S256", b64url(digest(EVP_sha256(), cert))},
    };
}

std::string TestKey::Sign(const nlohmann::json& claims, std::string_view alg) const {
    return SignWithHeader({{"alg", alg}, {"typ", "JWT"}, {"kid", kid_}}, claims);
}

std::string TestKey::SignWithHeader(const nlohmann::json& header,
                                    const nlohmann::json& claims) const {
    // A header without "alg" is signed as RS256; one whose "alg" is not a string makes value()
    // throw.
    std::string alg = header.value("alg", "RS256");
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    check(EVP_DigestSignInit(ctx.get(), &pctx, digestFor(alg), nullptr, pkey_.get()) == 1,
          "EVP_DigestSignInit");
    // The context pctx belongs to ctx and is not freed here. The salt is as long as the digest, 32
    // bytes for PS256, as JWS prescribes.
    if (alg.starts_with("PS")) {
        check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
              "PSS padding");
    }
    size_t len = 0;
    auto* data = reinterpret_cast<const unsigned char*>(input.data());
    // Asks for the largest possible size first. The actual signature may be shorter, since
    // DER-encoded ECDSA varies in length, so the string is cut to size after signing.
    check(EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) == 1, "EVP_DigestSign");
    std::string signature(len, '\0');
    check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, data,
                         input.size()) == 1,
          "EVP_DigestSign");
    signature.resize(len);
    // Decided by the key and not by "alg", so an EC key gives raw r and s whatever the header
    // claims.
    if (EVP_PKEY_is_a(pkey_.get(), "EC")) {
        signature = ecdsaRaw(signature);
    }
    return input + "." + b64url(signature);
}

// Signs nothing: the given signature bytes are encoded as they are, which lets a test build tokens
// with a wrong or empty signature.
std::string JoinToken(const nlohmann::json& header, const nlohmann::json& claims,
                      std::string_view signature) {
    return b64url(header.dump()) + "." + b64url(claims.dump()) + "." + b64url(signature);
}

// Uses HMAC-SHA256 whatever "alg" the header carries, so header and signature can be made to
// disagree.
std::string SignHS256(std::string_view secret, const nlohmann::json& header,
                      const nlohmann::json& claims) {
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
               reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
               &len) != nullptr,
          "HMAC");
    return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// --- the simulator ---

IDPSimulator::IDPSimulator(std::string realm_path) : realm_path_(std::move(realm_path)) {
    auto router = std::make_shared<http::Router>();
    router->SetMode(http::Mode::kRelease);
    // Worker dispatch: a held answer must not stall the server's I/O threads.
    router->GET(
        realm_path_ + std::string(kCertsPath), [this](http::RequestContext& c) { serve(c); },
        http::Dispatch::kWorker);
    // Comes last because the handler captures this and may run as soon as the server accepts
    // requests.
    server_ = std::make_unique<testing::TestHTTPServer>(router);
}

// Releasing first wakes a request held in serve(), which could otherwise sit out its 10 s wait
// while the server stops.
IDPSimulator::~IDPSimulator() {
    Release();
    server_->Stop();
}

std::string IDPSimulator::Issuer() const {
    return server_->URL() + realm_path_;
}

std::string IDPSimulator::CertsURL() const {
    return Issuer() + std::string(kCertsPath);
}

void IDPSimulator::SetKeys(const std::vector<TestKey>& keys) {
    nlohmann::json doc = {{"keys", nlohmann::json::array()}};
    for (const TestKey& key : keys) {
        doc["keys"].push_back(key.JWK());
    }
    SetKeySet(doc);
}

// Resetting the status undoes an earlier FailWith. A hold or delay stays in force.
void IDPSimulator::SetKeySet(const nlohmann::json& document) {
    std::lock_guard lock(mu_);
    status_ = 200;
    body_ = document.dump();
}

void IDPSimulator::FailWith(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
}

void IDPSimulator::Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
}

void IDPSimulator::Release() {
    {
        std::lock_guard lock(mu_);
        held_ = false;
    }
    changed_.notify_all();
}

void IDPSimulator::SetDelay(Duration delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
}

// Returns false on timeout. The count covers the simulator's whole life, so to wait for one more
// download pass Downloads() + 1.
bool IDPSimulator::WaitForDownloads(int n, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return downloads_ >= n; });
}

int IDPSimulator::Downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
}

int IDPSimulator::Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

http::Headers IDPSimulator::LastHeaders() const {
    std::lock_guard lock(mu_);
    return last_headers_;
}

// Counts the download on arrival, waits while held, sleeps for the delay and only then picks the
// answer. A test can therefore hold a request, wait for it to arrive, change the keys and have
// that same request receive the new ones.
void IDPSimulator::serve(http::RequestContext& c) {
    std::unique_lock lock(mu_);
    downloads_++;
    last_headers_ = c.Req().headers;
    changed_.notify_all();
    // The result is ignored: after 10 s the request is answered even if still held.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    Duration delay = delay_;
    // Sleeping without the mutex keeps the setters, the counters and other downloads going.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
    int status = status_;
    std::string body = body_;
    // Counted before the response is handed over, so the client may not have it yet when
    // Answered() goes up.
    answered_++;
    lock.unlock();
    if (status == 200) {
        c.Data(status, "application/json", body);
    } else {
        c.Data(status, "text/plain; charset=utf-8", body);
    }
}

}  // namespace trevask::sim
