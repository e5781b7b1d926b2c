/*
 * Runs the Redis client against real Redis servers and checks what callers see: replies, errors,
 * and how many connections the pool holds afterwards. Most tests build a Client from the plain
 * server's address and password, then confirm its effect either through the client's own replies
 * or from outside through the CliOne helper. A recurring check is the connection count: a
 * connection whose exchange was cut short must leave the pool, while one that merely carried an
 * error reply stays. The restart test and the TLS suite start servers of their own. The TLS tests
 * separate failures while loading certificate files from failures once a connection is tried.
 */
#include "common/messaging/redis_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/messaging/redis_fixture.hpp"

namespace trevask::messaging::redis {
namespace {

class RedisClientTest : public RedisTest {
 protected:
    // Every call returns a fresh copy, so a test can change one setting without affecting its
    // other clients. The 2 s limits bound ordinary calls; tests that block for longer use
    // DoBlocking with its own limit.
    ClientOptions Options() const {
        ClientOptions o;
        o.Address = server_->Address();
        o.Password = server_->Password();
        o.DialTimeout = 2s;
        o.ReadTimeout = 2s;
        o.WriteTimeout = 2s;
        return o;
    }
};

TEST_F(RedisClientTest, CommandsAndPipelines) {
    Client client(Options());
    auto set = client.Do(Context::Background(), {"SET", "k", "v\r\n with bytes "});
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ(set->str, "OK");

    // The second command fails on purpose, because k holds text that INCR cannot parse. The two
    // GETs after it show that later replies still line up with their commands: missing is nil and
    // k is unchanged.
    std::vector<Command> commands = {
        {"INCR", "n"}, {"INCR", "k"}, {"GET", "missing"}, {"GET", "k"}};
    auto replies = client.Pipeline(Context::Background(), commands);
    ASSERT_TRUE(replies) << replies.error().Text();
    ASSERT_EQ(replies->size(), 4u);
    EXPECT_EQ((*replies)[0].integer, 1);
    EXPECT_TRUE((*replies)[1].IsError());  // an error reply stays in the list
    EXPECT_TRUE((*replies)[2].IsNil());
    EXPECT_EQ((*replies)[3].str, "v\r\n with bytes ");

    // An error reply of a single command is its error; the connection stays usable.
    auto wrong = client.Do(Context::Background(), {"INCR", "k"});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Text().find("not an integer"), std::string::npos);
    EXPECT_TRUE(client.Ping(Context::Background()));
    EXPECT_EQ(client.OpenConnections(), 1u);
}

// Covers the Pipeline overload that asks a callback for each command by index instead of taking a
// finished list.
TEST_F(RedisClientTest, PipelinesFromASource) {
    Client client(Options());
    const std::string value(1000, 'v');  // 300 commands: written in several chunks
    auto made = client.Pipeline(Context::Background(), 300, [&](size_t i, Command& out) -> Status {
        out = {"RPUSH", "list", value + std::to_string(i)};
        return Ok();
    });
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_EQ(made->size(), 300u);
    // RPUSH replies with the new length of the list, so a last reply of 300 means that all the
    // pushes were applied. LINDEX counts from zero, so element 299 must be the value made for i =
    // 299, which also shows the order was kept.
    EXPECT_EQ(made->back().integer, 300);
    EXPECT_EQ(CliOne({"LINDEX", "list", "299"}), value + "299");

    // A source that fails ends the exchange with its error; the connection is not reused.
    const trevask::Error failure = trevask::Error::New("cannot make command");
    auto broken =
        client.Pipeline(Context::Background(), 300, [&](size_t i, Command& out) -> Status {
            // Failing at index 200 comes after about 200 KB of commands has been produced, so some
            // may already be on the wire. Their replies would be read as answers to the next
            // caller's commands if the connection went back to the pool, hence the expected count
            // of 0 and a Ping that has to dial again.
            if (i == 200) {
                return failure;
            }
            out = {"RPUSH", "broken", value};
            return Ok();
        });
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().SameAs(failure));
    EXPECT_EQ(client.OpenConnections(), 0u);
    EXPECT_TRUE(client.Ping(Context::Background()));
}

TEST_F(RedisClientTest, AuthenticatesAndSelectsTheDatabase) {
    ClientOptions options = Options();
    options.Database = 3;
    Client client(options);
    ASSERT_TRUE(client.Do(Context::Background(), {"SET", "db3", "yes"}));
    EXPECT_EQ(CliOne({"-n", "3", "GET", "db3"}), "yes");
    // Without -n the lookup goes to the default database, where the key must not appear. This
    // shows that the SET really ran in database 3.
    EXPECT_EQ(CliOne({"GET", "db3"}), "");

    for (std::string password : {"wrong-password", ""}) {
        SCOPED_TRACE(password);
        options.Password = password;
        Client refused(options);
        auto ping = refused.Ping(Context::Background());
        ASSERT_FALSE(ping);
        // WRONGPASS is how Redis answers a failed AUTH, and NOAUTH how it answers a command on a
        // connection that never authenticated.
        EXPECT_TRUE(ping.error().Text().starts_with(password.empty() ? "NOAUTH" : "WRONGPASS"))
            << ping.error().Text();
        // Error texts tend to end up in logs, so the server's real password must not appear in
        // them.
        EXPECT_EQ(ping.error().Text().find(server_->Password()), std::string::npos);
        EXPECT_EQ(refused.OpenConnections(), 0u);
    }
}

// Four ways for a call to end early, each with its own error: cancelled while waiting, past its
// deadline, past the client's read timeout, and cancelled before it starts.
TEST_F(RedisClientTest, CallsEndWithTheirContextOrTimeout) {
    Client client(Options());
    {
        auto [ctx, cancel] = WithCancel(Context::Background());
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(50ms);
            cancel();
        });
        auto started = std::chrono::steady_clock::now();
        auto blocked = client.DoBlocking(ctx, {"BLPOP", "nothing", "10"}, 10s);
        // The join comes before the assertions because a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        canceller.join();
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(Is(blocked.error(), ErrCanceled));
        // Both the BLPOP and the DoBlocking limit are 10 s, so returning within 5 s can only be
        // due to the cancellation at 50 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(client.OpenConnections(), 0u) << "an interrupted connection is not reused";
    }
    {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
        auto blocked = client.DoBlocking(ctx, {"BLPOP", "nothing", "10"}, 10s);
        cancel();
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(Is(blocked.error(), ErrDeadlineExceeded));
    }
    {
        ClientOptions options = Options();
        options.ReadTimeout = 50ms;
        Client impatient(options);
        // Do is bound by ReadTimeout, so the 50 ms limit expires long before the server's 10 s
        // wait is over.
        auto blocked = impatient.Do(Context::Background(), {"BLPOP", "nothing", "10"});
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(Is(blocked.error(), ErrIOTimeout)) << blocked.error().Text();
    }
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(Is(client.Ping(done).error(), ErrCanceled));
}

TEST_F(RedisClientTest, PoolStaysWithinItsSize) {
    ClientOptions options = Options();
    options.PoolSize = 2;
    Client client(options);
    std::vector<std::thread> workers;
    std::atomic<int> failures = 0;
    // Six threads share two connections and send 6 * 50 = 300 increments. A final counter of 300
    // with no failures means none was lost or sent twice while callers waited for a free
    // connection.
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!client.Do(Context::Background(), {"INCR", "counter"})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CliOne({"GET", "counter"}), "300");
    EXPECT_LE(client.OpenConnections(), 2u);

    // With every connection busy, a caller waits, and gives up with the pool timeout.
    options.PoolSize = 1;
    options.ReadTimeout = 100ms;
    Client single(options);
    std::thread holder([&] {
        (void)single.DoBlocking(Context::Background(), {"BLPOP", "x", "10"}, 10s);
    });
    // Waits until the only connection is open and not idle, meaning the holder has it; otherwise
    // the Ping below could take it first.
    ASSERT_TRUE(
        Eventually([&] { return single.OpenConnections() == 1 && single.IdleConnections() == 0; }));
    auto waited = single.Ping(Context::Background());
    // The push ends the holder's BLPOP so the join does not take the full 10 s. It goes through
    // Cli because the client's one connection is the one being held.
    Cli({"LPUSH", "x", "release"});
    holder.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ErrPoolTimeout));
}

TEST_F(RedisClientTest, IdleConnectionsExpire) {
    // Redis gives each connection its own ID and does not reuse it while the server runs, so equal
    // IDs mean the same connection was used again.
    auto connectionID = [](Client& c) {
        return c.Do(Context::Background(), {"CLIENT", "ID"})->integer;
    };
    ClientOptions options = Options();
    Client keeping(options);
    int64_t first = connectionID(keeping);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(connectionID(keeping), first);

    options.IdleTimeout = 20ms;
    Client expiring(options);
    first = connectionID(expiring);
    std::this_thread::sleep_for(60ms);
    EXPECT_NE(connectionID(expiring), first);
    // The expired connection must be replaced, not kept open beside the new one.
    EXPECT_EQ(expiring.OpenConnections(), 1u);
}

TEST_F(RedisClientTest, CloseInterruptsCallsInProgress) {
    Client client(Options());
    std::thread blocked_caller;
    std::atomic<bool> returned = false;
    // Starts out as a success, so the failure expected below can only have been stored by the
    // interrupted call. It is read after the join, when the thread can no longer write to it.
    Result<Reply> blocked = Reply{};
    blocked_caller = std::thread([&] {
        blocked = client.DoBlocking(Context::Background(), {"BLPOP", "nothing", "10"}, 10s);
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return client.OpenConnections() == 1; }));
    // An open connection does not yet mean the BLPOP was sent; the pause gives the call time to be
    // waiting for its reply when Close arrives.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(client.Close());
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    blocked_caller.join();
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(client.Ping(Context::Background()).error().SameAs(ErrClientClosed));
    EXPECT_TRUE(client.Close().error().SameAs(ErrClientClosed));
}

// Uses its own server because it restarts and then stops it. The client keeps the address it was
// given at the start, so the second Ping succeeds only if the server comes back there.
TEST(RedisClient, PooledConnectionsSurviveAServerRestart) {
    auto server = trevask::testing::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    ClientOptions options;
    options.Address = (*server)->Address();
    options.Password = (*server)->Password();
    Client client(options);
    ASSERT_TRUE(client.Ping(Context::Background()));
    ASSERT_TRUE((*server)->Restart());
    // The idle connection was closed by the old server; it is noticed and replaced.
    EXPECT_TRUE(client.Ping(Context::Background()));
    EXPECT_EQ(client.OpenConnections(), 1u);

    ASSERT_TRUE((*server)->Stop());
    auto down = client.Ping(Context::Background());
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().Text().find("connection refused"), std::string::npos)
        << down.error().Text();
}

// One TLS server serves the whole suite: it is started before the first test and released after
// the last, which is why server_ is static.
class RedisTLSTest : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        auto started = trevask::testing::RedisServer::Start({.tls = true, .persistence = false});
        ASSERT_TRUE(started) << started.error().Text();
        server_ = std::move(*started);
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Takes the config by value so that it can switch TLS on; the case tables therefore leave
    // Enabled out.
    Result<std::shared_ptr<const TLSContext>> tls(TLSConfig config) {
        config.Enabled = true;
        return NewTLSContext(config);
    }

    // Builds a new client for each call, so every case makes its own handshake and none can reuse
    // a connection opened with another context.
    Status ping(std::shared_ptr<const TLSContext> context, std::string host = "127.0.0.1") {
        ClientOptions options;
        options.Address = host + ":" + std::to_string(server_->Port());
        options.Password = server_->Password();
        options.TLS = std::move(context);
        Client client(options);
        return client.Ping(Context::Background());
    }

    inline static std::unique_ptr<trevask::testing::RedisServer> server_;
};

TEST_F(RedisTLSTest, VerifiesTheServerAndPresentsTheClientCertificate) {
    const std::string ca = server_->CAFile(), cert = server_->ClientCertFile(),
                      key = server_->ClientKeyFile();
    // Every context here must load, even the one with a key but no certificate; the failures are
    // expected from the ping. An empty error means that only the outcome is checked, not the
    // wording.
    const struct {
        const char* name;
        TLSConfig config;
        std::string host;
        bool ok;
        std::string error;
    } cases[] = {
        {"full", {.CertFile = cert, .KeyFile = key, .CAFile = ca}, "127.0.0.1", true, ""},
        {"by name", {.CertFile = cert, .KeyFile = key, .CAFile = ca}, "localhost", true, ""},
        {"no client certificate", {.CAFile = ca}, "127.0.0.1", false, ""},
        {"key without certificate", {.KeyFile = key, .CAFile = ca}, "127.0.0.1", false, ""},
        {"system trust store",
         {.CertFile = cert, .KeyFile = key},
         "127.0.0.1",
         false,
         "tls: failed to verify certificate"},
        {"verification off",
         {.CertFile = cert, .KeyFile = key, .InsecureSkipVerify = true},
         "127.0.0.1",
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = tls(c.config);
        ASSERT_TRUE(context) << context.error().Text();
        Status st = ping(*context, c.host);
        EXPECT_EQ(st.has_value(), c.ok) << st.error().Text();
        if (!c.error.empty()) {
            EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
        }
    }
}

// These cases must fail while the context is being built, before any connection is tried. The
// garbage file serves twice, once as the CA file and once as the key beside a valid certificate.
TEST_F(RedisTLSTest, BadFilesFailToLoad) {
    trevask::testing::TempDir dir;
    const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
    const struct {
        const char* name;
        TLSConfig config;
        std::string error;
    } cases[] = {
        {"missing CA file",
         {.CAFile = "/nonexistent/ca.pem"},
         "failed to read CA file: open /nonexistent/ca.pem"},
        {"CA file without certificates", {.CAFile = garbage}, "failed to parse CA certificate"},
        {"missing client certificate",
         {.CertFile = "/nonexistent/c.pem", .KeyFile = server_->ClientKeyFile()},
         "failed to load client certificate: "},
        {"key of another certificate",
         {.CertFile = server_->ClientCertFile(), .KeyFile = garbage},
         "failed to load client certificate: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = tls(c.config);
        ASSERT_FALSE(context);
        EXPECT_TRUE(context.error().Text().starts_with(c.error)) << context.error().Text();
    }
}

}  // namespace
}  // namespace trevask::messaging::redis
