/*
 * Publishes through the bus and reads the streams back with Cli to check what was stored, under
 * which IDs and in what order. A publish appends the marshalled message to the topic's stream and
 * notes the entry's ID on the message, which is compared with the server's reply. As a new stream
 * begins with an _init entry, streams hold one entry more than the messages sent, unless trimmed.
 * Failures are provoked with a key of the wrong type, a closed publisher or a stopped server.
 */
#include <gtest/gtest.h>

#include "common/core/clock.hpp"
#include "common/messaging/message_bus.hpp"
#include "tests/messaging/redis_fixture.hpp"

namespace trevask::messaging {
namespace {

using nlohmann::ordered_json;

class PublisherTest : public RedisTest {
 protected:
    // The base class runs first because it provides server_. If an ASSERT here fails, the test
    // body is skipped but TearDown still runs, hence its null check.
    void SetUp() override {
        RedisTest::SetUp();
        bus_ = NewBus(server_->Config());
        ASSERT_NE(bus_, nullptr);
    }
    void TearDown() override {
        if (bus_) {
            EXPECT_TRUE(bus_->Close());
        }
    }

    // Also used for second buses with other settings. TearDown closes bus_ alone, so a test that
    // makes another closes it itself.
    static std::shared_ptr<MessageBus> NewBus(RedisConfig config, Timings timings = FastTimings()) {
        auto bus = NewMessageBus(Context::Background(), logger::NewNop(), std::move(config),
                                 std::move(timings));
        EXPECT_TRUE(bus) << bus.error().Text();
        return bus ? *bus : nullptr;
    }

    static Message Make(std::string topic,
                        ordered_json payload = ordered_json{{"server", {{"id", "s-1"}}}}) {
        auto message = NewMessage(std::move(topic), payload);
        EXPECT_TRUE(message);
        return *message;
    }

    std::shared_ptr<MessageBus> bus_;
};

TEST_F(PublisherTest, WritesOneDataFieldAfterTheInitialisationEntry) {
    Message message = Make("execution.server.started");
    ASSERT_TRUE(
        bus_->Publisher("execution.server.started")->Publish(Context::Background(), message));

    auto raw = Cli({"XRANGE", "execution.server.started", "-", "+"});
    // Two entries of three strings: 0 to 2 are _init, 3 to 5 the message as ID, field name and
    // envelope.
    ASSERT_EQ(raw.size(), 6u);
    EXPECT_EQ(raw[1], "_init");
    EXPECT_EQ(raw[2], "stream");
    EXPECT_EQ(raw[4], "data");
    EXPECT_EQ(raw[5], *message.Marshal());
    EXPECT_EQ(message.RedisMessageID(), raw[3]);

    auto envelope = nlohmann::ordered_json::parse(raw[5]);
    std::vector<std::string> members;
    for (auto& [key, value] : envelope.items()) {
        members.push_back(key);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"id", "topic", "timestamp", "payload"}));
    EXPECT_EQ(envelope["payload"], "eyJzZXJ2ZXIiOnsiaWQiOiJzLTEifX0=");  // {"server":{"id":"s-1"}}
}

// The two calls treat the caller's data differently: Publish leaves Topic as it was, while
// PublishBatch rewrites it in the vector passed in.
TEST_F(PublisherTest, ThePublishersTopicWins) {
    Message single = Make("a");
    ASSERT_TRUE(bus_->Publisher("b")->Publish(Context::Background(), single));
    EXPECT_EQ(single.Topic, "a");  // the caller's message is left alone
    std::vector<Message> batch = {Make("a"), Make("c")};
    ASSERT_TRUE(bus_->Publisher("b")->PublishBatch(Context::Background(), batch));
    EXPECT_EQ(batch[0].Topic, "b");
    EXPECT_EQ(batch[1].Topic, "b");

    EXPECT_EQ(CliOne({"EXISTS", "a"}), "0");
    auto raw = Cli({"XRANGE", "b", "-", "+"});
    ASSERT_EQ(raw.size(), 12u);
    for (size_t data : {5u, 8u, 11u}) {
        EXPECT_EQ(nlohmann::json::parse(raw[data])["topic"], "b");
    }
}

// Five messages and _init make six entries. A limit of 3 must leave exactly 3, where Redis's
// approximate trimming could leave more on so short a stream; a limit of 0 turns trimming off.
TEST_F(PublisherTest, TrimsExactly) {
    const struct {
        int64_t max_length;
        size_t want_length;
    } cases[] = {{3, 3}, {0, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_length);
        RedisConfig config = server_->Config();
        config.MaxStreamLength = c.max_length;
        auto bus = NewBus(config);
        std::string topic = "trim" + std::to_string(c.max_length);
        auto publisher = bus->Publisher(topic);
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) {
            Message m = Make(topic);
            ASSERT_TRUE(publisher->Publish(Context::Background(), m));
            ids.push_back(*m.RedisMessageID());
        }
        EXPECT_EQ(CliOne({"XLEN", topic}), std::to_string(c.want_length));
        auto raw = Cli({"XRANGE", topic, "-", "+"});
        std::vector<std::string> kept;
        for (size_t i = 0; i < raw.size(); i += 3) {
            kept.push_back(raw[i]);
        }
        // Compares the newest entries from the end: with limit 3 that is min(3, 5) = 3, without a
        // limit min(6, 5) = 5, which skips _init.
        size_t newest = std::min(kept.size(), ids.size());
        EXPECT_EQ(std::vector(kept.end() - newest, kept.end()),
                  std::vector(ids.end() - newest, ids.end()));
        EXPECT_TRUE(bus->Close());
    }
}

TEST_F(PublisherTest, BatchesGetTheirIDsInOrder) {
    std::vector<Message> batch;
    for (int i = 0; i < 100; ++i) {
        batch.push_back(Make("batch", ordered_json{{"n", i}}));
    }
    ASSERT_TRUE(bus_->Publisher("batch")->PublishBatch(Context::Background(), batch));
    auto raw = Cli({"XRANGE", "batch", "-", "+"});
    // Message i is entry i + 1 because of _init, so its ID is at 3 * (i + 1) and its envelope two
    // further on: message 0 at 3 and 5.
    ASSERT_EQ(raw.size(), 3u * 101);
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].RedisMessageID(), raw[3 * (i + 1)]);
        EXPECT_EQ(raw[3 * (i + 1) + 2], *batch[i].Marshal());
    }

    // An empty batch is a success that creates no stream, not even its _init entry.
    std::vector<Message> none;
    EXPECT_TRUE(bus_->Publisher("untouched")->PublishBatch(Context::Background(), none));
    EXPECT_EQ(CliOne({"EXISTS", "untouched"}), "0");
}

TEST_F(PublisherTest, AsyncPublishingDeliversOneResult) {
    auto publisher = bus_->Publisher("async");
    Message message = Make("async");
    Time before = SystemClock().Now();
    auto queue = publisher->PublishAsync(Context::Background(), message);
    auto result = queue->Receive();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Error) << result->Error.Text();
    EXPECT_EQ(result->Message.ID, message.ID);
    EXPECT_TRUE(result->Message.RedisMessageID().has_value());
    // The result's message shares its annotations with the caller's, so the ID shows on both.
    EXPECT_EQ(message.RedisMessageID(), result->Message.RedisMessageID());
    EXPECT_FALSE(result->Timestamp.Before(before));
    EXPECT_FALSE(queue->Receive());  // closed after its one result

    // Closing twice is allowed. The bus is still open, so the refusals carry ErrPublishFailed
    // rather than the closed-bus error.
    ASSERT_TRUE(publisher->Close());
    ASSERT_TRUE(publisher->Close());
    EXPECT_TRUE(
        publisher->Publish(Context::Background(), message).error().SameAs(ErrPublishFailed));
    std::vector<Message> batch = {message};
    EXPECT_TRUE(
        publisher->PublishBatch(Context::Background(), batch).error().SameAs(ErrPublishFailed));
    // Even a refusal arrives through the queue, so a caller that waits on Receive is not left
    // hanging.
    auto refused = publisher->PublishAsync(Context::Background(), message)->Receive();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->Error.SameAs(ErrPublishFailed));
    EXPECT_EQ(CliOne({"XLEN", "async"}), "2");
}

TEST_F(PublisherTest, FailedAttemptsAreRetriedThenReported) {
    // A string key makes Redis refuse stream commands, and as that failure is marked temporary,
    // the retries are used up before it is reported.
    Cli({"SET", "not-a-stream", "x"});
    Message message = Make("not-a-stream");
    auto failed = bus_->Publisher("not-a-stream")->Publish(Context::Background(), message);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), ErrRetryExhausted));
    EXPECT_TRUE(Is(failed.error(), ErrPublishFailed));
    EXPECT_NE(failed.error().Text().find("WRONGTYPE"), std::string::npos) << failed.error().Text();
    const auto* record = As<Error>(failed.error());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->IsTemporary());
    EXPECT_EQ(record->Topic, "not-a-stream");

    // A cancelled caller stops at the next wait.
    Timings slow = FastTimings();
    slow.Retry.InitialBackoff = 1h;
    slow.Retry.MaxBackoff = 1h;
    auto bus = NewBus(server_->Config(), slow);
    // The first attempt fails and the hour's wait begins; the 100 ms deadline cuts it short, and
    // the text names the deadline, not the WRONGTYPE reply.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto cancelled = bus->Publisher("not-a-stream")->Publish(ctx, message);
    cancel();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().Text(),
              "operation cancelled during retry: context deadline exceeded");
    EXPECT_TRUE(bus->Close());
}

TEST(PublisherWithoutServer, ReportsTheClientsErrorAfterTheRetries) {
    auto server = trevask::testing::RedisServer::Start({.persistence = false});
    ASSERT_TRUE(server) << server.error().Text();
    auto bus =
        NewMessageBus(Context::Background(), logger::NewNop(), (*server)->Config(), FastTimings());
    ASSERT_TRUE(bus);
    // Stopped after the bus has connected, so the failure arises in publishing, not at start-up.
    ASSERT_TRUE((*server)->Stop());
    auto message = NewMessage("gone", ordered_json::object());
    auto failed = (*bus)->Publisher("gone")->Publish(Context::Background(), *message);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), ErrRetryExhausted));
    EXPECT_TRUE(Is(failed.error(), ErrPublishFailed));
    EXPECT_NE(failed.error().Text().find("connection refused"), std::string::npos)
        << failed.error().Text();
    EXPECT_TRUE((*bus)->Close());
}

}  // namespace
}  // namespace trevask::messaging
