/*
 * Checks how a JWKSManager finds RSA public keys by their ID: when it downloads the key set, when
 * it answers from its cache, and what errors come out if neither helps. The simulated identity
 * provider can hold a download open, fail it or change the published set, and counts the requests,
 * while cache lifetimes follow a manual clock. Three rules recur: a cached key is served until its
 * expiry time, an unknown ID may cause a download only ten seconds after the last one, and callers
 * in need of the same download share it. The concurrency tests hold the simulator first, start
 * threads, and release it once the callers are in place. The last test covers decoding a single
 * key.
 */
#include "common/auth/jwks.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/core/encoding.hpp"
#include "tests/auth/keys.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::auth {
namespace {

using testing::Keys;

// Publishes no keys by itself; a test chooses its set, often more than once, to play a rotation.
class JWKSManagerTest : public ::testing::Test {
 protected:
    // The returned object is built directly in the caller's variable, so the manager need not be
    // movable. It follows the fixture's clock, which is how Advance ages its entries.
    JWKSManager Manager(Duration ttl = std::chrono::hours(1)) {
        return JWKSManager(idp.Issuer(), ttl, clock);
    }

    const Keys& keys = Keys::Get();
    sim::IDPSimulator idp;
    ManualClock clock;
};

TEST_F(JWKSManagerTest, DownloadsOnceAndServesFromTheCacheUntilExpiry) {
    idp.SetKeys({keys.primary, keys.secondary});
    JWKSManager m = Manager();
    EXPECT_EQ(m.JWKSURI(), idp.CertsURL());
    EXPECT_EQ(m.CacheSize(), 0u);

    auto first = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(idp.Downloads(), 1);
    EXPECT_EQ(idp.LastHeaders().Get("Accept"), "application/json");
    EXPECT_EQ(idp.LastHeaders().Get("User-Agent"), "trevask-tools/1.0");
    // One download renews every key of the set.
    EXPECT_EQ(m.CacheSize(), 2u);
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-2"));
    EXPECT_EQ(idp.Downloads(), 1);

    // One nanosecond short of the lifetime is the last moment at which the entry still counts. The
    // pointer comparison below shows that the very same key object is handed out, not an equal
    // one.
    clock.Advance(std::chrono::hours(1) - std::chrono::nanoseconds(1));
    auto cached = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->get(), first->get());
    EXPECT_EQ(idp.Downloads(), 1);

    // At its expiry time an entry is stale.
    clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    EXPECT_EQ(idp.Downloads(), 2);
}

// An entry stored with no lifetime expires at the moment it is stored, and an entry is stale at
// its expiry time, so no lookup finds a fresh key. The clock stands still here: the pause that
// holds back unknown IDs does not apply to an ID the manager has seen.
TEST_F(JWKSManagerTest, ZeroLifetimeDownloadsEveryTime) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager(Duration::zero());
    EXPECT_EQ(m.DownloadTimeout(), std::chrono::seconds(5));
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
        EXPECT_EQ(idp.Downloads(), i);
    }
}

TEST_F(JWKSManagerTest, ConcurrentMissesShareOneDownload) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    // Keeps the first download open, so that callers arriving meanwhile find neither a key nor a
    // finished request.
    idp.Hold();
    constexpr int kCallers = 4;
    // A Result needs a value from the start, and "not run" would show up in the failure text if a
    // thread never stored one. Each thread writes only its own slot and the vector is not resized,
    // so no lock is needed.
    std::vector<Result<RSAPublicKeyPtr>> got(kCallers, Error::New("not run"));
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++) {
        callers.emplace_back([&, i] { got[i] = m.PublicKey(Context::Background(), "key-1"); });
    }
    ASSERT_TRUE(idp.WaitForDownloads(1));
    // Give the other callers time to miss and queue behind the download in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idp.Release();
    for (auto& t : callers) {
        t.join();
    }
    // Does not depend on the pause above being long enough: a caller that comes late finds key-1
    // in the cache, which causes no download either.
    EXPECT_EQ(idp.Downloads(), 1);
    for (const auto& key : got) {
        ASSERT_TRUE(key) << key.error().Text();
        EXPECT_EQ(key->get(), got[0]->get());
    }
}

// With the first download at second 0, unknown IDs are refused without a request up to one
// nanosecond before second 10. At second 10 one may download again, which starts the next pause,
// and second 20 allows the third.
TEST_F(JWKSManagerTest, UnknownKeyIDsFailAtOnceUntilTheNextDownloadIsAllowed) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    ASSERT_EQ(idp.Downloads(), 1);

    auto missing = m.PublicKey(Context::Background(), "made-up");
    ASSERT_FALSE(missing);
    // The text a download that lacks the key gives, inside the pause as after it.
    EXPECT_EQ(missing.error().Text(), "key with ID made-up not found in JWKS");
    EXPECT_TRUE(Is(missing.error(), ErrSigningKeyNotFound));
    clock.Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
    // Another ID than before is refused as well: the pause holds for unknown IDs together, so
    // made-up ones cannot each cause a request.
    EXPECT_FALSE(m.PublicKey(Context::Background(), "other-made-up"));
    EXPECT_EQ(idp.Downloads(), 1);

    // A key that appears at the identity provider is picked up once the pause is over.
    idp.SetKeys({keys.primary, keys.secondary});
    // key-2 is published by now, but the manager cannot know that before its next download.
    EXPECT_TRUE(Is(m.PublicKey(Context::Background(), "key-2").error(), ErrSigningKeyNotFound));
    clock.Advance(std::chrono::nanoseconds(1));
    auto added = m.PublicKey(Context::Background(), "key-2");
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(idp.Downloads(), 2);

    // Counted from the second download, not from the first.
    clock.Advance(std::chrono::seconds(10));
    auto absent = m.PublicKey(Context::Background(), "made-up");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().Text(), "key with ID made-up not found in JWKS");
    EXPECT_EQ(idp.Downloads(), 3);
}

TEST_F(JWKSManagerTest, CachedKeysNeverWaitForADownload) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    // Ends the pause, as the unknown ID in the thread would otherwise be refused at once and start
    // no download. key-1 stays fresh for the rest of its hour.
    clock.Advance(std::chrono::seconds(10));
    idp.Hold();
    std::thread miss([&] { (void)m.PublicKey(Context::Background(), "made-up"); });
    // The count includes the first download of key-1, so 2 means that the thread's request has
    // arrived and is being held.
    ASSERT_TRUE(idp.WaitForDownloads(2));
    // The download is held at the identity provider: only a lookup that does not wait for it
    // can answer now.
    EXPECT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    // Has to come before the join, since the thread is waiting for this download.
    idp.Release();
    miss.join();
}

TEST_F(JWKSManagerTest, OnlyAFewCallersWithUnknownKeyIDsWaitForOneDownload) {
    idp.SetKeys({keys.primary});
    // Lowers the number of callers with unknown IDs that may wait at a time to two, so that the
    // third is the one too many.
    JWKSManager m(idp.Issuer(), std::chrono::hours(1), clock, {.max_waiters = 2});
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    clock.Advance(std::chrono::hours(1));  // key-1 has expired; the pause is long over
    idp.Hold();
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(m.PublicKey(Context::Background(), "key-1")); });
    // Only go on when the expired key-1 has started the download. The callers that follow then
    // join it instead of starting it themselves.
    ASSERT_TRUE(idp.WaitForDownloads(2));
    // Callers of a known key ID all wait; two of the unknown ones may.
    for (int i = 0; i < 3; i++) {
        callers.emplace_back([&] { EXPECT_TRUE(m.PublicKey(Context::Background(), "key-1")); });
    }
    for (int i = 0; i < 2; i++) {
        callers.emplace_back([&] { EXPECT_FALSE(m.PublicKey(Context::Background(), "made-up")); });
    }
    // Give the waiters time to settle in; a third unknown key ID finds no room.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With room left, this call would wait for a download that is released only further down.
    // Getting the not-found error here shows that it was turned away without waiting.
    auto refused = m.PublicKey(Context::Background(), "other-made-up");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrSigningKeyNotFound)) << refused.error().Text();
    idp.Release();
    for (auto& t : callers) {
        t.join();
    }
    // The very first download and the held one, which served all four callers of key-1 and gave
    // the two waiting unknown IDs their answer.
    EXPECT_EQ(idp.Downloads(), 2);
}

// The simulator is released only after all callers have returned, so nothing but the timeout can
// end their wait. The manual clock is not moved, so the second passes in real time. Three
// different IDs share one request and its failure, and none of them starts a download of its own
// after the timeout.
TEST_F(JWKSManagerTest, CallersThatNeedTheDownloadShareItsTimeout) {
    idp.SetKeys({keys.primary});
    idp.Hold();
    JWKSManager m(idp.Issuer(), std::chrono::hours(1), clock,
                  {.download_timeout = std::chrono::seconds(1)});
    std::vector<Result<RSAPublicKeyPtr>> got(3, Error::New("not run"));
    std::vector<std::thread> callers;
    for (size_t i = 0; i < got.size(); i++) {
        callers.emplace_back(
            [&, i] { got[i] = m.PublicKey(Context::Background(), "kid-" + std::to_string(i)); });
    }
    for (auto& t : callers) {
        t.join();
    }
    idp.Release();
    EXPECT_EQ(idp.Downloads(), 1);
    for (const auto& key : got) {
        ASSERT_FALSE(key);
        EXPECT_TRUE(Is(key.error(), ErrDeadlineExceeded)) << key.error().Text();
        EXPECT_TRUE(key.error().Text().starts_with("failed to fetch JWKS: ")) << key.error().Text();
    }
}

TEST_F(JWKSManagerTest, ARedirectIsNotFollowed) {
    idp.SetKeys({keys.primary});
    auto router = std::make_shared<http::Router>();
    router->SetMode(http::Mode::kRelease);
    // Answers whatever path is asked for with a redirect to the real key set, which does hold
    // key-1. If the manager followed it, the lookup would succeed and the simulator would count a
    // download.
    router->Use([&](http::RequestContext& c) {
        c.SetHeader("Location", idp.CertsURL());
        c.AbortWithStatus(302);
    });
    testing::TestHTTPServer redirector(router);
    JWKSManager m(redirector.URL(), std::chrono::hours(1), clock);
    auto key = m.PublicKey(Context::Background(), "key-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(),
              "failed to fetch JWKS: JWKS endpoint returned status 302 "
              "(redirect to " +
                  idp.CertsURL() + " not followed)");
    EXPECT_EQ(idp.Downloads(), 0);
}

// In minutes: key-1 is stored at 0 and lasts until 60. At 30 the set holds only key-2, and looking
// that up downloads it, with an expiry at 90. At 60 key-1 is stale and its lookup downloads again,
// which finds no key-1 but renews key-2 until 120.
TEST_F(JWKSManagerTest, RotationAddsNewKeysAndKeepsOldOnesUntilTheyExpire) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));

    clock.Advance(std::chrono::minutes(30));
    idp.SetKeys({keys.secondary});
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-2"));
    EXPECT_EQ(idp.Downloads(), 2);
    // No longer published, but its own entry runs for another 30 minutes: a download adds and
    // renews entries and does not drop those it lacks. Tokens signed before the rotation can thus
    // still be checked.
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    EXPECT_EQ(idp.Downloads(), 2);
    EXPECT_EQ(m.CacheSize(), 2u);

    clock.Advance(std::chrono::minutes(30));
    auto gone = m.PublicKey(Context::Background(), "key-1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "key with ID key-1 not found in JWKS");
    EXPECT_EQ(idp.Downloads(), 3);

    // The stale entry stays until cleaned up; key-2 was renewed by the last download.
    EXPECT_EQ(m.CacheSize(), 2u);
    m.CleanupExpiredKeys();
    EXPECT_EQ(m.CacheSize(), 2u);  // key-1 expired exactly now: not yet before now
    // Cleanup removes entries whose expiry lies before now, whereas a lookup already treats one as
    // stale at that time. One second later key-1 meets both conditions.
    clock.Advance(std::chrono::seconds(1));
    m.CleanupExpiredKeys();
    EXPECT_EQ(m.CacheSize(), 1u);
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-2"));
    EXPECT_EQ(idp.Downloads(), 3);
}

TEST_F(JWKSManagerTest, SkipsKeysThatAreNotUsableRSAKeys) {
    nlohmann::json padded = keys.secondary.JWK();
    // Key material must be base64url without padding, so the added "==" makes an otherwise good
    // key unusable.
    padded["n"] = padded["n"].get<std::string>() + "==";
    nlohmann::json no_type = keys.secondary.JWK();
    // An ID of its own, so that the lookup below can tell this entry from the padded one, which
    // keeps key-2.
    no_type["kid"] = "untyped";
    no_type.erase("kty");
    // The good key comes last, so finding it shows that the unusable entries before it are skipped
    // one by one and do not end the reading of the set.
    idp.SetKeySet({{"keys", {keys.ec.JWK(), padded, no_type, keys.primary.JWK()}}});
    JWKSManager m = Manager();

    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    EXPECT_EQ(m.CacheSize(), 1u);
    // Inside the pause the same text would come back without a request, so the clock is moved for
    // each ID to have it looked for in a newly read set.
    for (std::string kid : {"ec-1", "key-2", "untyped"}) {
        SCOPED_TRACE(kid);
        clock.Advance(std::chrono::seconds(10));  // each looks at a new download
        auto key = m.PublicKey(Context::Background(), kid);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().Text(), "key with ID " + kid + " not found in JWKS");
    }
}

TEST_F(JWKSManagerTest, TheLaterOfTwoKeysWithOneIDWins) {
    nlohmann::json second = keys.secondary.JWK();
    second["kid"] = "key-1";
    idp.SetKeySet({{"keys", {keys.primary.JWK(), second}}});
    JWKSManager m = Manager();
    auto key = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(key);
    // The ID is the same for both keys, so only the modulus can tell which of them was kept.
    auto n = Base64URLDecode(second["n"].get<std::string>());
    EXPECT_EQ((*key)->Modulus(), *n);
    EXPECT_EQ(m.CacheSize(), 1u);
}

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which asks the system to pick a free one; getsockname then
    // reads back which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket was bound but never put into listening, and now the port is given back, so a
    // connection to it is refused.
    close(fd);
    return ntohs(addr.sin_port);
}

// One manager goes through the whole table with key-1 in its cache from the start. Each row
// changes what the simulator answers and then asks for an unknown ID, because a lookup of key-1
// would not reach the simulator. Six rows of ten seconds make one minute, far below the hour that
// key-1 is cached for.
TEST_F(JWKSManagerTest, DownloadFailuresAreWrappedAndLeaveTheCacheAlone) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));

    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string want;
    } cases[] = {
        {"status 500", [&] { idp.FailWith(500, "boom"); },
         "failed to fetch JWKS: JWKS endpoint returned status 500"},
        {"status 204", [&] { idp.FailWith(204); },
         "failed to fetch JWKS: JWKS endpoint returned status 204"},
        {"not JSON", [&] { idp.FailWith(200, "<html>"); },
         "failed to fetch JWKS: failed to parse JWKS: [json.exception.parse_error.101] parse "
         "error at line 1, column 1: syntax error while parsing value - invalid literal; last "
         "read: '<'"},
        {"kid not a text",
         [&] {
             // A member of the wrong type makes the whole set unreadable, and the text names its
             // place in it. This differs from an entry that is well formed but no usable RSA key,
             // which is merely skipped.
             idp.SetKeySet({{"keys", {{{"kty", "RSA"}, {"kid", 7}}}}});
         },
         "failed to fetch JWKS: failed to parse JWKS: member \"keys[0].kid\" is number, not text"},
        {"keys not a list",
         [&] {
             idp.SetKeySet({{"keys", "none"}});
         },
         "failed to fetch JWKS: failed to parse JWKS: member \"keys\" is string, not a list"},
        {"no keys", [&] { idp.SetKeySet(nlohmann::json::object()); },
         "key with ID key-9 not found in JWKS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Past the pause after the last download that succeeded.
        clock.Advance(std::chrono::seconds(10));
        // In the last row the download itself succeeds with an object that has no "keys". That
        // counts as an empty set, so the error is the plain not-found text without the fetch
        // prefix.
        auto key = m.PublicKey(Context::Background(), "key-9");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().Text(), c.want);
        // The cached key keeps serving.
        EXPECT_TRUE(m.PublicKey(Context::Background(), "key-1"));
        // Neither a failed download nor an empty set removes what was cached before.
        EXPECT_EQ(m.CacheSize(), 1u);
    }
}

TEST_F(JWKSManagerTest, UnreachableEndpointIsATransportErrorWrappedTwice) {
    std::string issuer = "http://127.0.0.1:" + std::to_string(closedPort()) + "/realms/x";
    JWKSManager m(issuer, std::chrono::hours(1), clock);
    auto key = m.PublicKey(Context::Background(), "key-1");
    ASSERT_FALSE(key);
    // The same words appear twice because two layers add them, one around the other. What follows
    // the URL is left to the transport's own wording and is not compared.
    std::string prefix = "failed to fetch JWKS: failed to fetch JWKS: Get \"" + issuer +
                         "/protocol/openid-connect/certs\": ";
    EXPECT_EQ(key.error().Text().substr(0, prefix.size()), prefix) << key.error().Text();
    // The typed error can still be reached through both layers of text.
    EXPECT_NE(As<http::TransportError>(key.error()), nullptr);
}

TEST_F(JWKSManagerTest, CanceledCallerStopsTheDownload) {
    idp.SetKeys({keys.primary});
    idp.Hold();
    JWKSManager m = Manager();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceler([&] {
        // Cancels only when the request has arrived, so the test covers a download under way and
        // not a context that was canceled beforehand.
        idp.WaitForDownloads(1);
        cancel();
    });
    auto key = m.PublicKey(ctx, "key-1");
    canceler.join();
    // Comes after the lookup has returned, so it was the cancellation that ended the wait and not
    // an answer from the simulator.
    idp.Release();
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), ErrCanceled)) << key.error().Text();
}

// The line break ends up in the middle of the URL, as the path is appended to the issuer. The
// address is refused while the request is being created, hence the missing "Get" of a transport
// error and a download count of zero.
TEST_F(JWKSManagerTest, AnIssuerWithControlCharactersMakesNoRequest) {
    JWKSManager m(idp.Issuer() + "\n", std::chrono::hours(1), clock);
    auto key = m.PublicKey(Context::Background(), "key-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "failed to fetch JWKS: failed to create request: parse \"" +
                                      idp.Issuer() +
                                      "\n/protocol/openid-connect/certs\": invalid control "
                                      "character in URL");
    EXPECT_EQ(idp.Downloads(), 0);
}

TEST_F(JWKSManagerTest, ClearCacheForcesTheNextDownload) {
    idp.SetKeys({keys.primary, keys.secondary});
    JWKSManager m = Manager();
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    m.ClearCache();
    EXPECT_EQ(m.CacheSize(), 0u);
    // No time has passed since the first download, yet this one is not held back: clearing the
    // cache also makes key-1 downloadable at once instead of after the ten-second pause.
    ASSERT_TRUE(m.PublicKey(Context::Background(), "key-1"));
    EXPECT_EQ(idp.Downloads(), 2);
}

TEST_F(JWKSManagerTest, AKeyKeepsItsIdentityAcrossRenewalsUntilItsMaterialChanges) {
    idp.SetKeys({keys.primary});
    JWKSManager m = Manager();
    auto before = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(before);

    // Twice the lifetime, so the next lookup has to download the set again.
    clock.Advance(std::chrono::hours(2));
    auto renewed = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(renewed);
    // The same material gives the same object after a renewal. Whoever remembered the pointer can
    // go on comparing it, which is what lets a stored validation hold beyond the renewal.
    EXPECT_EQ(renewed->get(), before->get());
    EXPECT_TRUE(m.IsCurrent("key-1", *before, clock.Now()));

    clock.Advance(std::chrono::hours(2));
    nlohmann::json replaced = keys.secondary.JWK();
    replaced["kid"] = "key-1";
    idp.SetKeySet({{"keys", {replaced}}});
    auto changed = m.PublicKey(Context::Background(), "key-1");
    ASSERT_TRUE(changed);
    // New material under the old ID is a new object. The old pointer then stops being current
    // although its ID is still in use.
    EXPECT_NE(changed->get(), before->get());
    EXPECT_FALSE(m.IsCurrent("key-1", *before, clock.Now()));
    EXPECT_TRUE(m.IsCurrent("key-1", *changed, clock.Now()));
    // Stored just now with one hour to live, the entry is no longer current at exactly its expiry
    // time, the same limit that applies to lookups.
    EXPECT_FALSE(m.IsCurrent("key-1", *changed, clock.Now().Add(std::chrono::hours(1))));
}

// "AQAB" decodes to the bytes 1, 0, 1, which is 65537. A nine-byte exponent keeps only its low 64
// bits, so the leading 01 is dropped and 0x0203040506070809 remains. In "AQ+B" the error points to
// byte 2, the plus sign, which the URL alphabet does not have.
TEST(JWKToRSAPublicKey, DecodesUnpaddedBase64URL) {
    const std::string modulus(256, '\xc5');
    // 256 bytes are 85 groups of three and one byte over, which gives 85 * 4 + 2 = 342 characters
    // without padding. The first "=" of the padded row therefore stands at byte 342, the position
    // its error names.
    const std::string n = Base64URLEncode(modulus);
    const struct {
        std::string name;
        JWK jwk;
        std::string want_error;
        // Not compared in rows that expect an error.
        uint64_t want_exponent;
    } cases[] = {
        {"AQAB", {.Kty = "RSA", .N = n, .E = "AQAB"}, "", 65537},
        {"low 64 bits of a long exponent",
         {.Kty = "RSA", .N = n, .E = Base64URLEncode("\x01\x02\x03\x04\x05\x06\x07\x08\x09")},
         "",
         0x0203040506070809},
        {"padded modulus",
         {.Kty = "RSA", .N = n + "==", .E = "AQAB"},
         "failed to decode modulus: illegal base64 data at input byte 342",
         0},
        {"standard alphabet exponent",
         {.Kty = "RSA", .N = n, .E = "AQ+B"},
         "failed to decode exponent: illegal base64 data at input byte 2",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = JWKToRSAPublicKey(c.jwk);
        if (!c.want_error.empty()) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().Text(), c.want_error);
            continue;
        }
        ASSERT_TRUE(key) << key.error().Text();
        EXPECT_EQ((*key)->Modulus(), modulus);
        EXPECT_EQ((*key)->Exponent(), c.want_exponent);
    }
}

}  // namespace
}  // namespace trevask::auth
