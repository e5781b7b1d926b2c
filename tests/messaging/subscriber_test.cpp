/*
 * Runs subscribers against a real redis-server and checks delivery, acknowledgement, reclaiming,
 * dead-lettering, pausing, draining and recovery from lost groups, streams or connections. The
 * fixture makes a bus on the emptied server and captures its log. A test publishes, lets the
 * subscriber hand entries to an Inbox in the background, and polls for the wanted state, since
 * delivery and acknowledgement can come after Publish returns. Results are read from the handler,
 * from what Redis still holds as pending or dead-lettered, and from the log. Sleeps after a
 * satisfied wait give unwanted extra deliveries time to show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "common/messaging/message_bus.hpp"
#include "common/messaging/redis.hpp"
#include "tests/messaging/redis_fixture.hpp"

namespace trevask::messaging {
namespace {

using nlohmann::ordered_json;
using trevask::testing::CaptureLogger;
using trevask::testing::LogCapture;

// Holds the default bus and the log capture. A test that makes a further bus with ClaimingBus or
// DeadLetterBus must close it itself, since TearDown closes bus_ alone. Those buses log to the
// same capture, so log checks cover them too.
class SubscriberTest : public RedisTest {
 protected:
    // The base class empties the server first, so the bus meets no streams or groups of an earlier
    // test. The capture has to exist before NewBus, which hands it to the logger.
    void SetUp() override {
        RedisTest::SetUp();
        capture_ = std::make_shared<LogCapture>();
        bus_ = NewBus(server_->Config(), FastTimings());
        ASSERT_NE(bus_, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, and then bus_ may be
        // null.
        if (bus_) {
            EXPECT_TRUE(bus_->Close());
        }
    }

    // Reports a failed start as a non-fatal failure and returns null, because the ASSERT macros
    // work only in functions that return void.
    std::shared_ptr<MessageBus> NewBus(RedisConfig config, Timings timings) {
        auto bus = NewMessageBus(Context::Background(), CaptureLogger(capture_), std::move(config),
                                 std::move(timings));
        EXPECT_TRUE(bus) << bus.error().Text();
        return bus ? *bus : nullptr;
    }

    // Publishes through bus_ even when the subscriber belongs to another bus; the two meet in the
    // same Redis stream. The ID is read after publishing, when Redis has assigned it, and lets a
    // test match a delivery to its entry.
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

    // A bus whose subscribers also move an entry to the dead-letter stream after max deliveries.
    std::shared_ptr<MessageBus> DeadLetterBus(int max_deliveries) {
        // With 100 ms of idle time, an entry allowed three deliveries needs two idle waits, so
        // about 200 ms at the least, before its last one.
        Timings timings = FastTimings();
        timings.HandlerTimeout = 50ms;
        RedisConfig config = server_->Config();
        config.ClaimMinIdleTime = 100ms;
        config.MaxDeliveries = max_deliveries;
        return NewBus(config, timings);
    }

    // Entries of the topic's group not yet acknowledged.
    std::string Pending(const std::string& topic, const std::string& group) {
        // XPENDING without a range answers with a summary whose first line is the count, so tests
        // compare the result with text such as "0".
        return CliOne({"XPENDING", topic, group});
    }

    // The entries of a stream, oldest first: ID and fields.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> Entries(
        const std::string& topic) {
        // The nested reply keeps entries and their fields apart, where redis-cli would print a
        // flat run of lines. A stream that does not exist gives an empty result.
        redis::Client client({.Address = server_->Address(), .Password = server_->Password()});
        auto reply = client.Do(Context::Background(), {"XRANGE", topic, "-", "+"});
        EXPECT_TRUE(reply) << reply.error().Text();
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
        for (const auto& entry : reply ? reply->elements : std::vector<redis::Reply>{}) {
            std::map<std::string, std::string> fields;
            const auto& flat = entry.elements[1].elements;
            for (size_t i = 0; i + 1 < flat.size(); i += 2) {
                fields[flat[i].str] = flat[i + 1].str;
            }
            out.emplace_back(entry.elements[0].str, std::move(fields));
        }
        return out;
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
    // The inbox counts a message before its handler returns, and acknowledgement follows that
    // return, so a full inbox does not yet mean an empty pending list.
    EXPECT_TRUE(Eventually([&] { return Pending("orders", "g") == "0"; }));
    // The stream also carries an entry that the subscriber logs as an initialization message and
    // keeps from the handler, which is why the count below stays at 3.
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

// Redis gives each group its own view of a stream and hands a new entry to one member of the
// group. Twenty entries therefore make 20 deliveries across a and b together, and 20 more for the
// audit group.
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
    // The multiset keeps repeats. If one entry were lost and another delivered twice, it would
    // still hold 20 IDs, but the set built from it would hold 19.
    std::multiset<std::string> ids;
    for (const auto* inbox : {&a, &b}) {
        for (const auto& m : inbox->Messages()) {
            ids.insert(*m.RedisMessageID());
        }
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u) << "delivered twice";
    EXPECT_EQ(other.Count(), 20u);
    // Redis tracks pending entries by consumer name, so two members with the same name would share
    // one pending list.
    EXPECT_NE(std::dynamic_pointer_cast<RedisSubscriber>(first)->ConsumerID(),
              std::dynamic_pointer_cast<RedisSubscriber>(second)->ConsumerID());
    for (auto* s : {&first, &second, &audit}) {
        EXPECT_TRUE((*s)->Unsubscribe());
    }
}

// A failed entry stays pending and is delivered again after 150 ms of idle time. The handler fails
// on calls 1 and 2 and succeeds on call 3, which gives three deliveries of one ID, two logged
// failures and, in the end, nothing pending.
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

// Covers two kinds of unusable entry. One has a data field that cannot be deserialized and goes to
// the dead-letter stream; the other has no data field and is logged, acknowledged and dropped. The
// good entry published after them must still arrive.
TEST_F(SubscriberTest, UndecodableEntriesAreDeadLetteredAndOthersSkipped) {
    Inbox inbox;
    std::atomic<int> dead = 0;
    auto subscriber = bus_->Subscriber({"mixed"}, "g", {.OnDeadLetter = [&](const std::string& t) {
                                           EXPECT_EQ(t, "mixed");
                                           dead++;
                                       }});
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    const std::string garbage = R"({"id":"x","payload":"eyJhIjoxfQ"})";
    std::string bad = CliOne({"XADD", "mixed", "*", "data", garbage});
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

    // The payload is kept, with where it came from and why it could not be handled.
    auto letters = Entries("mixed.dead-letter");
    ASSERT_EQ(letters.size(), 1u);
    auto& fields = letters[0].second;
    EXPECT_EQ(fields["data"], garbage);
    EXPECT_EQ(fields["source_id"], bad);
    // Moved on the first delivery, since a repeat could not make the entry readable.
    EXPECT_EQ(fields["deliveries"], "1");
    EXPECT_FALSE(fields["error"].empty());
    EXPECT_EQ(fields["consumer"],
              std::dynamic_pointer_cast<RedisSubscriber>(subscriber)->ConsumerID());
    EXPECT_TRUE(ParseRFC3339(fields["failed_at"]));
    EXPECT_EQ(dead.load(), 1);
    auto moved = capture_->WithMessage("Moved message to dead-letter stream");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["level"], "error");
    EXPECT_EQ(moved[0]["message_id"], bad);
    EXPECT_TRUE(subscriber->Unsubscribe());
}

// Twelve failing entries with a limit of three deliveries make 36 handler runs, and the good one
// adds a single run. Each failing entry ends as one dead letter that carries the handler's error.
TEST_F(SubscriberTest, AnEntryThatKeepsFailingGoesToTheDeadLetterStream) {
    auto bus = DeadLetterBus(3);
    std::mutex mu;
    std::map<std::string, int> runs;
    Inbox inbox([&](const Context&, const Message& m) -> Status {
        std::lock_guard lock(mu);
        runs[*m.RedisMessageID()]++;
        return nlohmann::json::parse(m.Payload).contains("fail")
                   ? Status(trevask::Error::New("cannot provision"))
                   : Ok();
    });
    std::atomic<int> dead = 0;
    auto subscriber =
        bus->Subscriber({"poison"}, "g", {.OnDeadLetter = [&](const std::string&) { dead++; }});
    // More failing entries than one look at the pending list used to cover, then a good one.
    std::vector<std::string> failing;
    for (int i = 0; i < 12; i++) {
        failing.push_back(Publish("poison", ordered_json{{"fail", i}}));
    }
    std::string good = Publish("poison", ordered_json{{"ok", true}});
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    ASSERT_TRUE(Eventually([&] { return dead.load() == 12; })) << dead.load();
    EXPECT_TRUE(Eventually([&] { return Pending("poison", "g") == "0"; }));

    auto letters = Entries("poison.dead-letter");
    ASSERT_EQ(letters.size(), 12u);
    std::set<std::string> sources;
    for (auto& [id, fields] : letters) {
        sources.insert(fields["source_id"]);
        EXPECT_EQ(fields["deliveries"], "3");
        EXPECT_EQ(fields["error"], "cannot provision");
        // Unlike the undecodable case, the data kept here still parses as a message, so it could
        // be read again from the dead-letter stream.
        EXPECT_TRUE(Unmarshal(fields["data"]));
    }
    EXPECT_EQ(sources, std::set<std::string>(failing.begin(), failing.end()));
    // mu stays locked to the end of the test, Unsubscribe included, so the pending list must be
    // empty by now. A handler started here would wait for mu while Unsubscribe waits for the
    // handler.
    std::lock_guard lock(mu);
    EXPECT_EQ(runs[good], 1);
    for (const auto& id : failing) {
        EXPECT_EQ(runs[id], 3) << id;
    }
    EXPECT_EQ(capture_->WithMessage("Moved message to dead-letter stream").size(), 12u);
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

// With a limit of 1000 deliveries the twelve failing entries stay pending for the whole test,
// ahead of the later one. A search for claimable entries that kept returning to the oldest would
// not get past them.
TEST_F(SubscriberTest, EntriesThatKeepFailingDoNotStarveLaterOnes) {
    auto bus = DeadLetterBus(1000);
    std::atomic<int> later_runs = 0;
    Inbox inbox([&](const Context&, const Message& m) -> Status {
        if (nlohmann::json::parse(m.Payload).contains("later")) {
            // Fails on its first run, so that this entry too has to come back through claiming and
            // not through the ordinary read.
            return ++later_runs == 1 ? Status(trevask::Error::New("not yet")) : Ok();
        }
        return trevask::Error::New("never");
    });
    for (int i = 0; i < 12; i++) {
        Publish("starve", ordered_json{{"fail", i}});
    }
    auto subscriber = bus->Subscriber({"starve"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    ASSERT_TRUE(inbox.WaitForCount(12));
    Publish("starve", ordered_json{{"later", true}});
    // The later entry fails once and is claimed again behind the twelve that keep failing.
    EXPECT_TRUE(Eventually([&] { return later_runs.load() == 2; }));
    EXPECT_TRUE(Eventually([&] { return Pending("starve", "g") == "12"; }));
    EXPECT_TRUE(Entries("starve.dead-letter").empty());
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

// One consumer needs about 1500 ms for the ten entries. The fourth begins after some 450 ms,
// already past the 400 ms limit, and the tenth after some 1350 ms, so waiting entries have to be
// kept from being claimed and run twice, by the same consumer or by the second.
TEST_F(SubscriberTest, ABatchThatOutlastsTheClaimTimeIsHandledOncePerEntry) {
    // Ten entries read in one batch, 150 ms each, claimable after 400 ms: entries waiting behind
    // the others go idle long enough to be claimed while their turn has not come.
    const struct {
        std::string name;
        int consumers;
    } cases[] = {{"one consumer", 1}, {"two consumers in the group", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A topic for each case, because Redis is emptied between tests and not between the rounds
        // of this loop.
        const std::string topic = "batch-" + std::to_string(c.consumers);
        std::mutex mu;
        std::map<std::string, int> runs;
        std::atomic<int> running = 0, overlapped = 0;
        auto handler = [&](const Context&, Message m) -> Status {
            // fetch_add returns the earlier value, so above zero means that another run is still
            // inside. Two consumers may rightly overlap, so this is counted for a single one.
            if (running.fetch_add(1) > 0 && c.consumers == 1) {
                overlapped++;
            }
            {
                std::lock_guard lock(mu);
                runs[*m.RedisMessageID()]++;
            }
            std::this_thread::sleep_for(150ms);
            running--;
            return Ok();
        };
        std::vector<std::string> ids;
        for (int i = 0; i < 10; i++) {
            ids.push_back(Publish(topic, ordered_json{{"n", i}}));
        }
        std::vector<std::shared_ptr<MessageBus>> buses;
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        for (int i = 0; i < c.consumers; i++) {
            buses.push_back(ClaimingBus(300ms, 400ms));
            subscribers.push_back(buses.back()->Subscriber({topic}, "g"));
            ASSERT_TRUE(subscribers.back()->Subscribe(handler));
            // The first consumer reads the whole batch before the second joins.
            ASSERT_TRUE(Eventually([&] {
                std::lock_guard lock(mu);
                return !runs.empty();
            }));
        }
        ASSERT_TRUE(Eventually([&] { return Pending(topic, "g") == "0"; }));
        std::this_thread::sleep_for(600ms);  // time for a late second run to show
        {
            std::lock_guard lock(mu);
            for (const auto& id : ids) {
                EXPECT_EQ(runs[id], 1) << id;
            }
        }
        EXPECT_EQ(overlapped.load(), 0);
        for (size_t i = 0; i < subscribers.size(); i++) {
            EXPECT_TRUE(subscribers[i]->Unsubscribe());
            EXPECT_TRUE(buses[i]->Close());
        }
    }
}

// A destroyed group loses its record of what was read. Made again from the start of the stream, it
// would deliver the three old entries once more, for 7 messages instead of 4; made at the end, it
// could miss the entry published in between. Four messages show that it resumed after the last
// entry read.
TEST_F(SubscriberTest, ALostGroupIsMadeAgainAfterTheLastEntryRead) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"lost"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    for (int i = 0; i < 3; i++) {
        Publish("lost", ordered_json{{"n", i}});
    }
    ASSERT_TRUE(inbox.WaitForCount(3));
    ASSERT_TRUE(Eventually([&] { return Pending("lost", "g") == "0"; }));
    Cli({"XGROUP", "DESTROY", "lost", "g"});
    std::string after = Publish("lost", ordered_json{{"n", 3}});
    ASSERT_TRUE(inbox.WaitForCount(4));
    std::this_thread::sleep_for(300ms);  // nothing old comes back
    auto messages = inbox.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3].RedisMessageID(), after);
    EXPECT_TRUE(subscriber->Unsubscribe());

    // Subscribing again after the group was lost meanwhile starts where this one left off too.
    Cli({"XGROUP", "DESTROY", "lost", "g"});
    // The subscriber object carries its position from one subscription to the next, so the count
    // goes from 4 to 5 and the older entries stay away.
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    std::string last = Publish("lost", ordered_json{{"n", 4}});
    ASSERT_TRUE(inbox.WaitForCount(5));
    std::this_thread::sleep_for(300ms);
    messages = inbox.Messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[4].RedisMessageID(), last);
    EXPECT_TRUE(subscriber->Unsubscribe());
}

// Drain leaves the running handler its context. WaitFor returns true on cancellation, so a false
// value shows that the full 300 ms were granted, and ctx.Err() is then a success that gets the
// entry acknowledged.
TEST_F(SubscriberTest, DrainLetsTheRunningHandlerFinishAndAcknowledgesIt) {
    std::atomic<bool> started = false, cancelled = false;
    Inbox inbox([&](const Context& ctx, const Message&) -> Status {
        started = true;
        cancelled = ctx.WaitFor(300ms);
        return ctx.Err();
    });
    Publish("drain", ordered_json{{"n", 0}});
    Publish("drain", ordered_json{{"n", 1}});  // read in the same batch, not begun
    auto subscriber = bus_->Subscriber({"drain"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    auto [grace, cancel] = WithTimeout(Context::Background(), 10s);
    ScopedCancel release(cancel);
    ASSERT_TRUE(subscriber->Drain(grace));
    EXPECT_FALSE(cancelled.load());
    EXPECT_FALSE(subscriber->IsSubscribed());
    // Checked without polling: once Drain has returned, the first entry is finished and the second
    // must not be started.
    EXPECT_EQ(inbox.Count(), 1u);
    // The finished entry is acknowledged although the subscription has ended; the other waits.
    EXPECT_EQ(Pending("drain", "g"), "1");
    EXPECT_TRUE(Errors().empty()) << capture_->Text();
}

// Deleting a stream deletes its groups too, so the subscriber has to make both again.
TEST_F(SubscriberTest, RecreatesADeletedStreamAndGroup) {
    Inbox inbox;
    auto subscriber = bus_->Subscriber({"volatile"}, "g");
    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    Publish("volatile");
    ASSERT_TRUE(inbox.WaitForCount(1));
    Cli({"DEL", "volatile"});
    // Publishing would create the stream by itself, so the test first waits until the subscriber
    // has done it.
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

    // A refused handler must leave the subscriber unsubscribed, or the proper Subscribe below
    // would fail with ErrAlreadySubscribed.
    auto nil = subscriber->Subscribe(nullptr);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().Text(),
              "subscribe: failed to subscribe to topic: handler cannot be nil (topic: life)");
    EXPECT_TRUE(As<Error>(nil.error())->IsPermanent());

    ASSERT_TRUE(subscriber->Subscribe(inbox.Handler()));
    EXPECT_TRUE(subscriber->Subscribe(inbox.Handler()).error().SameAs(ErrAlreadySubscribed));

    // This message was made but not published, so it has no Redis ID to acknowledge by. Trying
    // again cannot help, hence a permanent error.
    auto unmarked = subscriber->Acknowledge(Context::Background(), *message);
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().Text(),
              "acknowledge: failed to acknowledge message: message does not have Redis ID "
              "(topic: life)");
    EXPECT_TRUE(As<Error>(unmarked.error())->IsPermanent());
    std::string id = Publish("life");
    ASSERT_TRUE(inbox.WaitForCount(1));
    // The subscriber may already have acknowledged this entry after the handler returned; doing it
    // twice is no error.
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
    // Published after the wait above has let an already blocked read run out, so nothing should
    // fetch it.
    Publish("paused");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inbox.Count(), 0u);

    // The paused state outlives a new subscription.
    ASSERT_TRUE(subscriber->Unsubscribe());
    // Subscribing must not clear the pause. The entry waits in the stream until Resume, which
    // delivers it without another Publish.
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
        // Ends early, because Unsubscribe cancels the handler's context. ctx.Err() below then
        // reports a failure, and the entry is not acknowledged.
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
    // No polling here: Unsubscribe must not return before the handler has, including its 50 ms of
    // work after the cancellation.
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_FALSE(subscriber->IsSubscribed());
    EXPECT_EQ(Pending("slow", "g"), "1");  // not handled: left for another delivery
}

TEST_F(SubscriberTest, AnEntryOfAConsumerThatDiedIsClaimedAfterTheIdleTime) {
    auto bus = ClaimingBus(100ms, 400ms);
    // Made by hand, since no subscriber exists yet to do it. MKSTREAM creates the missing stream,
    // and 0 starts the group at its beginning.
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

// The handler runs for 600 ms, twelve times the 50 ms idle time but within its deadline of 1 s.
// Claiming by idle time alone would start it a second time.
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
    // The pending list is empty before the first delivery as well, so it counts only once the
    // handler has been called.
    ASSERT_TRUE(Eventually([&] { return Pending("long", "g") == "0" && calls.load() > 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(subscriber->Unsubscribe());
    EXPECT_TRUE(bus->Close());
}

// Uses a server of its own, because stopping the one shared by the suite would disturb the other
// tests.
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
    // Resumed while the server is down, so that the subscriber runs into read errors. Waiting for
    // the log line makes sure that it has done so before the server returns.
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
