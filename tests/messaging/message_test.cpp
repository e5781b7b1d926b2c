/*
 * Covers how a message is made, written to its JSON envelope and read back. NewMessage turns a
 * value into JSON text with a fresh ID and UTC time; Marshal places that text in the envelope as
 * Base64, and Unmarshal reverses this. Annotations such as the Redis ID live beside the envelope
 * and are not written into it. Tests of exact output start from fixedMessage, since NewMessage
 * gives IDs and times that cannot be predicted.
 */
#include "common/messaging/message.hpp"

#include <gtest/gtest.h>

#include "common/core/clock.hpp"

namespace trevask::messaging {
namespace {

using nlohmann::ordered_json;

// A version 4 UUID in its canonical lower-case form.
bool isUUID(const std::string& id) {
    // The length is checked first, which makes the fixed indexes valid. Character 14 is the
    // version and character 19 the variant, whose leading bits 10 leave 8, 9, a or b.
    if (id.size() != 36 || id[14] != '4' ||
        std::string_view("89ab").find(id[19]) == std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < id.size(); ++i) {
        // Groups of 8-4-4-4-12 put the dashes at 8, 13, 18 and 23. Upper-case digits fail too.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-'
                 : std::string_view("0123456789abcdef").find(id[i]) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// An ordinary nlohmann::json would sort "a" before "b"; the ordered type keeps them as written.
// The payload is JSON text, so a plain string keeps its quotes.
TEST(NewMessage, EncodesPayloadKeepingMemberOrder) {
    const struct {
        const char* name;
        ordered_json payload;
        std::string want;
    } cases[] = {
        {"object", ordered_json{{"server", {{"b", 1}, {"a", "x"}}}},
         R"({"server":{"b":1,"a":"x"}})"},
        {"string", "plain", R"("plain")"},
        {"number", 42, "42"},
        {"null", nullptr, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Time before = SystemClock().Now();
        auto message = NewMessage("execution.server.started", c.payload);
        ASSERT_TRUE(message) << message.error().Text();
        EXPECT_EQ(message->Payload, c.want);
        EXPECT_EQ(message->Topic, "execution.server.started");
        EXPECT_TRUE(isUUID(message->ID)) << message->ID;
        EXPECT_EQ(message->Timestamp.OffsetSeconds(), 0);
        EXPECT_FALSE(message->Timestamp.Before(before));
    }
}

struct Event {
    std::string id;
    int count = 0;
};
void to_json(ordered_json& j, const Event& e) {
    j = ordered_json{{"id", e.id}, {"count", e.count}};
}
// Decoding takes this hook rather than nlohmann's from_json; Require is what makes a payload
// without "id" fail.
void ReadJSON(JSONReader& in, Event& e) {
    in.Require("id", e.id).Read("count", e.count);
}

TEST(NewMessage, AcceptsRecordsAndRefusesNumbersJSONCannotHold) {
    auto record = NewMessage("t", Event{"s-1", 3});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Payload, R"({"id":"s-1","count":3})");

    // nlohmann writes infinity and NaN as null, so an error here shows that the value is refused
    // instead of being altered silently.
    auto infinite = NewMessage("t", ordered_json{{"v", std::numeric_limits<double>::infinity()}});
    ASSERT_FALSE(infinite);
    EXPECT_EQ(infinite.error().Text(), "json: unsupported value: +Inf");
    EXPECT_FALSE(NewMessage("t", std::nan("")));
}

Message fixedMessage(Time timestamp) {
    // Moved from strings rather than assigned from literals: g++ 12 at -O3 reports a false
    // -Wrestrict overlap for a literal assigned to a string member here.
    Message m;
    m.ID = std::string("7d3c1b4e-2f6a-4c8d-9e0f-1a2b3c4d5e6f");
    m.Topic = std::string("t");
    m.Timestamp = timestamp;
    // Seven bytes, so the Base64 form ends in two padding characters; Unmarshal is later given the
    // same text without them and must refuse it.
    m.Payload = std::string(R"({"a":1})");
    return m;
}

// Trailing zeros of the fraction are dropped: 250000000 ns becomes .25, zero leaves no fraction at
// all, and 1 ns needs all nine digits.
TEST(Message, MarshalWritesTheWireFormat) {
    const struct {
        Time timestamp;
        std::string want_time;
    } cases[] = {
        {Time::FromUnix(1700000000, 250000000), "2023-11-14T22:13:20.25Z"},
        {Time::FromUnix(1700000000), "2023-11-14T22:13:20Z"},
        {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_time);
        auto json = fixedMessage(c.timestamp).Marshal();
        ASSERT_TRUE(json);
        EXPECT_EQ(*json,
                  R"({"id":"7d3c1b4e-2f6a-4c8d-9e0f-1a2b3c4d5e6f","topic":"t","timestamp":")" +
                      c.want_time + R"(","payload":"eyJhIjoxfQ=="})");
    }
}

TEST(Message, MarshalEscapesTopicsAndIDs) {
    const struct {
        std::string topic;
        std::string want;
    } cases[] = {
        {"plain.topic", R"("plain.topic")"},     {"quote\"back\\slash", R"("quote\"back\\slash")"},
        {"tab\tnul\x01", R"("tab\tnul\u0001")"}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Message m = fixedMessage(Time::FromUnix(1700000000));
        m.Topic = c.topic;
        auto json = m.Marshal();
        ASSERT_TRUE(json);
        EXPECT_NE(json->find(R"("topic":)" + c.want + ","), std::string::npos) << *json;
        auto decoded = Unmarshal(*json);
        ASSERT_TRUE(decoded) << decoded.error().Text();
        // The replacement character has taken the place of the bad byte, so the original topic
        // cannot come back.
        if (c.topic != "bad\xff") {
            EXPECT_EQ(decoded->Topic, c.topic);
        }
    }
}

TEST(Unmarshal, RoundTripsAndIgnoresUnknownMembers) {
    Message original = fixedMessage(Time::FromUnix(1700000000, 123456789));
    auto decoded = Unmarshal(*original.Marshal());
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(decoded->ID, original.ID);
    EXPECT_EQ(decoded->Topic, "t");
    EXPECT_EQ(decoded->Timestamp, original.Timestamp);
    EXPECT_EQ(decoded->Payload, original.Payload);

    // A missing topic is tolerated, a null payload becomes empty, and the +02:00 offset is kept as
    // 2 * 3600 = 7200 seconds instead of being converted to UTC.
    auto other = Unmarshal(
        R"({"extra":[1],"id":"x","timestamp":"2024-05-01T14:30:05.5+02:00","payload":null})");
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(other->Payload, "");
    EXPECT_EQ(other->Timestamp.OffsetSeconds(), 7200);
    EXPECT_EQ(other->Timestamp.FormatRFC3339Nano(), "2024-05-01T14:30:05.5+02:00");
}

TEST(Unmarshal, RejectsWhatIsNotAnEnvelope) {
    const char* cases[] = {
        "not json",
        "[1,2]",
        R"({"id":1})",
        R"({"timestamp":"yesterday"})",
        R"({"payload":"eyJhIjoxfQ"})",  // unpadded
        R"({"payload":"***"})",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(Unmarshal(c));
    }
}

TEST(Message, AnnotationsAreSharedByCopies) {
    auto made = NewMessage("t", ordered_json::object());
    ASSERT_TRUE(made);
    // NewMessage prepares storage that copies share, so an ID set on the copy shows on the
    // original.
    Message copy = *made;
    copy.SetInternal("redis_message_id", std::string("1-0"));
    EXPECT_EQ(made->RedisMessageID(), "1-0");

    // A decoded message has none until one is set, and then only for itself.
    auto decoded = Unmarshal(*made->Marshal());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->Internal("redis_message_id").has_value());
    // Copied while there is no storage to share yet, so the later annotation cannot reach it.
    Message before = *decoded;
    decoded->SetInternal("redis_message_id", std::string("2-0"));
    EXPECT_EQ(decoded->RedisMessageID(), "2-0");
    EXPECT_FALSE(before.RedisMessageID().has_value());

    // RedisMessageID yields a value for text; the int counts as absent there but is still held
    // unchanged in the annotation.
    decoded->SetInternal("redis_message_id", 7);  // not text
    EXPECT_FALSE(decoded->RedisMessageID().has_value());
    EXPECT_EQ(std::any_cast<int>(decoded->Internal("redis_message_id")), 7);
}

TEST(Message, UnmarshalPayloadIntoARecord) {
    auto message = NewMessage("t", Event{"s-2", 5});
    ASSERT_TRUE(message);
    Event event;
    ASSERT_TRUE(message->UnmarshalPayload(event));
    EXPECT_EQ(event.id, "s-2");
    EXPECT_EQ(event.count, 5);

    Message broken;
    broken.Payload = "{";
    EXPECT_FALSE(broken.UnmarshalPayload(event));
    broken.Payload = R"({"count":1})";  // "id" missing
    EXPECT_FALSE(broken.UnmarshalPayload(event));
}

}  // namespace
}  // namespace trevask::messaging
