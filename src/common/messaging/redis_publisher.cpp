/*
 * Appends messages to one Redis stream: singly, as a pipelined batch, or from a background task
 * that runs the single path and delivers its outcome to a queue. Both direct paths hand
 * RunWithRetry an attempt that borrows the bus's client, has the stream ensured and then sends
 * XADD. Errors carry a flag that is false when encoding failed and true when Redis did. Publishing
 * holds mu_ in shared mode across its retries, so publishes can overlap each other but not Close.
 */
#include "common/core/clock.hpp"
#include "common/messaging/redis.hpp"

namespace trevask::messaging {

RedisPublisher::RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus,
                               RedisConfig config, logger::Logger log)
    : topic_(std::move(topic)),
      bus_(std::move(bus)),
      config_(std::move(config)),
      log_(std::move(log)) {}

// The envelope must stay the last argument in both forms, because PublishBatch replaces only
// out.back(). With MaxStreamLength 1000 the command is XADD topic MAXLEN 1000 * data json; with 0
// or less the MAXLEN pair is left out. The "*" makes Redis assign the entry ID.
redis::Command RedisPublisher::appendCommand(std::string json) const {
    // Exact trimming: the stream never holds more than MaxStreamLength entries.
    if (config_.MaxStreamLength > 0) {
        return {"XADD", topic_, "MAXLEN",       std::to_string(config_.MaxStreamLength),
                "*",    "data", std::move(json)};
    }
    return {"XADD", topic_, "*", "data", std::move(json)};
}

Status RedisPublisher::Publish(const Context& ctx, Message message) {
    std::shared_lock lock(mu_);
    if (closed_) {
        return ErrPublishFailed;
    }
    message.Topic = topic_;
    auto json = message.Marshal();
    if (!json) {
        return NewPublishError(json.error(), topic_, false);
    }
    // Encoded once, outside the attempt, so each retry sends the same envelope and an encoding
    // failure returns before Redis is contacted.
    const redis::Command append = appendCommand(std::move(*json));
    auto attempt = [&](const Context& attempt_ctx) -> Status {
        return bus_->withClient([&](redis::Client& client) -> Status {
            if (auto exists = bus_->ensureStreamExists(attempt_ctx, client, topic_); !exists) {
                return NewPublishError(exists.error(), topic_, true);
            }
            auto id = client.Do(attempt_ctx, append);
            if (!id) {
                return NewPublishError(id.error(), topic_, true);
            }
            message.SetInternal(std::string(kRedisMessageIDKey), std::move(id->str));
            return Ok();
        });
    };
    return RunWithRetry(ctx, attempt, bus_->timings_.Retry);
}

Status RedisPublisher::PublishBatch(const Context& ctx, std::span<Message> messages) {
    std::shared_lock lock(mu_);
    if (closed_) {
        return ErrPublishFailed;
    }
    if (messages.empty()) {
        return Ok();
    }
    auto attempt = [&](const Context& attempt_ctx) -> Status {
        return bus_->withClient([&](redis::Client& client) -> Status {
            if (auto exists = bus_->ensureStreamExists(attempt_ctx, client, topic_); !exists) {
                return NewPublishError(exists.error(), topic_, true);
            }
            // Each message is encoded just before it is queued, while Redis already appends the
            // ones before it. Encoding replaces what JSON cannot hold rather than failing, so the
            // permanent failure below never follows commands already sent.
            auto encode = [&](size_t i, redis::Command& out) -> Status {
                Message& message = messages[i];
                message.Topic = topic_;
                auto json = message.Marshal();
                if (!json) {
                    return NewPublishError(json.error(), topic_, false);
                }
                // For three messages, index 0 builds the whole command, and indexes 1 and 2 swap
                // only its last argument.
                if (out.empty()) {
                    out = appendCommand(std::move(*json));
                } else {
                    out.back() = std::move(*json);  // the same command with the next envelope
                }
                return Ok();
            };
            auto replies = client.Pipeline(attempt_ctx, messages.size(), encode);
            if (!replies) {
                // Wrapping this one again would turn its flag from false to true.
                if (As<Error>(replies.error()) != nullptr) {
                    return replies.error();  // the encoding failure itself
                }
                return NewPublishError(replies.error(), topic_, true);
            }
            // One error reply fails the whole attempt, and a further attempt sends every message
            // again, including those already appended.
            for (const auto& reply : *replies) {
                if (reply.IsError()) {
                    return NewPublishError(trevask::Error::New(reply.str), topic_, true);
                }
            }
            // Replies come in command order, so reply i holds the ID of message i. IDs are stored
            // only once no reply is an error.
            for (size_t i = 0; i < messages.size(); ++i) {
                messages[i].SetInternal(std::string(kRedisMessageIDKey), (*replies)[i].str);
            }
            return Ok();
        });
    };
    return RunWithRetry(ctx, attempt, bus_->timings_.Retry);
}

std::shared_ptr<PublishResultQueue> RedisPublisher::PublishAsync(const Context& ctx,
                                                                 Message message) {
    auto queue = std::make_shared<PublishResultQueue>();
    // Capturing self keeps the publisher alive until the task ends, which requires it to be owned
    // by a shared_ptr.
    bus_->tasks_.GoOrRun("publish", [self = shared_from_this(), ctx, message, queue] {
        Status status = self->Publish(ctx, message);
        queue->Deliver(PublishResult{
            .Message = message,
            .Error = status.error(),
            .Timestamp = SystemClock().Now().UTC(),
        });
    });
    return queue;
}

Status RedisPublisher::Close() {
    // Waits for running publishes, retries included. Closing again also returns Ok.
    std::unique_lock lock(mu_);
    closed_ = true;
    return Ok();
}

}  // namespace trevask::messaging
