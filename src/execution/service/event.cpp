/*
 * Gathers instances per server name under one mutex and publishes each group in a single call.
 * AddInstance fills a buffer and starts a timer with the first entry, closeWindow moves the buffer
 * out when the timer fires, and Flush takes all buffers at once. Whichever of the two takes a list
 * first publishes it, so a list goes out once, and publish runs with the mutex released.
 */
#include "execution/service/event.hpp"

namespace trevask::execution::service {

EventAggregator::EventAggregator(logger::Logger log, Duration window, PublishFunc publish,
                                 Timers& timers, Spawn spawn, Context ctx)
    : logger_(std::move(log)),
      publish_fn_(std::move(publish)),
      aggregation_window_(window),
      scheduler_(timers),
      spawn_(std::move(spawn)),
      ctx_(std::move(ctx)) {}

EventAggregator::~EventAggregator() {
    std::lock_guard lock(mutex_);
    for (const auto& [server, id] : timers_) {
        scheduler_.Cancel(id);
    }
}

void EventAggregator::AddInstance(std::shared_ptr<model::MCPInstance> instance) {
    std::lock_guard lock(mutex_);
    const std::string server_name = instance->ServerName;
    InstanceList& list = buffer_[server_name];
    list.push_back(std::move(instance));
    // The size after the push tells who opened the window: the first instance makes it 1 and
    // starts the timer, a second makes it 2 and returns.
    if (list.size() != 1) {
        return;  // joins the open window
    }
    if (auto it = timers_.find(server_name); it != timers_.end()) {
        scheduler_.Cancel(it->second);
    }
    timers_[server_name] =
        scheduler_.After(aggregation_window_, [this, server_name] { closeWindow(server_name); });
    logger_.Info("Started aggregation window for server",
                 {{"server_name", server_name}, {"window", aggregation_window_}});
}

void EventAggregator::closeWindow(const std::string& server_name) {
    InstanceList instances;
    {
        std::lock_guard lock(mutex_);
        auto it = buffer_.find(server_name);
        // Flush may have taken the list while this timer was already firing, so finding nothing
        // here is normal.
        if (it == buffer_.end() || it->second.empty()) {
            return;
        }
        instances = std::move(it->second);
        buffer_.erase(it);
        timers_.erase(server_name);
    }
    // The list sits behind a shared_ptr because std::function copies its callable: the copy given
    // to spawn_ and the local task share one list, and the local one can still run if spawn_
    // refuses.
    auto shared = std::make_shared<InstanceList>(std::move(instances));
    auto task = [this, server_name, shared] { publish(ctx_, server_name, *shared); };
    if (!spawn_("publish-started", task)) {
        task();  // the service is stopping: publish here rather than lose the window
    }
}

void EventAggregator::Flush(const Context& ctx) {
    std::map<std::string, InstanceList> open;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [server, id] : timers_) {
            scheduler_.Cancel(id);
        }
        timers_.clear();
        open.swap(buffer_);
    }
    for (const auto& [server, instances] : open) {
        if (!instances.empty()) {
            publish(ctx, server, instances);
        }
    }
}

void EventAggregator::publish(const Context& ctx, const std::string& server_name,
                              const InstanceList& instances) {
    if (Status published = publish_fn_(ctx, server_name, instances); !published) {
        // The next instance of this server opens a new window.
        logger_.Error("Failed to publish aggregated server event",
                      {{"server_name", server_name},
                       {"instance_count", instances.size()},
                       {"error", published.error()}});
    }
}

}  // namespace trevask::execution::service
