/*
 * Converts messages to and from their JSON envelope and keeps process-local annotations beside
 * them. NewMessage turns the payload into JSON text once; Marshal puts that text into the envelope
 * as base64, and Unmarshal decodes it again without parsing the payload itself. Annotations are
 * not written to the envelope, so a decoded message starts with none until SetInternal creates
 * them. Copies made after that point share one map through a shared pointer, and the mutex stored
 * with the map guards lookups and insertions.
 */
#include "common/messaging/message.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/core/clock.hpp"
#include "common/core/encoding.hpp"

namespace trevask::messaging {

struct Message::Annotations {
    std::mutex mu;
    std::map<std::string, std::any, std::less<>> values;  // Guarded by mu.
};

namespace {

// With the library's default strict handler, dump throws on invalid UTF-8. This one writes U+FFFD
// instead, so encoding goes on but the bad bytes are lost.
constexpr auto kReplaceInvalidUTF8 = nlohmann::ordered_json::error_handler_t::replace;

// JSON has no text for infinities and NaN; the platform's encoders refuse them rather than
// write null.
Status checkEncodable(const nlohmann::ordered_json& value) {
    if (const auto* number = value.get_ptr<const double*>()) {
        const double d = *number;
        if (std::isnan(d)) {
            return trevask::Error::New("json: unsupported value: NaN");
        }
        if (std::isinf(d)) {
            return trevask::Error::New(d > 0 ? "json: unsupported value: +Inf"
                                             : "json: unsupported value: -Inf");
        }
        return Ok();
    }
    // Arrays and objects are searched depth first, and the first bad number ends the search: in
    // {"a":[1,NaN]} the 1 passes, NaN returns the error, and both loops stop. Integers, strings,
    // booleans and null pass.
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (auto status = checkEncodable(element); !status) {
                return status;
            }
        }
    }
    return Ok();
}

// Appends text as a JSON string. Printable ASCII without quotes or backslashes, which is what
// IDs, topics and times are, goes as it is; anything else through the JSON library's escaping.
void appendJSONString(std::string& out, std::string_view text) {
    // Bytes from 0x80 up fail this test whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7e), so non-ASCII text takes the escaping path. An empty string counts as plain and
    // becomes a pair of quotes.
    bool plain = std::all_of(text.begin(), text.end(),
                             [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    } else {
        out.append(nlohmann::ordered_json(text).dump(-1, ' ', false, kReplaceInvalidUTF8));
    }
}

}  // namespace

Result<Message> NewMessage(std::string topic, const nlohmann::ordered_json& payload) {
    if (auto status = checkEncodable(payload); !status) {
        return status.error();
    }
    Message message;
    message.ID = NewUUID();
    message.Topic = std::move(topic);
    message.Timestamp = SystemClock().Now().UTC();
    message.Payload = payload.dump(-1, ' ', false, kReplaceInvalidUTF8);
    // Created before any copy exists, so an annotation set on a copy passed by value also shows in
    // the caller's message.
    message.internal_ = std::make_shared<Message::Annotations>();
    return message;
}

// Written directly rather than through a JSON object: the members and their order are fixed,
// and the payload's base64 never needs escaping, which makes this the cheap part of a publish.
Result<std::string> Message::Marshal() const {
    std::string payload = Base64Encode(Payload);
    std::string out;
    out.reserve(64 + ID.size() + Topic.size() + payload.size());
    out.append(R"({"id":)");
    appendJSONString(out, ID);
    out.append(R"(,"topic":)");
    appendJSONString(out, Topic);
    out.append(R"(,"timestamp":")");
    out.append(Timestamp.FormatRFC3339Nano());
    out.append(R"(","payload":")");
    out.append(payload);
    out.append(R"("})");
    return out;
}

Result<Message> Unmarshal(std::string_view data) {
    auto parsed = ParseJSON(data);
    if (!parsed) {
        return parsed.error();
    }
    const nlohmann::json& envelope = *parsed;
    if (!envelope.is_object()) {
        return Errorf("cannot decode message: JSON {} is not an object", envelope.type_name());
    }
    Message message;
    std::string timestamp;
    std::string payload;
    JSONReader in(envelope);
    // Tells an absent timestamp, which leaves the message's default time, from one that is present
    // but empty, which still goes to the parser.
    const bool has_timestamp = in.Has("timestamp");
    in.Read("id", message.ID)
        .Read("topic", message.Topic)
        .Read("timestamp", timestamp)
        .Read("payload", payload);
    if (Status read = in.Done(); !read) {
        return Errorf("cannot decode message: {}", read.error());
    }
    if (has_timestamp) {
        auto parsed = ParseRFC3339(timestamp);
        if (!parsed) {
            return Errorf("cannot decode message timestamp: {}", parsed.error());
        }
        message.Timestamp = *parsed;
    }
    auto decoded = Base64Decode(payload);
    if (!decoded) {
        return Errorf("cannot decode message payload: {}", decoded.error());
    }
    message.Payload = std::move(*decoded);
    return message;
}

// Returns a copy of the value, so the caller can use it after the lock is released. A missing key
// and missing annotations look the same.
std::any Message::Internal(std::string_view key) const {
    if (!internal_) {
        return {};
    }
    std::lock_guard lock(internal_->mu);
    auto it = internal_->values.find(key);
    return it == internal_->values.end() ? std::any{} : it->second;
}

void Message::SetInternal(std::string key, std::any value) {
    // Copies taken while there were no annotations stay separate: the map created here belongs to
    // this message and to copies made from it later.
    if (!internal_) {
        internal_ = std::make_shared<Annotations>();
    }
    std::lock_guard lock(internal_->mu);
    internal_->values.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> Message::RedisMessageID() const {
    std::any value = Internal(kRedisMessageIDKey);
    // The pointer form of any_cast gives null instead of throwing when the value is empty or not
    // exactly a std::string; a stored const char* therefore counts as no ID.
    if (const auto* text = std::any_cast<std::string>(&value)) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace trevask::messaging
