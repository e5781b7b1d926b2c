#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/messaging/message_bus.hpp"
#include "common/messaging/redis.hpp"
#include "tests/messaging/redis_fixture.hpp"

namespace trevask::messaging {
namespace {

using nlohmann::ordered_json;
using trevask::testing::CaptureLogger;
using trevask::testing::LogCapture;

class SubscriberTest : public RedisTest {
 protected:
    void SetUp() override {
        RedisTest::SetUp();
        capture_ = std::make_shared<LogCapture>();
        bus_ = NewBus(server_->Config(), FastTimings());
        ASSERT_NE(bus_, nullptr);
    }
    void TearDown() override {
        if (bus_) {
            EXPECT_TRUE(bus_->Close());
        }
    }

    std::shared_ptr<MessageBus> NewBus(RedisConfig config, Timings timings) {
        auto bus = NewMessageBus(Context::Background(), CaptureLogger(capture_), std::move(config),
                                 std::move(timings));
        EXPECT_TRUE(bus) << bus.error().Text();
        return bus ? *bus : nullptr;
    }

    std::string Publish(const std::string& topic, ordered_json payload = ordered_json::object()) {
        auto message = NewMessage(topic, payload);
        EXPECT_TRUE(bus_->Publisher(topic)->Publish(Context::Background(), *message));
        return message->RedisMessageID().value_or("");
    }

    // A bus whose subscribers give a handler the deadline and claim after the idle time.
    std::shared_ptr<MessageBus> ClaimingBus(Duration handler_timeout, Duration claim_min_idle) {
        Timings timings = FastTimings();
        timings.HandlerTimeout = handler_timeout;
        RedisConfig config = server_->Config();
        config.ClaimMinIdleTime = claim_min_idle;
        return NewBus(config, timings);
    }

    // Entries of the topic's group not yet acknowledged.
    std::string Pending(const std::string& topic, const std::string& group) {
        return CliOne({"XPENDING", topic, group});
    }

    std::vector<nlohmann::json> Errors() const {
        std::vector<nlohmann::json> out;
        for (auto& r : capture_->Records()) {
            if (r["level"] == "error") {
                out.push_back(r);
            }
        }
        return out;
    }

    std::shared_ptr<LogCapture> capture_;
    std::shared_ptr<MessageBus> bus_;
};

TEST_F(SubscriberTest, DeliversAndAcknowledgesInOrder) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"orders"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    EXPECT_TRUE(subscriber->IsSubscribed());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Publish("orders", ordered_json{{"n", i}}));
    }
    ASSERT_TRUE(inbox.WaitForCount(3));
    auto messages = inbox.Messages();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].Topic, "orders");
        EXPECT_EQ(messages[i].RedisMessageID(), ids[i]);
        EXPECT_EQ(messages[i].Payload, ordered_json({{"n", i}}).dump());
    }
    EXPECT_TRUE(Eventually([&] { return Pending("orders", "g") == "0"; }));
    EXPECT_FALSE(capture_->WithMessage("Skipping initialization message").empty());

    std::this_thread::sleep_for(300ms);  // a few idle reads and reclaim ticks
    EXPECT_EQ(inbox.Count(), 3u);
    EXPECT_TRUE(Errors().empty()) << capture_->Text();
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_FALSE(subscriber->IsSubscribed());
}

TEST_F(SubscriberTest, ReadsAllItsTopics) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"first", "second"}, "g");
    EXPECT_EQ(subscriber->Topics(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(subscriber->GroupID(), "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Publish("first");
    Publish("second");
    ASSERT_TRUE(inbox.WaitForCount(2));
    std::set<std::string> topics;
    for (const auto& m : inbox.Messages()) {
        topics.insert(m.Topic);
    }
    EXPECT_EQ(topics, (std::set<std::string>{"first", "second"}));
    EXPECT_TRUE(subscriber->Unsubscribe());
}

TEST_F(SubscriberTest, MembersOfAGroupShareTheEntries) {
    Inbox a, b, other;
    auto first = bus_->Subscriber({"shared"}, "workers");
    auto second = bus_->Subscriber({"shared"}, "workers");
    auto audit = bus_->Subscriber({"shared"}, "audit");
    ASSERT_TRUE(first->Subscribe(a.Handler()));
    ASSERT_TRUE(second->Subscribe(b.Handler()));
    ASSERT_TRUE(audit->Subscribe(other.Handler()));
    for (int i = 0; i < 20; ++i) {
        Publish("shared", ordered_json{{"n", i}});
    }
    ASSERT_TRUE(Eventually([&] { return a.Count() + b.Count() >= 20 && other.Count() >= 20; }));
    std::this_thread::sleep_for(200ms);
    std::multiset<std::string> ids;
    for (const auto* inbox : {&a, &b}) {
        for (const auto& m : inbox->Messages()) {
            ids.insert(*m.RedisMessageID());
        }
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u) << "delivered twice";
    EXPECT_EQ(other.Count(), 20u);
    EXPECT_NE(std::dynamic_pointer_cast<RedisSubscriber>(first)->ConsumerID(),
              std::dynamic_pointer_cast<RedisSubscriber>(second)->ConsumerID());
    for (auto* s : {&first, &second, &audit}) {
        EXPECT_TRUE((*s)->Unsubscribe());
    }
}

TEST_F(SubscriberTest, AFailedEntryIsClaimedAgainUntilItSucceeds) {
    auto bus = ClaimingBus(50ms, 150ms);
    std::atomic<int> calls = 0;
    Inbox inbox([&](const Context&, const Message&) -> Status {
        return ++calls < 3 ? Status(trevask::Error::New("not yet")) : Ok();
    });
    auto subscriber = bus->Subscriber({"retry"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    std::string id = Publish("retry");
    ASSERT_TRUE(inbox.WaitForCount(3));
    EXPECT_TRUE(Eventually([&] { return Pending("retry", "g") == "0"; }));
    for (const auto& m : inbox.Messages()) {
        EXPECT_EQ(m.RedisMessageID(), id);
    }
    auto failures = capture_->WithMessage("Error processing message");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0]["message_id"], id);
    EXPECT_EQ(failures[0]["error"], "not yet");
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

TEST_F(SubscriberTest, EntriesThatAreNotMessagesAreDropped) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"mixed"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Cli({"XADD", "mixed", "*", "data", R"({"id":"x","payload":"eyJhIjoxfQ"})"});
    Cli({"XADD", "mixed", "*", "other", "value"});
    Publish("mixed", ordered_json{{"a", 1}});
    ASSERT_TRUE(inbox.WaitForCount(1));
    EXPECT_TRUE(Eventually([&] { return Pending("mixed", "g") == "0"; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox.Count(), 1u);
    EXPECT_EQ(capture_->WithMessage("Error deserializing message").size(), 1u);
    auto skipped = capture_->WithMessage("Message has no 'data' field, skipping");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["values"], nlohmann::json({{"other", "value"}}));
    EXPECT_TRUE(subscriber->Unsubscribe());
}

TEST_F(SubscriberTest, RecreatesADeletedStreamAndGroup) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"volatile"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Publish("volatile");
    ASSERT_TRUE(inbox.WaitForCount(1));
    Cli({"DEL", "volatile"});
    ASSERT_TRUE(Eventually([&] { return CliOne({"EXISTS", "volatile"}) == "1"; }));
    Publish("volatile");
    ASSERT_TRUE(inbox.WaitForCount(2));
    EXPECT_EQ(capture_->WithMessage("Skipping initialization message").size(), 2u);
    EXPECT_TRUE(subscriber->Unsubscribe());
}

TEST_F(SubscriberTest, LifecycleErrors) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"life"}, "g");
    EXPECT_TRUE(subscriber->Pause().error().SameAs(ErrNotSubscribed));
    EXPECT_TRUE(subscriber->Resume().error().SameAs(ErrNotSubscribed));
    EXPECT_TRUE(subscriber->Unsubscribe().error().SameAs(ErrNotSubscribed));
    auto message = NewMessage("life", ordered_json::object());
    EXPECT_TRUE(
        subscriber->Acknowledge(Context::Background(), *message).error().SameAs(ErrNotSubscribed));

    auto nil = subscriber->Subscribe(nullptr);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().Text(),
              "subscribe: failed to subscribe to topic: handler cannot be nil (topic: life)");
    EXPECT_TRUE(As<Error>(nil.error())->IsPermanent());

    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    EXPECT_TRUE(subscriber->Subscribe(inbox.Handler()).error().SameAs(ErrAlreadySubscribed));

    auto unmarked = subscriber->Acknowledge(Context::Background(), *message);
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().Text(),
              "acknowledge: failed to acknowledge message: message does not have Redis ID "
              "(topic: life)");
    EXPECT_TRUE(As<Error>(unmarked.error())->IsPermanent());
    std::string id = Publish("life");
    ASSERT_TRUE(inbox.WaitForCount(1));
    EXPECT_TRUE(subscriber->Acknowledge(Context::Background(), inbox.Messages()[0]));

    ASSERT_TRUE(subscriber->Unsubscribe());
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));  // again, under a new consumer name
    EXPECT_TRUE(subscriber->Unsubscribe());
}

TEST_F(SubscriberTest, PausedSubscribersReadNothing) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"paused"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    ASSERT_TRUE(subscriber->Pause());
    // Pausing takes effect at the next pass: a read already blocked in Redis may still deliver.
    std::this_thread::sleep_for(FastTimings().ReadBlock * 3);
    Publish("paused");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inbox.Count(), 0u);

    // The paused state outlives a new subscription.
    ASSERT_TRUE(subscriber->Unsubscribe());
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox.Count(), 0u);
    ASSERT_TRUE(subscriber->Resume());
    EXPECT_TRUE(inbox.WaitForCount(1));
    EXPECT_TRUE(subscriber->Unsubscribe());
}

TEST_F(SubscriberTest, UnsubscribeWaitsForTheRunningHandler) {
    std::atomic<bool> started = false, saw_cancel = false, returned = false;
    Inbox inbox([&](const Context& ctx, const Message&) -> Status {
        started = true;
        saw_cancel = ctx.WaitFor(10s);
        std::this_thread::sleep_for(50ms);  // work that finishes after the cancellation
        returned = true;
        return ctx.Err();
    });
    auto subscriber = bus_->Subscriber({"slow"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Publish("slow");
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    ASSERT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_FALSE(subscriber->IsSubscribed());
    EXPECT_EQ(Pending("slow", "g"), "1");  // not handled: left for another delivery
}

TEST_F(SubscriberTest, AnEntryOfAConsumerThatDiedIsClaimedAfterTheIdleTime) {
    auto bus = ClaimingBus(100ms, 400ms);
    Cli({"XGROUP", "CREATE", "jobs", "g", "0", "MKSTREAM"});
    std::string id = Publish("jobs");
    // Another process reads the entry and dies before acknowledging it.
    auto taken = Cli({"XREADGROUP", "GROUP", "g", "dead", "COUNT", "1", "STREAMS", "jobs", ">"});
    ASSERT_NE(std::find(taken.begin(), taken.end(), id), taken.end());
    auto taken_at = std::chrono::steady_clock::now();

    Inbox inbox;
    auto subscriber = bus->Subscriber({"jobs"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    ASSERT_TRUE(inbox.WaitForCount(1));
    EXPECT_GE(std::chrono::steady_clock::now() - taken_at, 400ms);
    EXPECT_EQ(inbox.Messages()[0].RedisMessageID(), id);
    EXPECT_TRUE(Eventually([&] { return Pending("jobs", "g") == "0"; }));
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

TEST_F(SubscriberTest, AnEntryWhoseHandlerStillRunsIsNotClaimed) {
    // Claiming is configured sooner than the handler may run: the handler's deadline wins.
    auto bus = ClaimingBus(1s, 50ms);
    std::atomic<int> calls = 0;
    Inbox inbox([&](const Context&, const Message&) -> Status {
        ++calls;
        std::this_thread::sleep_for(600ms);  // several reclaim ticks
        return Ok();
    });
    auto subscriber = bus->Subscriber({"long"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Publish("long");
    ASSERT_TRUE(Eventually([&] { return Pending("long", "g") == "0" && calls.load() > 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

TEST(SubscriberAcrossRestart, NothingIsLost) {
    auto server = trevask::testing::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    auto capture = std::make_shared<LogCapture>();
    auto bus = NewMessageBus(Context::Background(), CaptureLogger(capture), (*server)->Config(),
                             FastTimings());
    ASSERT_TRUE(bus) << bus.error().Text();
    Inbox inbox;
    auto subscriber = (*bus)->Subscriber({"durable"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    auto publish = [&](int n) {
        auto message = NewMessage("durable", ordered_json{{"n", n}});
        return (*bus)->Publisher("durable")->Publish(Context::Background(), *message);
    };
    ASSERT_TRUE(publish(0));
    ASSERT_TRUE(inbox.WaitForCount(1));

    // Entries written while the subscriber is paused wait in the stream across the restart.
    ASSERT_TRUE(subscriber->Pause());
    ASSERT_TRUE(publish(1));
    ASSERT_TRUE((*server)->Stop());
    ASSERT_TRUE(subscriber->Resume());
    ASSERT_TRUE(Eventually(
        [&] { return !capture->WithMessage("Error reading from Redis streams").empty(); }));
    ASSERT_TRUE((*server)->Restart());
    ASSERT_TRUE(publish(2));
    ASSERT_TRUE(inbox.WaitForCount(3));
    std::set<std::string> payloads;
    for (const auto& m : inbox.Messages()) {
        payloads.insert(m.Payload);
    }
    EXPECT_EQ(payloads, (std::set<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})"}));
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE((*bus)->Close());
    EXPECT_EQ(capture->Text().find((*server)->Password()), std::string::npos);
}

}  // namespace
}  // namespace trevask::messaging
