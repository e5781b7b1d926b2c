#pragma once

#include <string>
#include <vector>

#include "common/core/duration.hpp"
#include "common/core/error.hpp"

namespace trevask::messaging {

// Kinds of failure, compared by identity through wrapping chains.
inline const trevask::Error ErrMessageBusClosed = trevask::Error::New("message bus is closed");
inline const trevask::Error ErrConnectionFailed =
    trevask::Error::New("connection to messaging platform failed");
inline const trevask::Error ErrPublishFailed = trevask::Error::New("failed to publish message");
inline const trevask::Error ErrSubscribeFailed =
    trevask::Error::New("failed to subscribe to topic");
inline const trevask::Error ErrNotSubscribed = trevask::Error::New("subscriber is not subscribed");
inline const trevask::Error ErrAlreadySubscribed =
    trevask::Error::New("subscriber is already subscribed");
inline const trevask::Error ErrAcknowledgeFailed =
    trevask::Error::New("failed to acknowledge message");
inline const trevask::Error ErrTimeout = trevask::Error::New("operation timed out");
inline const trevask::Error ErrRetryExhausted = trevask::Error::New("retry attempts exhausted");
// In the chain of a handler's error that asking again cannot cure (the message asks for
// something the service refuses): the subscriber moves the message to the dead-letter stream at
// once, with the error's text, instead of delivering it again.
inline const trevask::Error ErrUnprocessable =
    trevask::Error::New("message refused: delivering it again cannot help");
inline const trevask::Error ErrConsumerGroupFailed =
    trevask::Error::New("consumer group operation failed");

enum ErrorType : int {
    ErrorTypeTemporary = 0,   // transient; retried by the default policy
    ErrorTypePermanent = 1,   // repeating cannot cure it
    ErrorTypeConnection = 2,  // the connection to Redis failed; retried
};

// What failed in the messaging layer, carried as the typed payload of an error value: find it
// with As<messaging::Error>(err). The error value's text is Text() and its cause is Err.
struct Error {
    trevask::Error Err;
    ErrorType Type = ErrorTypeTemporary;
    std::string Operation;  // "publish", "subscribe", "acknowledge", "consumer_group", ...
    std::string Topic;      // empty when none
    Duration RetryAfter{};  // advisory; only connection errors set it

    // "operation: cause", then " (topic: t)" when there is a topic.
    std::string Text() const;
    const trevask::Error& Unwrap() const { return Err; }
    bool IsTemporary() const { return Type == ErrorTypeTemporary; }
    bool IsPermanent() const { return Type == ErrorTypePermanent; }
    bool IsConnection() const { return Type == ErrorTypeConnection; }
};

// The error value carrying the record.
trevask::Error MakeError(Error record);

trevask::Error NewPublishError(const trevask::Error& err, std::string topic, bool temporary);
// The topic is the first one, with " (+N more)" when there are others.
trevask::Error NewSubscribeError(const trevask::Error& err, const std::vector<std::string>& topics,
                                 bool temporary);
trevask::Error NewAcknowledgeError(const trevask::Error& err, std::string topic, bool temporary);
trevask::Error NewConsumerGroupError(const trevask::Error& err, std::string topic, bool temporary);
trevask::Error NewStreamError(const trevask::Error& err, std::string topic, bool temporary);
trevask::Error NewConnectionError(const trevask::Error& err, Duration retry_after);

// Why the bus could not be set up; the payload of the error NewMessageBus returns.
struct MessageBusConnectionError {
    trevask::Error Err;
    std::string Details;  // may be empty

    // "failed to connect to message bus: cause (details)".
    std::string Text() const;
    const trevask::Error& Unwrap() const { return Err; }
};

trevask::Error NewMessageBusConnectionError(const trevask::Error& err, std::string details);

}  // namespace trevask::messaging
