/*
 * Sends events straight to the bus while nothing is queued, and falls back to the queue when a
 * publish fails for a reason that may pass. From then on the retry thread republishes the head
 * until the queue is empty again. mu_ guards the queue, but publishing happens outside it, so the
 * head may change in the meantime. Flush stops the retry thread first, then works through the
 * queue itself and drops what it cannot send.
 */
#include "execution/runtime/outbox.hpp"

#include "common/messaging/errors.hpp"

namespace trevask::execution::runtime {

Outbox::Outbox(std::shared_ptr<messaging::MessageBus> bus, logger::Logger log,
               OutboxSettings settings, std::function<void()> on_drop,
               std::function<void(const std::string& topic)> on_published)
    : bus_(std::move(bus)),
      log_(std::move(log)),
      settings_(settings),
      on_drop_(std::move(on_drop)),
      on_published_(std::move(on_published)) {}

Outbox::~Outbox() {
    retry_.Stop();
}

Status Outbox::publishNow(const Context& ctx, const messaging::Message& message) {
    Status published = bus_->Publisher(message.Topic)->Publish(ctx, message);
    if (published && on_published_) {
        on_published_(message.Topic);
    }
    return published;
}

void Outbox::dropLocked(const messaging::Message& message, std::string_view why) {
    log_.Error("Dropped unpublished server event",
               {{"topic", message.Topic}, {"event_id", message.ID}, {"reason", why}});
    // Runs with mu_ held, so the hook must not call back into the outbox.
    if (on_drop_) {
        on_drop_();
    }
}

void Outbox::enqueueLocked(messaging::Message message) {
    // A capacity of 0 counts as 1, so there is a head to drop whenever this branch is taken. With
    // capacity 2 and events 1 and 2 waiting, event 3 pushes out 1 and leaves 2 and 3.
    if (queue_.size() >= std::max<size_t>(settings_.capacity, 1)) {
        dropLocked(queue_.front().message, "the queue of unpublished events is full");
        queue_.pop_front();
    }
    queue_.push_back({.seq = ++next_seq_, .message = std::move(message)});
    changed_.notify_all();
}

Status Outbox::Publish(const Context& ctx, messaging::Message message) {
    {
        std::lock_guard lock(mu_);
        if (!queue_.empty() && !flushed_) {
            size_t ahead = queue_.size();
            enqueueLocked(std::move(message));
            // The error says only that the event is not out yet: it is in the queue, and
            // publishing it again would add it twice.
            return Errorf("queued behind {} unpublished events", ahead);
        }
    }
    Status published = publishNow(ctx, message);
    if (published) {
        return Ok();
    }
    if (const auto* err = As<messaging::Error>(published.error());
        err != nullptr && err->IsPermanent()) {
        return published;  // the event itself is at fault: publishing it again cannot help
    }
    std::lock_guard lock(mu_);
    if (flushed_) {
        dropLocked(message, "the service is stopping");
        return published;
    }
    log_.Warn("Queued server event for retry", {{"topic", message.Topic},
                                                {"event_id", message.ID},
                                                {"queued", queue_.size() + 1},
                                                {"error", published.error()}});
    enqueueLocked(std::move(message));
    return published;
}

void Outbox::Start() {
    {
        std::lock_guard lock(mu_);
        if (flushed_) {
            return;
        }
    }
    retry_.Start([this](const Context& ctx) { retryLoop(ctx); });
}

void Outbox::popIfHead(uint64_t seq) {
    std::lock_guard lock(mu_);
    // The head was copied out and published without the lock. A full queue may have pushed it out
    // since, and popping without this test would then remove the next event unsent.
    if (!queue_.empty() && queue_.front().seq == seq) {
        queue_.pop_front();
    }
}

void Outbox::retryLoop(const Context& ctx) {
    // Taking mu_ before the notify closes the gap between the wait's test and its sleep; without
    // it the end of ctx could go unnoticed.
    CallbackHandle wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    Duration backoff = settings_.retry_backoff;
    while (!ctx.Done()) {
        Entry head;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
            if (ctx.Done()) {
                return;
            }
            head = queue_.front();
        }
        Status published = publishNow(ctx, head.message);
        if (published) {
            popIfHead(head.seq);
            log_.Info("Published queued server event",
                      {{"topic", head.message.Topic}, {"event_id", head.message.ID}});
            backoff = settings_.retry_backoff;
            continue;
        }
        // The entry stays queued, so that Flush can still try it.
        if (ctx.Done()) {
            return;
        }
        log_.Warn("Failed to publish queued server event", {{"topic", head.message.Topic},
                                                            {"event_id", head.message.ID},
                                                            {"retry_in", backoff},
                                                            {"error", published.error()}});
        SleepFor(ctx, backoff);
        // With the default settings the waits are 1, 2, 4, 8, 16 and then 30 seconds, until a
        // success resets them.
        backoff = std::min(backoff * 2, settings_.max_retry_backoff);
    }
}

void Outbox::Flush(const Context& ctx) {
    retry_.Stop();
    {
        std::lock_guard lock(mu_);
        flushed_ = true;
    }
    for (;;) {
        Entry head;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty() || ctx.Done()) {
                break;
            }
            head = queue_.front();
        }
        // One failure ends the attempt, since going on would send later events ahead of this one.
        if (!publishNow(ctx, head.message)) {
            break;
        }
        popIfHead(head.seq);
        log_.Info("Published queued server event",
                  {{"topic", head.message.Topic}, {"event_id", head.message.ID}});
    }
    std::lock_guard lock(mu_);
    for (const Entry& entry : queue_) {
        dropLocked(entry.message, "the service stopped before it could be published");
    }
    queue_.clear();
}

size_t Outbox::Pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace trevask::execution::runtime
