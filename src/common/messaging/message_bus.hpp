#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/core/time.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/redis_client.hpp"

namespace trevask::messaging {

// The outcome of one PublishAsync.
struct PublishResult {
    messaging::Message Message;  // as it was passed
    trevask::Error Error;        // no error on success
    Time Timestamp;              // when the outcome was known, UTC
};

// Holds the single result of a PublishAsync, then is closed. Thread-safe.
class PublishResultQueue : public std::enable_shared_from_this<PublishResultQueue> {
 public:
    // Blocks until the result is there and takes it; nothing once it has been taken.
    std::optional<PublishResult> Receive();
    // The same, giving up with nothing when ctx ends first.
    std::optional<PublishResult> Receive(const Context& ctx);

    // Puts the result and closes the queue; called once by the publishing task.
    void Deliver(PublishResult result);

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<PublishResult> result_;  // Guarded by mu_.
    bool closed_ = false;                  // Guarded by mu_.
};

// Appends messages to one stream. Thread-safe.
class Publisher {
 public:
    virtual ~Publisher() = default;

    // Appends one message; the caller's message receives its entry ID as the internal
    // "redis_message_id" when it carries annotations (every message from NewMessage does).
    virtual Status Publish(const Context& ctx, Message message) = 0;
    // Publishes on a task of its own; the queue receives the one result.
    virtual std::shared_ptr<PublishResultQueue> PublishAsync(const Context& ctx,
                                                             Message message) = 0;
    // Appends the messages in one exchange; each gets this topic and its entry ID.
    virtual Status PublishBatch(const Context& ctx, std::span<Message> messages) = 0;
    virtual std::string Topic() const = 0;
    virtual Status Close() = 0;
};

// Where a subscriber moves an entry that cannot be handled: "<topic>.dead-letter".
inline constexpr std::string_view kDeadLetterSuffix = ".dead-letter";

// What a subscription reports besides its log records. Every member is optional.
struct SubscriberOptions {
    // Called once for each entry moved to the dead-letter stream, with the entry's topic.
    std::function<void(const std::string& topic)> OnDeadLetter;
    // The subscriber's name in its group; empty: a new NewConsumerName() per Subscribe.
    std::string ConsumerName;
};

// A consumer name unique to this process: "<host>-<pid>-<short id>".
std::string NewConsumerName();

// Consumes streams as a member of a consumer group, handing every message to a handler and
// acknowledging it when the handler succeeds. Thread-safe.
class Subscriber {
 public:
    virtual ~Subscriber() = default;

    virtual Status Subscribe(MessageHandler handler) = 0;
    // Stops reading and claiming at once and lets the handlers in progress run until ctx ends,
    // when their contexts are cancelled; acknowledges what they finish and waits for them.
    // Entries read and not yet handed to the handler stay pending for a later delivery.
    virtual Status Drain(const Context& ctx) = 0;
    // Drain with no time for the handlers in progress: their contexts are cancelled at once.
    virtual Status Unsubscribe() = 0;
    virtual Status Acknowledge(const Context& ctx, const Message& message) = 0;
    // Stops reading and claiming from the loops' next pass on; a read already waiting in Redis
    // still delivers what it receives. The paused state outlives Unsubscribe.
    virtual Status Pause() = 0;
    virtual Status Resume() = 0;
    virtual bool IsSubscribed() const = 0;
    virtual std::vector<std::string> Topics() const = 0;
    virtual std::string GroupID() const = 0;
};

// The service's connection to the platform's message streams. Thread-safe.
class MessageBus {
 public:
    virtual ~MessageBus() = default;

    // A new publisher for the topic; cheap, made per use.
    virtual std::shared_ptr<messaging::Publisher> Publisher(std::string topic) = 0;
    // A new subscriber for the topics in the consumer group.
    virtual std::shared_ptr<messaging::Subscriber> Subscriber(std::vector<std::string> topics,
                                                              std::string groupID,
                                                              SubscriberOptions options = {}) = 0;
    virtual Status Health(const Context& ctx) = 0;
    virtual Status Close() = 0;

    // Removes from the group's consumers of topic those other than keep that hold no pending
    // entry and have been idle for longer than idle; each is checked and removed in one step, so
    // none is removed while it takes an entry. The names removed.
    virtual Result<std::vector<std::string>> RemoveIdleConsumers(const Context& ctx,
                                                                 const std::string& topic,
                                                                 const std::string& group,
                                                                 Duration idle,
                                                                 const std::string& keep);
};

// Validates the configuration, connects and checks the connection once more. Configuration
// errors read "invalid message bus configuration: ..."; connection failures carry a
// MessageBusConnectionError.
Result<std::shared_ptr<MessageBus>> NewMessageBus(const Context& ctx, logger::Logger log,
                                                  RedisConfig config, Timings timings = {});

// Connects (TLS when configured), pings and starts the health monitor; no validation.
Result<std::shared_ptr<MessageBus>> NewRedisMessageBus(logger::Logger log, RedisConfig config,
                                                       Timings timings = {});

// A client for a one-off check, answered one PING with ctx; the caller owns and closes it.
// Failure reads "failed to connect to Redis: ...".
Result<std::unique_ptr<redis::Client>> NewClient(const Context& ctx, const RedisConfig& config);

}  // namespace trevask::messaging
