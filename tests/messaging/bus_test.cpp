/*
 * Drives the message bus against running Redis servers, from rejected settings and failed
 * start-ups to closing, consumer groups and recovery from an outage. Cli reads the same keys
 * directly, so stored data is judged independently of the bus's own answers. The reconnection
 * tests start a server of their own because expectReconnection stops and restarts it, and they
 * follow the monitor through its log lines. Timing matters there: the restart has to fall inside
 * one particular backoff wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/messaging/message_bus.hpp"
#include "common/messaging/redis.hpp"
#include "tests/messaging/redis_fixture.hpp"

namespace trevask::messaging {
namespace {

using trevask::testing::CaptureLogger;
using trevask::testing::LogCapture;
using trevask::testing::RedisServer;

class BusTest : public RedisTest {
 protected:
    // A failure is recorded without ending the test and comes back as a null pointer, so callers
    // check for null before using the bus.
    std::shared_ptr<MessageBus> NewBus(RedisConfig config, logger::Logger log = logger::NewNop()) {
        auto bus =
            NewMessageBus(Context::Background(), std::move(log), std::move(config), FastTimings());
        EXPECT_TRUE(bus) << bus.error().Text();
        return bus ? *bus : nullptr;
    }
};

// Each case fills in one more setting than the one before, which pins the order of the checks:
// address, dial, read, write. With the address and a 1 s dial timeout set, for example, the
// complaint is about the read timeout.
TEST_F(BusTest, ConfigurationIsValidatedFirst) {
    const struct {
        const char* name;
        RedisConfig config;
        std::string want;
    } cases[] = {
        {"empty", RedisConfig{}, "at least one Redis address must be provided"},
        {"dial", RedisConfig{.Address = "127.0.0.1:1"}, "redis dial timeout must be positive"},
        {"read", RedisConfig{.Address = "127.0.0.1:1", .DialTimeout = 1s},
         "redis read timeout must be positive"},
        {"write", RedisConfig{.Address = "127.0.0.1:1", .DialTimeout = 1s, .ReadTimeout = 1s},
         "redis write timeout must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = NewMessageBus(Context::Background(), logger::NewNop(), c.config);
        ASSERT_FALSE(bus);
        EXPECT_EQ(bus.error().Text(), "invalid message bus configuration: " + c.want);
    }
}

TEST_F(BusTest, StartUpFailuresCarryTheirDetails) {
    RedisConfig unreachable = server_->Config();
    unreachable.Address = "127.0.0.1:1";
    auto refused = NewMessageBus(Context::Background(), logger::NewNop(), unreachable);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().Text().starts_with("failed to connect to message bus: connect: "
                                           "connection to messaging platform failed: "))
        << refused.error().Text();
    EXPECT_TRUE(refused.error().Text().ends_with("(addresses=127.0.0.1:1)"));
    // As finds both layers in one chain: the messaging record with operation and retry delay, and
    // around it the connection error that added the address details.
    const auto* record = As<Error>(refused.error());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->IsConnection());
    EXPECT_EQ(record->Operation, "connect");
    EXPECT_EQ(record->RetryAfter, 1s);
    ASSERT_NE(As<MessageBusConnectionError>(refused.error()), nullptr);

    RedisConfig wrong = server_->Config();
    wrong.Password = "not-the-password";
    auto denied = NewMessageBus(Context::Background(), logger::NewNop(), wrong);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().Text().find("WRONGPASS"), std::string::npos);
    EXPECT_EQ(denied.error().Text().find(server_->Password()), std::string::npos);

    // Connected, but the second check fails: the bus is closed again.
    auto [ended, cancel] = WithCancel(Context::Background());
    // Cancelling before the call makes the result certain rather than a matter of timing;
    // ErrCanceled must still be found beneath the health check detail.
    cancel();
    auto unhealthy = NewMessageBus(ended, logger::NewNop(), server_->Config());
    ASSERT_FALSE(unhealthy);
    EXPECT_TRUE(unhealthy.error().Text().ends_with("(health check failed)"))
        << unhealthy.error().Text();
    EXPECT_TRUE(Is(unhealthy.error(), ErrCanceled));
}

TEST_F(BusTest, CloseIsFinal) {
    auto bus = NewBus(server_->Config());
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->Health(Context::Background()));
    // Taken while the bus is open, to show that closing the bus also stops publishers handed out
    // earlier.
    auto publisher = bus->Publisher("t");
    EXPECT_TRUE(bus->Close());
    EXPECT_TRUE(bus->Close());
    EXPECT_TRUE(bus->Health(Context::Background()).error().SameAs(ErrMessageBusClosed));
    auto message = NewMessage("t", nlohmann::ordered_json::object());
    EXPECT_TRUE(
        publisher->Publish(Context::Background(), *message).error().SameAs(ErrMessageBusClosed));
}

TEST_F(BusTest, ConsumerGroupsAreMadeOnDemand) {
    auto bus = NewBus(server_->Config());
    ASSERT_NE(bus, nullptr);
    auto redis_bus = std::dynamic_pointer_cast<RedisMessage>(bus);
    ASSERT_TRUE(redis_bus->ensureConsumerGroup(Context::Background(), "fresh", "g"));
    // The stream starts with its initialisation entry, and the group at its beginning.
    EXPECT_EQ(Cli({"XRANGE", "fresh", "-", "+"}).size(), 3u);
    EXPECT_EQ(Cli({"XRANGE", "fresh", "-", "+"})[1], "_init");
    EXPECT_EQ(Cli({"XRANGE", "fresh", "-", "+"})[2], "stream");
    // Names and values alternate here, so values sit at odd indexes. A last-delivered ID of 0-0
    // means the group will also be given entries added before it existed.
    auto groups = Cli({"XINFO", "GROUPS", "fresh"});
    EXPECT_EQ(groups[1], "g");
    EXPECT_EQ(groups[7], "0-0");  // last-delivered-id

    // Several processes at once: all succeed, one group.
    std::vector<std::thread> racers;
    std::atomic<int> failures = 0;
    // Redis answers with an error when a group exists already, so the callers that lose the race
    // must have that answer turned into success.
    for (int i = 0; i < 6; ++i) {
        racers.emplace_back([&] {
            if (!redis_bus->ensureConsumerGroup(Context::Background(), "raced", "g")) {
                ++failures;
            }
        });
    }
    for (auto& r : racers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CliOne({"XINFO", "GROUPS", "raced"}), "name");
    EXPECT_EQ(Cli({"XINFO", "GROUPS", "raced"}).size(), 12u);  // one group of six pairs

    Cli({"SET", "plain", "x"});
    auto wrong = redis_bus->ensureConsumerGroup(Context::Background(), "plain", "g");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(Is(wrong.error(), ErrConsumerGroupFailed));
    EXPECT_TRUE(As<Error>(wrong.error())->IsTemporary());
}

TEST_F(BusTest, NewClientAnswersOnePing) {
    auto client = NewClient(Context::Background(), server_->Config());
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_TRUE((*client)->Ping(Context::Background()));
    EXPECT_TRUE((*client)->Close());

    RedisConfig unreachable = server_->Config();
    unreachable.Address = "127.0.0.1:1";
    auto refused = NewClient(Context::Background(), unreachable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "failed to connect to Redis: dial tcp 127.0.0.1:1: connect: connection refused");
}

// The health monitor notices a lost server, backs off, and swaps in a client that answers. The
// old client would redial by itself once the server is back, so the server returns while the
// monitor sleeps before its second reconnection: that attempt builds the new client.
void expectReconnection(RedisServer& server, const RedisConfig& config) {
    // A failed ASSERT leaves this helper but not the test that called it, so a loop around it goes
    // on to its next pass.
    Timings timings = FastTimings();
    timings.ReconnectBackoff = 300ms;  // then 600 ms: time enough for the restart
    timings.MaxReconnectBackoff = 2s;
    auto capture = std::make_shared<LogCapture>();
    auto bus = NewMessageBus(Context::Background(), CaptureLogger(capture), config, timings);
    ASSERT_TRUE(bus) << bus.error().Text();

    ASSERT_TRUE(server.Stop());
    // The second alert comes after the first reconnection attempt, so the 600 ms wait is starting
    // now and the restart must finish within it.
    ASSERT_TRUE(Eventually([&] {
        return capture->WithMessage("Redis health check failed.").size() >= 2;
    })) << capture->Text();
    ASSERT_TRUE(server.Restart());
    // One failed attempt shows that the restart hit the intended wait: none would mean it came too
    // early, two that it came too late.
    EXPECT_EQ(capture->WithMessage("Failed to reconnect to Redis.").size(), 1u);
    auto alerts = capture->WithMessage("Redis health check failed.");
    EXPECT_EQ(alerts[0]["level"], "alert");
    EXPECT_TRUE(alerts[0].contains("error"));

    ASSERT_TRUE(Eventually([&] {
        return !capture->WithMessage("Successfully reconnected to Redis").empty();
    })) << capture->Text();
    EXPECT_TRUE((*bus)->Health(Context::Background()));
    auto message = NewMessage("after.restart", nlohmann::ordered_json{{"ok", true}});
    EXPECT_TRUE((*bus)->Publisher("after.restart")->Publish(Context::Background(), *message));
    EXPECT_EQ(capture->Text().find(server.Password()), std::string::npos);
    EXPECT_TRUE((*bus)->Close());
}

TEST(BusReconnection, RecoversAfterTheServerRestarts) {
    auto server = RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    expectReconnection(**server, (*server)->Config());
}

TEST(BusReconnection, RecoversWithClientCertificates) {
    auto server = RedisServer::Start({.tls = true});
    ASSERT_TRUE(server) << server.error().Text();
    // The client certificate must be presented after a reconnection too, whether or not a CA
    // file is configured beside it.
    for (bool with_ca : {true, false}) {
        SCOPED_TRACE(with_ca ? "with CA file" : "without CA file");
        RedisConfig config = (*server)->Config();
        // Both settings are written on each pass, so nothing carries over from the one before.
        // Without a CA file there is nothing configured to check the server's certificate against,
        // so verification is switched off for that pass.
        config.TLS->CAFile = with_ca ? (*server)->CAFile() : "";
        config.TLS->InsecureSkipVerify = !with_ca;
        // The helper leaves the server running again, which is what lets the second pass use it.
        expectReconnection(**server, config);
    }
}

}  // namespace
}  // namespace trevask::messaging
