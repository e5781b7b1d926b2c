#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/context.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/time.hpp"

namespace trevask::messaging {

// The internal key under which the Redis stream entry ID of a message is kept.
inline constexpr std::string_view kRedisMessageIDKey = "redis_message_id";

// The envelope that travels on the bus: one stream entry whose single field "data" holds
// {"id","topic","timestamp","payload"} with the payload's JSON text in base64. A value; copies
// share the process-local annotations (Internal), so an annotation set through one copy is seen
// through the others. Safe to copy and annotate from several threads.
class Message {
 public:
    std::string ID;       // random UUID, canonical form
    std::string Topic;    // the stream
    Time Timestamp;       // creation time, UTC
    std::string Payload;  // JSON text of the application payload

    // The envelope's JSON text.
    Result<std::string> Marshal() const;

    // Decodes Payload into the caller's record through the record's ReadJSON.
    template <class T>
    Status UnmarshalPayload(T& target) const;

    // The annotation under key; empty when there is none or no annotations at all.
    std::any Internal(std::string_view key) const;
    // Stores an annotation, creating the annotations of this copy first when it has none.
    void SetInternal(std::string key, std::any value);
    // The Redis entry ID annotation, when it is present as text.
    std::optional<std::string> RedisMessageID() const;

 private:
    friend Result<Message> NewMessage(std::string topic, const nlohmann::ordered_json& payload);

    struct Annotations;
    std::shared_ptr<Annotations> internal_;
};

// A message for the topic with a fresh UUID, the current time in UTC and the payload's JSON
// text (member order kept). Fails, returning the encoder's error, when the payload holds a
// number JSON cannot express (an infinity, NaN).
Result<Message> NewMessage(std::string topic, const nlohmann::ordered_json& payload);

// The same for any record with an nlohmann to_json.
template <class T>
Result<Message> NewMessage(std::string topic, const T& payload);

// Decodes an envelope's JSON text. The result has no annotations. Fails on text that is not a
// JSON object of the envelope's shape, a timestamp that is not RFC 3339 and a payload that is
// not padded standard base64; a null payload decodes to an empty one, other members are ignored.
Result<Message> Unmarshal(std::string_view data);

// What a subscriber calls for every delivered message; success lets the message be
// acknowledged.
using MessageHandler = std::function<Status(const Context&, Message)>;

// --- template definitions ---

template <class T>
Status Message::UnmarshalPayload(T& target) const {
    auto parsed = ParseJSON(Payload);
    if (!parsed) {
        return parsed.error();
    }
    return ReadJSONValue(*parsed, target);
}

template <class T>
Result<Message> NewMessage(std::string topic, const T& payload) {
    nlohmann::ordered_json json;
    try {
        json = payload;
    } catch (const nlohmann::json::exception& e) {
        return trevask::Error::New(e.what());
    }
    return NewMessage(std::move(topic), json);
}

}  // namespace trevask::messaging
