/*
 * Builds the error values of the messaging layer. Each constructor puts a cause, a kind and an
 * operation name in a record, and MakeError renders the record's text and passes record, text and
 * cause to WithPayload, so the fields stay readable beside the message. Publish, subscribe,
 * acknowledge and consumer group errors go through operationError, which puts a sentinel before
 * the cause; stream and connection errors fill the record themselves. Bus set-up failures follow
 * the same steps with a record type of their own.
 */
#include "common/messaging/errors.hpp"

#include <fmt/format.h>

namespace trevask::messaging {

namespace {

// Yields two of the three kinds; ErrorTypeConnection is set directly by NewConnectionError.
ErrorType kindOf(bool temporary) {
    return temporary ? ErrorTypeTemporary : ErrorTypePermanent;
}

trevask::Error operationError(const trevask::Error& sentinel, const trevask::Error& err,
                              std::string operation, std::string topic, bool temporary) {
    return MakeError(Error{
        .Err = Errorf("{}: {}", sentinel, err),
        .Type = kindOf(temporary),
        .Operation = std::move(operation),
        .Topic = std::move(topic),
    });
}

}  // namespace

std::string Error::Text() const {
    std::string text = fmt::format("{}: {}", Operation, Err);
    if (!Topic.empty()) {
        text = fmt::format("{} (topic: {})", text, Topic);
    }
    return text;
}

trevask::Error MakeError(Error record) {
    // Rendered before the return statement moves the record away, since Text reads the record's
    // strings.
    std::string text = record.Text();
    std::vector<trevask::Error> causes;
    // A record without an error contributes no cause, leaving the list empty.
    if (record.Err) {
        causes.push_back(record.Err);
    }
    return trevask::Error::WithPayload(std::move(record), std::move(text), std::move(causes));
}

trevask::Error NewPublishError(const trevask::Error& err, std::string topic, bool temporary) {
    return operationError(ErrPublishFailed, err, "publish", std::move(topic), temporary);
}

trevask::Error NewSubscribeError(const trevask::Error& err, const std::vector<std::string>& topics,
                                 bool temporary) {
    std::string topic;
    // Topics a, b and c give "a (+2 more)", which Text shows as "(topic: a (+2 more))". An empty
    // list leaves the topic empty, and Text then omits that suffix.
    if (!topics.empty()) {
        topic = topics.front();
        if (topics.size() > 1) {
            topic += fmt::format(" (+{} more)", topics.size() - 1);
        }
    }
    return operationError(ErrSubscribeFailed, err, "subscribe", std::move(topic), temporary);
}

trevask::Error NewAcknowledgeError(const trevask::Error& err, std::string topic, bool temporary) {
    return operationError(ErrAcknowledgeFailed, err, "acknowledge", std::move(topic), temporary);
}

trevask::Error NewConsumerGroupError(const trevask::Error& err, std::string topic, bool temporary) {
    return operationError(ErrConsumerGroupFailed, err, "consumer_group", std::move(topic),
                          temporary);
}

trevask::Error NewStreamError(const trevask::Error& err, std::string topic, bool temporary) {
    return MakeError(Error{
        .Err = Errorf("stream operation failed: {}", err),
        .Type = kindOf(temporary),
        .Operation = "stream",
        .Topic = std::move(topic),
    });
}

// The retry delay travels in the payload alone: Text does not print it, so a caller must read
// RetryAfter from the record.
trevask::Error NewConnectionError(const trevask::Error& err, Duration retry_after) {
    return MakeError(Error{
        .Err = Errorf("{}: {}", ErrConnectionFailed, err),
        .Type = ErrorTypeConnection,
        .Operation = "connect",
        .RetryAfter = retry_after,
    });
}

std::string MessageBusConnectionError::Text() const {
    if (Details.empty()) {
        return fmt::format("failed to connect to message bus: {}", Err);
    }
    return fmt::format("failed to connect to message bus: {} ({})", Err, Details);
}

trevask::Error NewMessageBusConnectionError(const trevask::Error& err, std::string details) {
    // The record takes a copy of err, which is still needed below as the cause.
    MessageBusConnectionError record{.Err = err, .Details = std::move(details)};
    std::string text = record.Text();
    std::vector<trevask::Error> causes;
    if (err) {
        causes.push_back(err);
    }
    return trevask::Error::WithPayload(std::move(record), std::move(text), std::move(causes));
}

}  // namespace trevask::messaging
