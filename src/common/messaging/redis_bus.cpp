/*
 * Builds the Redis message bus and keeps its connection usable. The constructor functions turn a
 * RedisConfig into a client, prove it with a ping and start the monitor thread, which pings at
 * intervals and swaps in a fresh client after a failure. The members client_ and closed_ are
 * shared between callers and that thread under mu_: users take it shared, while Close and the swap
 * take it exclusively. The stream and group helpers ask Redis what exists and create what is
 * absent, so they can be called repeatedly. PublishResultQueue, a one-shot hand-over of a publish
 * result, is implemented here too.
 */
#include <fmt/format.h>

#include <map>
#include <string_view>

#include "common/core/clock.hpp"
#include "common/messaging/redis.hpp"

namespace trevask::messaging {

namespace {

// A PoolSize of zero or less in the configuration leaves the default of ClientOptions in place. A
// null tls means a plain TCP connection, because Conn::Dial does the handshake only when
// options.TLS is set.
redis::ClientOptions clientOptions(const RedisConfig& config,
                                   std::shared_ptr<const redis::TLSContext> tls) {
    redis::ClientOptions options;
    options.Address = config.Address;
    options.Password = config.Password;
    options.Database = config.Database;
    if (config.PoolSize > 0) {
        options.PoolSize = config.PoolSize;
    }
    options.DialTimeout = config.DialTimeout;
    options.ReadTimeout = config.ReadTimeout;
    options.WriteTimeout = config.WriteTimeout;
    options.IdleTimeout = config.IdleTimeout;
    options.TLS = std::move(tls);
    return options;
}

// The TLS settings of every client of the bus, at start-up and after a reconnection alike.
Result<std::shared_ptr<const redis::TLSContext>> tlsFor(const RedisConfig& config) {
    // A null context with a successful result stands for "no TLS"; an error is returned only when
    // TLS is wanted and its context cannot be built.
    if (!config.TLS || !config.TLS->Enabled) {
        return std::shared_ptr<const redis::TLSContext>();
    }
    return redis::NewTLSContext(*config.TLS);
}

// No connection is opened here: the client's pool dials on first use. Callers therefore ping the
// new client before relying on it.
Result<std::shared_ptr<redis::Client>> newBusClient(const RedisConfig& config) {
    auto tls = tlsFor(config);
    if (!tls) {
        return tls.error();
    }
    return std::make_shared<redis::Client>(clientOptions(config, std::move(*tls)));
}

// Doubles the base wait once per failed reconnection, up to the maximum. With a base of 1 s and a
// maximum of 30 s, 0 failures give 1 s, 3 give 8 s, and 5 reach 32 s, which the final min cuts to
// 30 s. The loop stops at the maximum, so a long outage cannot overflow the duration.
Duration reconnectBackoff(const Timings& timings, int failures) {
    Duration backoff = timings.ReconnectBackoff;
    for (int i = 0; i < failures && backoff < timings.MaxReconnectBackoff; ++i) {
        backoff *= 2;
    }
    return std::min(backoff, timings.MaxReconnectBackoff);
}

}  // namespace

// --- PublishResultQueue ---

std::optional<PublishResult> PublishResultQueue::Receive() {
    return Receive(Context::Background());
}

// Waits for a result, for the queue to close or for ctx to end. The result is moved out, so it is
// received once: a later call finds closed_ set and result_ empty, and returns nullopt at once.
std::optional<PublishResult> PublishResultQueue::Receive(const Context& ctx) {
    // The callback may run after this call has returned, so it holds the queue only weakly;
    // the timed wait covers a queue that nobody shares.
    CallbackHandle watch = ctx.OnDone([weak = weak_from_this()] {
        if (auto queue = weak.lock()) {
            std::lock_guard lock(queue->mu_);
            queue->cv_.notify_all();
        }
    });
    std::unique_lock lock(mu_);
    // result_ is tested again after each wake-up, and the 100 ms limit bounds how late the end of
    // ctx is noticed when no notification comes.
    while (!result_ && !closed_ && !ctx.Done()) {
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    std::optional<PublishResult> out;
    out.swap(result_);
    return out;
}

// The first result wins and closes the queue; later ones are dropped. An unread result survives
// the closing, because Receive looks at result_ before it returns.
void PublishResultQueue::Deliver(PublishResult result) {
    std::lock_guard lock(mu_);
    if (!closed_) {
        result_ = std::move(result);
        closed_ = true;
    }
    cv_.notify_all();
}

// --- RedisMessage ---

RedisMessage::RedisMessage(std::shared_ptr<redis::Client> client, RedisConfig config,
                           logger::Logger log, Timings timings)
    : client_(std::move(client)),
      config_(std::move(config)),
      log_(std::move(log)),
      timings_(std::move(timings)) {}

// The monitor's callback holds a plain pointer to the bus, so the loop has to be stopped before
// the members are destroyed. After an explicit Close this second call finds closed_ set and leaves
// the client alone.
RedisMessage::~RedisMessage() {
    (void)Close();
}

// Kept out of the constructor so that the thread starts on a fully built object.
void RedisMessage::StartHealthMonitor() {
    health_loop_.Start([this](const Context& ctx) { healthCheckLoop(ctx); });
}

// shared_from_this needs the bus to be owned by a shared_ptr already, as NewRedisMessageBus
// arranges. The publisher keeps the bus alive through that reference.
std::shared_ptr<messaging::Publisher> RedisMessage::Publisher(std::string topic) {
    return std::make_shared<RedisPublisher>(std::move(topic), shared_from_this(), config_, log_);
}

std::shared_ptr<messaging::Subscriber> RedisMessage::Subscriber(std::vector<std::string> topics,
                                                                std::string groupID,
                                                                SubscriberOptions options) {
    return std::make_shared<RedisSubscriber>(std::move(topics), std::move(groupID),
                                             shared_from_this(), config_, log_, std::move(options));
}

// The returned reference keeps the client object alive across a replacement, but not its
// connections: the monitor closes the old client, so a call still running on it can fail.
std::shared_ptr<redis::Client> RedisMessage::client() const {
    std::shared_lock lock(mu_);
    return client_;
}

bool RedisMessage::isClosed() const {
    std::shared_lock lock(mu_);
    return closed_;
}

// Attempts of several threads run side by side, and Close waits for them to finish. An attempt
// must not call client(), isClosed() or anything else that locks mu_, since a thread may not lock
// a shared_mutex it already holds.
Status RedisMessage::withClient(const std::function<Status(redis::Client&)>& attempt) {
    std::shared_lock lock(mu_);
    if (closed_) {
        return ErrMessageBusClosed;
    }
    return attempt(*client_);
}

// The lock covers only the copy of the pointer. The ping runs without it, so a slow server does
// not hold up Close, which in turn interrupts the ping by closing the client.
Status RedisMessage::Health(const Context& ctx) {
    std::shared_ptr<redis::Client> client;
    {
        std::shared_lock lock(mu_);
        if (closed_) {
            return ErrMessageBusClosed;
        }
        client = client_;
    }
    if (auto ping = client->Ping(ctx); !ping) {
        return NewConnectionError(ping.error(), std::chrono::seconds(1));
    }
    return Ok();
}

// Only the first call closes the client and can report a failure; later calls return success after
// going through the same stops.
Status RedisMessage::Close() {
    Status result;
    {
        std::unique_lock lock(mu_);
        if (!closed_) {
            closed_ = true;
            if (auto closed = client_->Close(); !closed) {
                result = NewConnectionError(closed.error(), Duration::zero());
            }
        }
    }
    // This comes after the lock is released because the monitor takes mu_ itself; waiting for it
    // with the lock held could deadlock. Closing the client first also makes a ping in progress
    // fail quickly instead of running to its timeout.
    health_loop_.Stop();
    tasks_.Close();
    tasks_.Wait();
    return result;
}

Result<std::shared_ptr<redis::Client>> RedisMessage::createClient() const {
    return newBusClient(config_);
}

// Counts failed reconnections, not failed pings: the first attempt after an outage waits the base
// back-off, and each failed attempt lengthens the next wait. WaitFor returns true once the loop is
// told to stop, which ends both waits early.
void RedisMessage::healthCheckLoop(const Context& closing) {
    int failures = 0;
    while (!closing.WaitFor(timings_.HealthCheckInterval)) {
        Status ping;
        {
            // Derived from closing, so the ping ends at DialTimeout or when the loop is stopped,
            // whichever comes first.
            auto [ctx, cancel] = WithTimeout(closing, config_.DialTimeout);
            ScopedCancel release(cancel);
            ping = client()->Ping(ctx);
        }
        // Close shuts the client down, which makes this ping fail; without the check an orderly
        // shutdown would be logged as an outage and start a reconnection.
        if (isClosed()) {
            return;
        }
        if (ping) {
            failures = 0;
            continue;
        }
        log_.Alert("Redis health check failed.", {{"error", ping.error()}});
        if (closing.WaitFor(reconnectBackoff(timings_, failures))) {
            return;
        }

        // The old client stays in place until the new one has answered a ping, so a failed attempt
        // changes nothing for publishers and subscribers.
        auto fresh = createClient();
        Status ready = fresh ? Status() : Status(fresh.error());
        if (fresh) {
            auto [ctx, cancel] = WithTimeout(closing, config_.DialTimeout);
            ScopedCancel release(cancel);
            ready = (*fresh)->Ping(ctx);
        }
        // A client that was built but did not answer is closed before the next round builds
        // another.
        if (!ready) {
            if (fresh) {
                (void)(*fresh)->Close();
            }
            log_.Error("Failed to reconnect to Redis.", {{"error", ready.error()}});
            ++failures;
            continue;
        }

        std::shared_ptr<redis::Client> old;
        {
            std::unique_lock lock(mu_);
            // Close may have run while the new client was being tested. Installing it then would
            // leave an open client in a closed bus, so it is closed here instead.
            if (closed_) {
                lock.unlock();
                (void)(*fresh)->Close();
                return;
            }
            // The exclusive lock waits for running withClient attempts, so none of them loses its
            // client midway. The old client is closed after the lock is released.
            old = std::exchange(client_, *fresh);
        }
        if (auto closed = old->Close(); !closed) {
            log_.Error("Failed to close redis connection", {{"error", closed.error()}});
        }
        log_.Info("Successfully reconnected to Redis");
        failures = 0;
    }
}

namespace {

// Removes the consumers of group ARGV[1] on stream KEYS[1], other than ARGV[3], that hold no
// pending entry and have been idle for more than ARGV[2] ms; returns their names. Inside one
// script no read can hand a consumer an entry between the check and the removal.
constexpr const char* kRemoveIdleScript = R"lua(
local removed = {}
for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[1], ARGV[1])) do
    local info = {}
    for i = 1, #c, 2 do
        info[c[i]] = c[i + 1]
    end
    if info['name'] ~= ARGV[3] and info['pending'] == 0 and info['idle'] > tonumber(ARGV[2]) then
        redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], info['name'])
        removed[#removed + 1] = info['name']
    end
end
return removed
)lua";

}  // namespace

// The default for a bus without this operation: an error, so that a caller can tell it from a run
// that found nothing to remove.
Result<std::vector<std::string>> MessageBus::RemoveIdleConsumers(const Context&, const std::string&,
                                                                 const std::string&, Duration,
                                                                 const std::string&) {
    return trevask::Error::New("this message bus cannot remove consumers");
}

Result<std::vector<std::string>> RedisMessage::RemoveIdleConsumers(const Context& ctx,
                                                                   const std::string& topic,
                                                                   const std::string& group,
                                                                   Duration idle,
                                                                   const std::string& keep) {
    std::vector<std::string> removed;
    // The script compares whole milliseconds. The cast truncates, so 1500 microseconds become "1".
    const std::string idle_ms =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
    Status done = withClient([&](redis::Client& client) -> Status {
        // The "1" is the number of keys: topic becomes KEYS[1], and group, idle_ms and keep become
        // ARGV[1] to ARGV[3] in that order.
        auto reply = client.Do(ctx, {"EVAL", kRemoveIdleScript, "1", topic, group, idle_ms, keep});
        if (!reply) {
            return reply.error();
        }
        for (const redis::Reply& name : reply->elements) {
            removed.push_back(name.str);
        }
        return Ok();
    });
    if (!done) {
        return done.error();
    }
    return removed;
}

Status RedisMessage::ensureStreamExists(const Context& ctx, const std::string& topic) {
    // The temporary shared_ptr lives until the call returns, so the client cannot be destroyed
    // during it even if the monitor swaps it.
    return ensureStreamExists(ctx, *client(), topic);
}

Status RedisMessage::ensureStreamExists(const Context& ctx, redis::Client& client,
                                        const std::string& topic) {
    auto info = client.Do(ctx, {"XINFO", "STREAM", topic});
    if (info) {
        return Ok();
    }
    // Only a missing key leads to creation. Another failure, such as a timeout, says nothing about
    // the stream and is returned.
    if (!errorContains(info.error(), "ERR no such key")) {
        return NewStreamError(info.error(), topic, true);
    }
    if (auto created = client.Do(ctx, {"XADD", topic, "*", "_init", "stream"}); !created) {
        return NewStreamError(created.error(), topic, true);
    }
    return Ok();
}

// Looks for the group in the list Redis gives and creates it only when absent. An existing group
// keeps its own position, so start has no effect on it.
Status RedisMessage::ensureConsumerGroup(const Context& ctx, const std::string& topic,
                                         const std::string& groupID, const std::string& start,
                                         std::string* position) {
    // One client serves all steps, even if the monitor replaces it meanwhile; a step on the closed
    // client then fails and is reported.
    auto current = client();
    auto groups = current->Do(ctx, {"XINFO", "GROUPS", topic});
    if (!groups) {
        if (!errorContains(groups.error(), "ERR no such key")) {
            log_.Error("Failed to get group info", {{"error", groups.error()}});
            return NewConsumerGroupError(groups.error(), topic, true);
        }
        // XGROUP CREATE fails on a stream that does not exist, so the stream has to come first. A
        // stream without groups skips this: it gives an empty list and goes straight on to the
        // creation.
        if (auto created = ensureStreamExists(ctx, *current, topic); !created) {
            return created;
        }
    } else {
        for (const auto& group : groups->elements) {
            // Each group is a flat list of names and values.
            std::map<std::string_view, std::string_view> fields;
            // Steps over pairs such as "name", "g1"; the bound i + 1 keeps a list of odd length
            // from being read past its end. Integer values appear as empty text because only str
            // is read, which does not affect the two string fields used below.
            for (size_t i = 0; i + 1 < group.elements.size(); i += 2) {
                fields[group.elements[i].str] = group.elements[i + 1].str;
            }
            if (fields["name"] == groupID) {
                if (position != nullptr) {
                    *position = std::string(fields["last-delivered-id"]);
                }
                return Ok();
            }
        }
    }
    auto made = current->Do(ctx, {"XGROUP", "CREATE", topic, groupID, start});
    // BUSYGROUP means that another consumer created the group between the listing and this
    // command, which is as good as creating it here.
    if (!made && !errorContains(made.error(), "BUSYGROUP")) {
        log_.Error("Failed to create consumer group",
                   {{"topic", topic}, {"group_id", groupID}, {"error", made.error()}});
        return NewConsumerGroupError(made.error(), topic, true);
    }
    if (position != nullptr) {
        *position = start;
    }
    return Ok();
}

// --- constructors ---

Result<std::shared_ptr<MessageBus>> NewRedisMessageBus(logger::Logger log, RedisConfig config,
                                                       Timings timings) {
    auto client = newBusClient(config);
    if (!client) {
        return client.error();
    }
    {
        // No caller's context is available here, so DialTimeout alone bounds the first ping.
        auto [ctx, cancel] = WithTimeout(Context::Background(), config.DialTimeout);
        ScopedCancel release(cancel);
        if (auto ping = (*client)->Ping(ctx); !ping) {
            (void)(*client)->Close();
            return NewConnectionError(ping.error(), std::chrono::seconds(1));
        }
    }
    auto bus = std::make_shared<RedisMessage>(std::move(*client), std::move(config), std::move(log),
                                              std::move(timings));
    bus->StartHealthMonitor();
    return std::shared_ptr<MessageBus>(std::move(bus));
}

// Connects in two steps: the constructor function pings under DialTimeout, then Health pings again
// under the caller's ctx.
Result<std::shared_ptr<MessageBus>> NewMessageBus(const Context& ctx, logger::Logger log,
                                                  RedisConfig config, Timings timings) {
    if (auto valid = config.Validate(); !valid) {
        return Wrap("invalid message bus configuration", valid.error());
    }
    // Copied now because config is moved into the bus on the next line, while the error message
    // still needs the address.
    std::string address = config.Address;
    auto bus = NewRedisMessageBus(log, std::move(config), std::move(timings));
    if (!bus) {
        return NewMessageBusConnectionError(bus.error(), fmt::format("addresses={}", address));
    }
    if (auto health = (*bus)->Health(ctx); !health) {
        // The monitor thread is already running at this point; Close stops it and shuts the
        // client.
        if (auto closed = (*bus)->Close(); !closed) {
            log.Error("Failed to close message bus after health check failure",
                      {{"error", closed.error()}});
        }
        return NewMessageBusConnectionError(health.error(), "health check failed");
    }
    return std::move(*bus);
}

// Gives the caller sole ownership of a client without a monitor. Nothing replaces it after a
// failure, though its pool still dials new connections when old ones turn out dead.
Result<std::unique_ptr<redis::Client>> NewClient(const Context& ctx, const RedisConfig& config) {
    // The password must not cross the network in the clear where the bus itself uses TLS.
    auto tls = tlsFor(config);
    if (!tls) {
        return Wrap("failed to connect to Redis", tls.error());
    }
    // A one-off check: the client's own pool size and no idle limit.
    redis::ClientOptions options = clientOptions(config, std::move(*tls));
    options.PoolSize = redis::ClientOptions{}.PoolSize;
    options.IdleTimeout = Duration::zero();
    auto client = std::make_unique<redis::Client>(std::move(options));
    if (auto ping = client->Ping(ctx); !ping) {
        (void)client->Close();
        return Wrap("failed to connect to Redis", ping.error());
    }
    return client;
}

}  // namespace trevask::messaging
